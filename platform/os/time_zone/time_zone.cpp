/*
 * Takes one clock reading and derives both the milliseconds and the local offset from it, and
 * leaves watching for a new zone to NameWatcher with two fixed names.
 */
#include "platform/os/time_zone/time_zone.hpp"

#include <time.h>

namespace bc::platform::os::time_zone {

LocalInstant read_local_instant() {
    ::tzset();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    LocalInstant instant;
    instant.unix_time_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // tm_gmtoff counts seconds east of UTC: -12600 gives -210.
    instant.utc_offset_minutes = static_cast<std::int32_t>(local.tm_gmtoff / 60);
    return instant;
}

Result<std::unique_ptr<name_watch::NameWatcher>> watch(std::string folder, std::function<void()> on_change) {
    return name_watch::NameWatcher::start(std::move(folder), {"localtime", "timezone"}, "time-zone",
                                          std::move(on_change));
}

}  // namespace bc::platform::os::time_zone
