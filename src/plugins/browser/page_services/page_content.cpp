/*
 * Fetches a tab's main-frame HTML in three steps: a lookup on the calling thread, a hop to the
 * engine's UI thread that asks the frame for its source, and a one-shot channel with a deadline
 * that turns whichever ending comes first into a SourceRead. Both public forms share start_read
 * and differ in where the result goes: a task spawned on the caller's runtime, or a channel the
 * caller blocks on. The answer's sender travels with the request, so destroying it unsent is
 * itself a signal, reported as ContentStopped.
 */
#include "plugins/browser/page_services/page_content.hpp"

#include "platform/cef/objects.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/page_services/string_visitor.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/then_oneshot.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::page_content {

namespace {

namespace cef = platform::cef;
using types::error::BrowserPageContentError;
using Kind = BrowserPageContentError::Kind;
using Outcome = std::expected<TabSource, BrowserPageContentError>;
using Answer = runtime::ThenSender<Outcome>;

// On the UI thread: hands the main frame a visitor that answers the read.
void read_on_ui(const std::string& id, cef::RefPtr<cef::Browser> browser, Answer answer) {
    auto frame = browser->main_frame();
    browser.reset();
    if (!frame) {
        log::warn(log_target, "[read_tab_source] tab {} has no main frame", util::text::log_excerpt(id));
        (void)std::move(answer).send(std::unexpected(BrowserPageContentError(Kind::NoMainFrame)));
        return;
    }
    if (!frame->is_valid()) {
        log::warn(log_target, "[read_tab_source] tab {} has an invalid main frame", util::text::log_excerpt(id));
        (void)std::move(answer).send(std::unexpected(BrowserPageContentError(Kind::MainFrameInvalid)));
        return;
    }
    std::string url = frame->url();
    std::optional<std::string> shown_url;
    if (!url.empty()) shown_url = std::move(url);
    // The visitor owns the sender. If the engine lets the visitor go without calling it, the
    // sender dies too and the waiting side sees Disconnected well before the deadline.
    frame->get_source(string_visitor::once_string_visitor(
        [id, url = std::move(shown_url), answer = std::move(answer)](std::string html, bool cut) mutable {
            if (cut) {
                log::warn(log_target, "[read_tab_source] tab {} source cut at {} characters",
                          util::text::log_excerpt(id), cef::kMaxSourceCharacters);
            }
            // The reader may have given up: the text is dropped then.
            (void)std::move(answer).send(TabSource{std::move(html), std::move(url)});
        }));
}

using Settle = runtime::UniqueFunction<void(SourceRead)>;

// The read's answer or its error, with its log.
SourceRead outcome_of(const std::string& id, std::expected<Outcome, runtime::RecvError> received) {
    // Two layers are unwrapped: the outer one says whether anything was sent, the inner one holds
    // the HTML or an error that read_on_ui has already logged. Logging just the outer failures
    // below keeps it to one warning per failed read.
    if (received) {
        if (*received) return std::move(**received);
        return std::unexpected(received->error().to_error());
    }
    if (received.error() == runtime::RecvError::Disconnected) {
        log::warn(log_target, "[read_tab_source] source visitor dropped before content for tab {}",
                  util::text::log_excerpt(id));
        return std::unexpected(BrowserPageContentError(Kind::ContentStopped).to_error());
    }
    log::warn(log_target, "[read_tab_source] timeout reading HTML for tab {}", util::text::log_excerpt(id));
    return std::unexpected(BrowserPageContentError(Kind::Timeout).to_error());
}

// Starts the read; `settle` runs once, quickly, on the thread that ends it
// (this one for 500 and 501, else the UI thread, the timer's or the clock's).
void start_read(store::TabRegistry& tabs, std::string_view tab_id, Settle settle) {
    // Owned copy: the view may not outlive this call, while the steps below run later on other
    // threads.
    const std::string id(tab_id);
    cef::RefPtr<cef::Browser> browser;
    std::optional<BrowserPageContentError> unavailable;
    // Existence is asked first, so that an unknown tab gives 500 and a known one without a browser
    // gives 501.
    if (!tabs.tab_exists(id)) {
        unavailable.emplace(Kind::NotBrowserTab);
    } else if (browser = tabs.tab_browser(id); !browser) {
        unavailable.emplace(Kind::StillLoading);
    }
    if (unavailable) {
        log::warn(log_target, "[read_tab_source] tab {} is unavailable: {}", util::text::log_excerpt(id),
                  unavailable->display());
        settle(std::unexpected(unavailable->to_error()));
        return;
    }

    auto clock = tabs.clock();
    const auto deadline = runtime::saturating_add(clock->now(), read_deadline);
    // Set up before the hop, so time spent queued for the UI thread counts against the deadline as
    // well.
    Answer answer = runtime::then_oneshot<Outcome>(
        runtime::Deadline{std::move(clock), deadline},
        [id, settle = std::move(settle)](std::expected<Outcome, runtime::RecvError> received) mutable {
            settle(outcome_of(id, std::move(received)));
        },
        runtime::ThenOn::Settler);
    // A step that never runs is not checked for: the deadline answers it.
    (void)ui_thread::run_on_cef_ui([id, browser = std::move(browser), answer = std::move(answer)]() mutable {
        read_on_ui(id, std::move(browser), std::move(answer));
    });
}

}  // namespace

void read_tab_source(store::TabRegistry& tabs, std::string_view tab_id, SourceReadDone done) {
    // Taken here because the settling callback may run on the UI thread or a timer's, where the
    // caller's runtime is not the current one.
    auto& runtime = runtime::Runtime::current();
    start_read(tabs, tab_id, [&runtime, done = std::move(done)](SourceRead read) mutable {
        (void)runtime.spawn([done = std::move(done), read = std::move(read)]() mutable { done(std::move(read)); });
    });
}

SourceRead read_tab_source(store::TabRegistry& tabs, std::string_view tab_id) {
    auto [sender, receiver] = runtime::oneshot<SourceRead>();
    start_read(tabs, tab_id, [sender = std::move(sender)](SourceRead read) mutable {
        (void)std::move(sender).send(std::move(read));
    });
    // This wait has no limit of its own; the deadline set in start_read is what ends it.
    auto read = receiver.wait();
    // Every way a read ends settles it; a dropped one would be a bug.
    if (!read) return std::unexpected(BrowserPageContentError(Kind::Timeout).to_error());
    return std::move(*read);
}

}  // namespace bc::plugins::browser::page_content
