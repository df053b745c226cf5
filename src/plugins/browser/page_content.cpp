/*
 * Reads a tab's HTML by crossing from the calling task to the CEF UI thread and back. The caller
 * looks the browser up in the store, posts a step that asks the main frame for its source, then
 * blocks on a bell until an answer or the deadline. The answer comes through a one-shot channel
 * whose sending half moves from the posted step into the engine's string visitor and shares that
 * visitor's lifetime.
 */
#include "plugins/browser/page_content.hpp"

#include "platform/cef/objects.hpp"
#include "plugins/browser/registry.hpp"
#include "plugins/browser/store.hpp"
#include "plugins/browser/string_visitor.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/oneshot.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::page_content {

namespace {

namespace cef = platform::cef;
using types::error::BrowserPageContentError;
using Kind = BrowserPageContentError::Kind;
using Outcome = std::expected<TabSource, BrowserPageContentError>;
using Answer = ui_thread::detail::AnswerSender<Outcome>;

// On the UI thread: hands the main frame a visitor that answers the read.
void read_on_ui(const std::string& id, cef::RefPtr<cef::Browser> browser, Answer answer) {
    auto frame = browser->main_frame();
    // The frame is enough from here on, so the browser reference is not held while the source is
    // fetched.
    browser.reset();
    if (!frame) {
        log::warn(log_target, "[read_tab_source] tab {} has no main frame", id);
        answer.send(std::unexpected(BrowserPageContentError(Kind::NoMainFrame)));
        return;
    }
    if (!frame->is_valid()) {
        log::warn(log_target, "[read_tab_source] tab {} has an invalid main frame", id);
        answer.send(std::unexpected(BrowserPageContentError(Kind::MainFrameInvalid)));
        return;
    }
    std::string url = frame->url();
    std::optional<std::string> shown_url;
    if (!url.empty()) shown_url = std::move(url);
    // If the engine drops the visitor without calling it, the sender goes too, and the waiting
    // read sees Disconnected instead of running to its deadline.
    frame->get_source(string_visitor::once_string_visitor(
        [id, url = std::move(shown_url), answer = std::move(answer)](std::string html, bool cut) mutable {
            // A cut source still counts as a success: the caller gets the shortened HTML, and
            // TabSource carries no mark of it.
            if (cut) {
                log::warn(log_target, "[read_tab_source] tab {} source cut at {} characters", id,
                          cef::kMaxSourceCharacters);
            }
            answer.send(TabSource{std::move(html), std::move(url)});
        }));
}

}  // namespace

std::expected<TabSource, types::error::Error> read_tab_source(std::string_view tab_id) {
    const std::string id(tab_id);
    cef::RefPtr<cef::Browser> browser;
    std::optional<BrowserPageContentError> unavailable;
    if (!store::tab_exists(id)) {
        unavailable.emplace(Kind::NotBrowserTab);
    } else if (browser = store::tab_browser(id); !browser) {
        unavailable.emplace(Kind::StillLoading);
    }
    if (unavailable) {
        log::warn(log_target, "[read_tab_source] tab {} is unavailable: {}", id, unavailable->display());
        return std::unexpected(unavailable->to_error());
    }

    auto bell = std::make_shared<ui_thread::detail::AnswerBell>();
    auto [sender, receiver] = runtime::oneshot<Outcome>();
    // A step that never runs is not checked for: the deadline answers it.
    (void)ui_thread::run_on_cef_ui(
        [id, browser = std::move(browser), answer = Answer(std::move(sender), bell)]() mutable {
            read_on_ui(id, std::move(browser), std::move(answer));
        });
    auto clock = store::clock();
    // The wait can end by a ring or by the deadline, so it decides nothing itself. The
    // non-blocking try_receive does, and an answer that lands just at the deadline is still used.
    bell->wait_until(*clock, runtime::saturating_add(clock->now(), read_deadline));
    auto received = receiver.try_receive();
    if (received) {
        // The outer layer says whether an answer came, the inner one whether the frame could be
        // read.
        if (*received) return std::move(**received);
        return std::unexpected(received->error().to_error());
    }
    if (received.error() == runtime::RecvError::Disconnected) {
        log::warn(log_target, "[read_tab_source] source visitor dropped before content for tab {}", id);
        return std::unexpected(BrowserPageContentError(Kind::ContentStopped).to_error());
    }
    log::warn(log_target, "[read_tab_source] timeout reading HTML for tab {}", id);
    return std::unexpected(BrowserPageContentError(Kind::Timeout).to_error());
}

}  // namespace bc::plugins::browser::page_content
