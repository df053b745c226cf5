#pragma once

// The time-zone integration: every change of the system zone sends
// "time-zone-change-event" with the instant and the new offset.

#include <optional>

#include "platform/shell/app_handle.hpp"
#include "types/time_zone.hpp"

namespace bc::plugins::time_zone {

// The current instant and local offset, read afresh.
types::time_zone::TimeZoneChangePayload current_payload();

// Sends the event to every window of `app`; once the application is gone
// (or for none) it logs and sends nothing. A failed emission is dropped.
void emit_time_zone_change(const platform::shell::WeakAppHandle& app);

}  // namespace bc::plugins::time_zone

namespace bc::plugins::time_zone::system_zone {

// Called once by the set-up hook: watches the folder of /etc/localtime on
// the thread "time-zone" for the rest of the run, for `app`. A watch that
// cannot be set up is logged; the application goes on without the event.
void start_track_time_zone(const platform::shell::AppHandle& app);

namespace testing {
// Watches `folder` instead of /etc, for one test; a second call replaces
// the watch. Returns the start's failure text, empty on success.
std::string start_watching(const platform::shell::AppHandle& app, const std::string& folder);
void stop_watching();
}  // namespace testing

}  // namespace bc::plugins::time_zone::system_zone
