#include "plugins/event_queue/event_queue.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/shell/app.hpp"
#include "platform/shell/service_state.hpp"
#include "runtime/runtime.hpp"
#include "types/json_result.hpp"
#include "updater/common.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"
#include "util/text.hpp"

namespace bc::plugins::event_queue::event_queue {

namespace {

// The queue of one application and whether its front end listens.
struct OpenTabQueue {
    std::mutex ready_mutex;
    bool app_ready = false;  // guarded by ready_mutex
    std::mutex queue_mutex;
    std::vector<EventOpenTabBrowserData> events;  // guarded by queue_mutex
};

OpenTabQueue& queue_of(const platform::shell::AppHandle& app) { return platform::shell::service_of<OpenTabQueue>(app); }

void send_open_tab(const platform::shell::AppHandle& app, const EventOpenTabBrowserData& data) {
    // Delivery failures are dropped: the front end cannot be told anyway.
    (void)app.emit(browser::events::OpenTabBrowserEvent::event_name, open_tab_event_payload(data));
}

}  // namespace

void install(platform::shell::Builder& builder) {
    platform::shell::give_service(builder, std::make_shared<OpenTabQueue>());
}

Json open_tab_event_payload(const EventOpenTabBrowserData& data) {
    return browser::events::write_json(browser::events::ok_event<browser::events::OpenTabBrowserEvent>(data));
}

std::optional<std::string> tab_address(std::string_view url) {
    if (auto web = relaunch::url::web_address(url)) return web;
    auto parsed = relaunch::url::ParsedUrl::parse(url);
    if (!parsed || parsed->scheme() != "file") return std::nullopt;
    // file:///path or file://localhost/path: an absolute local path.
    std::string_view rest = url.substr(url.find(':') + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    constexpr std::string_view localhost = "localhost";
    if (rest.size() >= localhost.size() &&
        std::equal(localhost.begin(), localhost.end(), rest.begin(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
        rest.remove_prefix(localhost.size());
    }
    if (!rest.starts_with('/')) return std::nullopt;
    return std::string(url);
}

void emit_or_queue_open_tab(const platform::shell::AppHandle& app, std::string_view url,
                            std::optional<types::app_link::LinkContext> context) {
    // A tab becomes a synced canvas app in the user's browser profile: only
    // documents may become one, never script or data URLs or our own scheme.
    auto address = tab_address(url);
    if (!address) {
        const auto parsed = relaunch::url::ParsedUrl::parse(url);
        log::warn("brindlecourt_lib::plugins::event_queue::event_queue",
                  "[emit_or_queue_open_tab] dropped a link with scheme {}",
                  parsed ? util::text::log_excerpt(parsed->scheme(), 64) : std::string("(none)"));
        return;
    }
    EventOpenTabBrowserData data{std::move(*address), true, std::move(context)};
    // The flag check and the append happen under one lock, so an event is
    // either queued before the flag turns true or sent directly.
    auto& queue = queue_of(app);
    std::lock_guard lock(queue.ready_mutex);
    if (queue.app_ready) {
        send_open_tab(app, data);
    } else {
        add_event(app, std::move(data));
    }
}

void add_event(const platform::shell::AppHandle& app, EventOpenTabBrowserData event) {
    auto& queue = queue_of(app);
    std::lock_guard lock(queue.queue_mutex);
    queue.events.push_back(std::move(event));
}

void frontend_ready(const platform::shell::AppHandle& app, std::string_view webview_label, bool startup_succeeded) {
    // Only the main window's front end listens for the tabs; a toast or
    // snackbar page that loads first must not flush them into the void.
    if (webview_label != "main") return;
    auto& queue = queue_of(app);
    {
        std::lock_guard lock(queue.ready_mutex);
        queue.app_ready = true;
    }
    if (startup_succeeded) {
        runtime::spawn([app] { updater::common::frontend_ready(updater::common::updater_of(app), app); });
    }
    std::vector<EventOpenTabBrowserData> taken;
    {
        std::lock_guard lock(queue.queue_mutex);
        taken.swap(queue.events);
    }
    for (const auto& event : taken) send_open_tab(app, event);
}

namespace testing {
std::vector<EventOpenTabBrowserData> queued(const platform::shell::AppHandle& app) {
    auto& queue = queue_of(app);
    std::lock_guard lock(queue.queue_mutex);
    return queue.events;
}
}  // namespace testing

}  // namespace bc::plugins::event_queue::event_queue
