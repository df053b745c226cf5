#pragma once

// Events of the notification journal for the front end.

#include <string_view>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::events {

inline constexpr std::string_view invalidated_event = "notifications-invalidated-event";

// Tells the front end to read the notification journal again (null payload).
// A failed emit is logged as a warning and dropped.
void invalidate(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::notifications::events
