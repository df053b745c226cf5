#include "plugins/event_queue/event_queue.hpp"

#include <mutex>

#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"
#include "types/json_result.hpp"
#include "updater/common.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::event_queue::event_queue {

constexpr auto json_record(json::Tag<EventOpenTabBrowserData>) {
    using namespace json;
    return record<EventOpenTabBrowserData>(
        "EventOpenTabBrowserData", Unknown::Deny, field("url", &EventOpenTabBrowserData::url),
        field("open_now", &EventOpenTabBrowserData::open_now),
        field("context", &EventOpenTabBrowserData::context));
}

namespace {

std::mutex& ready_mutex() {
    static std::mutex m;
    return m;
}
bool g_app_ready = false;

std::mutex& queue_mutex() {
    static std::mutex m;
    return m;
}
std::vector<EventOpenTabBrowserData>& queue_events() {
    static std::vector<EventOpenTabBrowserData> events;
    return events;
}

void send_open_tab(const platform::shell::AppHandle& app, const EventOpenTabBrowserData& data) {
    // Delivery failures are dropped: the front end cannot be told anyway.
    (void)app.emit_type("OpenTabBrowserEvent", open_tab_event_payload(data));
}

}  // namespace

Json open_tab_event_payload(const EventOpenTabBrowserData& data) {
    return types::json_result::write_json(types::json_result::JsonResult<EventOpenTabBrowserData>::ok(data));
}

void emit_or_queue_open_tab(const platform::shell::AppHandle& app, std::string_view url,
                            std::optional<types::app_link::LinkContext> context) {
    EventOpenTabBrowserData data{std::string(url), true, std::move(context)};
    // The flag check and the append happen under one lock, so an event is
    // either queued before the flag turns true or sent directly.
    std::lock_guard lock(ready_mutex());
    if (g_app_ready) {
        send_open_tab(app, data);
    } else {
        add_event(std::move(data));
    }
}

void add_event(EventOpenTabBrowserData event) {
    std::lock_guard lock(queue_mutex());
    queue_events().push_back(std::move(event));
}

void frontend_ready(const platform::shell::AppHandle& app, std::string_view webview_label,
                    bool startup_succeeded) {
    {
        std::lock_guard lock(ready_mutex());
        g_app_ready = true;
    }
    if (startup_succeeded && webview_label == "main") {
        runtime::spawn([] { updater::common::frontend_ready(); });
    }
    std::vector<EventOpenTabBrowserData> taken;
    {
        std::lock_guard lock(queue_mutex());
        taken.swap(queue_events());
    }
    for (const auto& event : taken) send_open_tab(app, event);
}

namespace testing {
void reset() {
    {
        std::lock_guard lock(ready_mutex());
        g_app_ready = false;
    }
    std::lock_guard lock(queue_mutex());
    queue_events().clear();
}

std::vector<EventOpenTabBrowserData> queued() {
    std::lock_guard lock(queue_mutex());
    return queue_events();
}
}  // namespace testing

}  // namespace bc::plugins::event_queue::event_queue
