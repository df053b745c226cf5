#include "plugins/browser/stream/frame_probe.hpp"

#include "plugins/browser/tab_core/cdp.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/window/presentation.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace bc::plugins::browser::frame_probe {

std::optional<tab::FrameProbeTarget> begin_frame_probe(store::TabRegistry& registry, std::string_view id) {
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record || !window::presentation::is_awaiting_frame(id)) return std::nullopt;
    const auto message_id = static_cast<std::uint32_t>(registry.take_message_ids(1));
    return record->begin_frame_probe(message_id);
}

void request(const store::RegistryRef& tabs, std::string_view id) {
    if (!tabs) return;
    (void)ui_thread::run_on_cef_ui([weak = std::weak_ptr<store::TabRegistry>(tabs), id = std::string(id)] {
        const auto live = weak.lock();
        if (!live) return;
        if (auto target = begin_frame_probe(*live, id)) send(live, id, *target);
    });
}

void send(const store::RegistryRef& tabs, std::string_view id, const tab::FrameProbeTarget& target) {
    if (!target.window || !target.window->is_visible()) {
        log::debug(log_target, "[frame_probe::send] tab '{}' is not shown yet, waiting for show", id);
        return;
    }
    // The exact priming page: a real URL that merely contains the marker
    // still gets its probe.
    if (auto frame = target.browser->main_frame(); frame && frame->url() == store::priming_url) {
        log::debug(log_target, "[frame_probe::send] tab '{}' is on the priming page, waiting for real url", id);
        return;
    }
    auto host = target.browser->host();
    if (!host) {
        log::warn(log_target, "[frame_probe::send] tab '{}' has no host", util::text::log_excerpt(id));
        return;
    }
    if (!target.observer_registered) {
        auto registration = host->add_dev_tools_message_observer(cef::make_ref<ProbeObserver>(tabs, target.shared_id));
        if (!registration) {
            log::warn(log_target, "[frame_probe::send] tab '{}': add_dev_tools_message_observer returned None",
                      util::text::log_excerpt(id));
            return;
        }
        set_frame_probe_observer(*tabs, id, std::move(registration));
    }
    const std::string message = fmt::format(
        R"({{"id":{},"method":"Page.captureScreenshot","params":{{"format":"jpeg","fromSurface":false,"optimizeForSpeed":true,"quality":1}}}})",
        target.probe_message_id);
    if (!host->send_dev_tools_message(message)) {
        log::warn(log_target, "[frame_probe::send] tab '{}': send_dev_tools_message failed",
                  util::text::log_excerpt(id));
    }
}

void set_frame_probe_observer(store::TabRegistry& registry, std::string_view id,
                              cef::RefPtr<cef::Registration> registration) {
    {
        std::lock_guard lock(registry.mutex);
        if (auto* record = registry.find(id)) std::swap(record->probe_registration, registration);
    }
    registration.reset();  // the replaced one, or the one no record took
}

ProbeOutcome complete_frame_probe(store::TabRegistry& registry, std::string_view id, std::uint32_t message_id,
                                  bool failed) {
    std::lock_guard lock(registry.mutex);
    auto* record = registry.find(id);
    if (!record || !record->probe_in_flight || record->probe_message_id != message_id) return ProbeOutcome::Stale;
    record->probe_in_flight = false;
    if (failed) {
        if (record->probe_failures < max_probe_failures) {
            ++record->probe_failures;
            return ProbeOutcome::Retry;
        }
        return ProbeOutcome::GiveUp;
    }
    window::presentation::resolve(id);
    return ProbeOutcome::Confirmed;
}

void ProbeObserver::on_dev_tools_method_result(const cef::RefPtr<cef::Browser>& browser, int message_id, bool success,
                                               std::string_view result) {
    (void)browser, (void)result;
    const auto tabs = m_tabs.lock();
    if (!tabs) return;
    const std::string id = m_shared_id->get();
    switch (complete_frame_probe(*tabs, id, static_cast<std::uint32_t>(message_id), !success)) {
        case ProbeOutcome::Confirmed:
            if (const auto app = tabs->application()->get()) {
                (void)events::emit_frame_presented(app, id);
            } else {
                log::warn(log_target, "[frame_probe::publish_presented] APP_HANDLE is not set");
            }
            break;
        case ProbeOutcome::Retry:
            log::debug(log_target, "[ProbeObserver] tab '{}': capture failed, retrying", id);
            (void)ui_thread::run_on_cef_ui_delayed(retry_delay_ms, [weak = m_tabs, id] {
                if (const auto live = weak.lock()) request(live, id);
            });
            break;
        case ProbeOutcome::GiveUp:
            log::warn(log_target, "[ProbeObserver] tab '{}': no frame confirmed, keeping preview",
                      util::text::log_excerpt(id));
            break;
        case ProbeOutcome::Stale:
            log::debug(log_target, "[ProbeObserver] tab '{}': ignoring result {}", id, message_id);
            break;
    }
}

void restore_pending_scroll(store::TabRegistry& registry, std::string_view id) {
    std::string script;
    cef::RefPtr<cef::Browser> browser;
    {
        std::lock_guard lock(registry.mutex);
        auto* record = registry.find(id);
        if (!record || record->pending_url || !record->scroll_restore_pending) return;
        record->scroll_restore_pending = false;
        if (record->scroll == tab::ScrollPoint{}) return;
        script = tab::scroll_script(record->scroll);
        browser = record->browser;
    }
    if (!browser) return;
    if (auto frame = browser->main_frame()) frame->execute_java_script(script, "", 0);
}

}  // namespace bc::plugins::browser::frame_probe
