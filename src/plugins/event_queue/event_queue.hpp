#pragma once

// Open-tab events that arrive before the front end listens (launch links,
// second launches, URLs the platform opens) wait here until the front end
// reports that it is ready; then they are sent in arrival order. Each
// application has one queue (made by the composition root, or at its first
// use); any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/browser/events/events.hpp"
#include "types/app_link.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {
class AppHandle;
class Builder;
}  // namespace bc::platform::shell

namespace bc::plugins::event_queue::event_queue {

// The data of "open-tab-browser-event".
using plugins::browser::events::EventOpenTabBrowserData;

// The event's payload: the result envelope in its success form.
Json open_tab_event_payload(const EventOpenTabBrowserData& data);

// The address a link opens as a tab: http and https normalised, file: URLs
// of absolute local paths as given; nothing for any other link.
std::optional<std::string> tab_address(std::string_view url);

// Gives the application being built its queue (the composition root).
void install(platform::shell::Builder& builder);

// Sends the event now when the front end is ready, else queues it. Never
// fails. A link that cannot be a tab is logged (its scheme only) and dropped.
void emit_or_queue_open_tab(const platform::shell::AppHandle& app, std::string_view url,
                            std::optional<types::app_link::LinkContext> context);

void add_event(const platform::shell::AppHandle& app, EventOpenTabBrowserData event);

// For the web view "main" only (other web views change nothing): marks the
// front end ready (for good), starts the updater's task when the start
// succeeded, and sends the queued events.
void frontend_ready(const platform::shell::AppHandle& app, std::string_view webview_label, bool startup_succeeded);

namespace testing {
std::vector<EventOpenTabBrowserData> queued(const platform::shell::AppHandle& app);
}  // namespace testing

}  // namespace bc::plugins::event_queue::event_queue
