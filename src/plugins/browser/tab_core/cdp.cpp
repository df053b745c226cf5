#include "plugins/browser/tab_core/cdp.hpp"

#include <optional>
#include <string>

#include "platform/cef/engine.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tab_core/records.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::scripts::cdp {
namespace {

std::string devtools_message(std::int32_t id, std::string_view method, Json params) {
    Json message = {{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
    return json::dump(message);
}

// What priming leaves to load once it ends.
struct PendingLoad {
    std::string url;
    cef::RefPtr<cef::Browser> browser;
    cef::RefPtr<cef::Registration> registration;
};

// Takes the tab's pending real URL (nothing once taken, so the first ending
// wins); with `only_priming`, only while that priming is the tab's current one.
std::optional<PendingLoad> take_pending_url(store::TabRegistry& registry, std::string_view id,
                                            std::optional<std::int32_t> only_priming) {
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record || !record->pending_url) return std::nullopt;
    if (only_priming && record->priming_message_id != *only_priming) return std::nullopt;
    PendingLoad out{std::move(*record->pending_url), record->browser, std::move(record->prime_observer)};
    record->pending_url.reset();
    record->priming_message_id = 0;
    record->history_prune_pending = true;
    return out;
}

void load_pending_url(std::string_view id, std::string_view reason, PendingLoad pending) {
    pending.registration.reset();
    log::debug(log_target, "finish_priming: tab '{}' → '{}' ({})", id, pending.url, reason);
    auto load_real_url = ui_thread::UiTask::make([browser = std::move(pending.browser), url = std::move(pending.url)] {
        if (!browser) return;
        if (auto frame = browser->main_frame()) frame->load_url(url);
    });
    // A refused task is kept by the engine, never destroyed here.
    if (!cef::cef_post_task(cef::ThreadId::ui, load_real_url)) {
        log::error(log_target, "finish_priming: tab '{}': post_task failed; leaking task", util::text::log_excerpt(id));
    }
}

}  // namespace

std::int32_t take_message_ids(std::int32_t count) { return store::TABS().take_message_ids(count); }

void PrimeObserver::on_dev_tools_method_result(const cef::RefPtr<cef::Browser>& browser, int message_id, bool success,
                                               std::string_view result) {
    (void)browser, (void)result;
    if (message_id != m_awaited_id) return;
    const auto tabs = m_tabs.lock();
    if (!tabs) return;
    const std::string id = m_shared_id->get();
    if (!success) {
        log::error(log_target, "PrimeObserver: tab '{}': Page.addScriptToEvaluateOnNewDocument failed",
                   util::text::log_excerpt(id));
    }
    // As the time-out: an answer ends only its own priming.
    if (auto pending = take_pending_url(*tabs, id, m_awaited_id)) load_pending_url(id, "ack", std::move(*pending));
}

void PrimeTimeoutTask::execute() {
    const auto tabs = m_tabs.lock();
    if (!tabs) return;
    const std::string id = m_shared_id->get();
    // Only the priming this was posted for. A tab closed within the time may
    // have left its id to a new one (the messenger tab is recreated under the
    // same id); a tab suspended within it (its profile's browser restarting
    // on the other binary, the live-tab limit) is primed again once resumed,
    // and its new browser may still wait for a starting process: taken then,
    // the URL would be lost and the tab left on the priming page for good.
    auto pending = take_pending_url(*tabs, id, m_awaited_id);
    if (!pending) return;
    log::warn(log_target, "PrimeTimeoutTask: tab '{}': no CDP ack in {}ms, loading without scripts",
              util::text::log_excerpt(id), prime_timeout_ms);
    load_pending_url(id, "timeout", std::move(*pending));
}

void prime_browser(store::TabRegistry& registry, const std::string& id, const tab::SharedIdRef& shared_id,
                   const cef::RefPtr<cef::Browser>& browser, const std::vector<catalog::TabScript>& scripts) {
    auto host = browser ? browser->host() : nullptr;
    if (!host) {
        log::error(log_target, "prime_browser: tab '{}' has no host", util::text::log_excerpt(id));
        finish_priming(registry, id, "no host");
        return;
    }
    const std::int32_t first = registry.take_message_ids(2);
    auto registration = host->add_dev_tools_message_observer(
        cef::make_ref<PrimeObserver>(registry.weak_from_this(), shared_id, first + 1));
    if (!registration) {
        log::error(log_target, "prime_browser: tab '{}': add_dev_tools_message_observer returned None",
                   util::text::log_excerpt(id));
        finish_priming(registry, id, "observer failed");
        return;
    }
    {
        std::unique_lock lock(registry.mutex);
        if (auto* record = registry.find(id)) {
            // The old registration (if any) is released after the lock.
            std::swap(record->prime_observer, registration);
            record->priming_message_id = first + 1;
        }
    }
    registration.reset();
    const std::string source = catalog::combined_source(id, scripts);
    if (!host->send_dev_tools_message(devtools_message(first, "Page.enable", Json::object())) ||
        !host->send_dev_tools_message(
            devtools_message(first + 1, "Page.addScriptToEvaluateOnNewDocument", Json{{"source", source}}))) {
        log::error(log_target, "prime_browser: tab '{}': send_dev_tools_message failed", util::text::log_excerpt(id));
        finish_priming(registry, id, "send failed");
        return;
    }
    auto timeout = cef::make_ref<PrimeTimeoutTask>(registry.weak_from_this(), shared_id, first + 1);
    if (!cef::cef_post_delayed_task(cef::ThreadId::ui, timeout, prime_timeout_ms)) {
        log::error(log_target, "prime_browser: tab '{}': post_task failed; leaking task", util::text::log_excerpt(id));
    }
}

void finish_priming(store::TabRegistry& tabs, std::string_view id, std::string_view reason) {
    if (auto pending = take_pending_url(tabs, id, std::nullopt)) load_pending_url(id, reason, std::move(*pending));
}

void drop_priming_entry(const std::shared_ptr<store::TabRegistry>& tabs, const cef::RefPtr<cef::Browser>& browser,
                        std::string_view id) {
    if (!tabs) return;
    auto host = browser ? browser->host() : nullptr;
    if (!host) {
        log::warn(log_target, "drop_priming_entry: tab '{}' has no host", util::text::log_excerpt(id));
        return;
    }
    const std::int32_t message_id = tabs->take_message_ids(1);
    if (!host->send_dev_tools_message(devtools_message(message_id, "Page.resetNavigationHistory", Json::object()))) {
        log::warn(log_target, "drop_priming_entry: tab '{}': send_dev_tools_message failed",
                  util::text::log_excerpt(id));
        return;
    }
    auto send_nav_state =
        ui_thread::UiTask::make([weak = std::weak_ptr<store::TabRegistry>(tabs), id = std::string(id)] {
            if (const auto live = weak.lock()) live->send_nav_state(id);
        });
    if (!cef::cef_post_task(cef::ThreadId::ui, send_nav_state)) {
        log::error(log_target, "drop_priming_entry: tab '{}': post_task failed; leaking task",
                   util::text::log_excerpt(id));
    }
}

}  // namespace bc::plugins::browser::scripts::cdp
