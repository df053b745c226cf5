#include "plugins/time_zone/tracking.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::time_zone::macos {

void start_track_time_zone() {
    startup_journal::record("plugins::time_zone::macos::start_track_time_zone");
}

}  // namespace bc::plugins::time_zone::macos
