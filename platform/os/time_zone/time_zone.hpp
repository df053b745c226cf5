#pragma once

// The system time zone on Linux: the current instant with the local offset,
// and a watcher of the folder of /etc/localtime that calls back whenever the
// zone is replaced (tools re-point the link by rename or write the file).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/name_watch/name_watch.hpp"
#include "util/failure.hpp"

namespace bc::platform::os::time_zone {

struct LocalInstant {
    std::int64_t unix_time_ms = 0;        // whole milliseconds since 1970 UTC
    std::int32_t utc_offset_minutes = 0;  // east positive, truncated toward zero
};

// Re-reads the zone (tzset) and then the local time of the current instant;
// glibc looks at /etc/localtime again only when told to.
LocalInstant read_local_instant();

// The folder holding localtime (and Debian's timezone file).
inline constexpr const char* system_folder = "/etc";

// A thread "time-zone" waiting for the names "localtime" and "timezone" in
// `folder`; each change calls `on_change` on that thread.
Result<std::unique_ptr<name_watch::NameWatcher>> watch(std::string folder, std::function<void()> on_change);

}  // namespace bc::platform::os::time_zone
