#include "plugins/energy_source/monitor.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::energy_source::macos {

void start_battery_monitor() {
    startup_journal::record("plugins::energy_source::macos::start_battery_monitor");
}

}  // namespace bc::plugins::energy_source::macos
