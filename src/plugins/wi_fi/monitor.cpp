#include "plugins/wi_fi/monitor.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::wi_fi::macos {

void start_network_monitor_internal() {
    startup_journal::record("plugins::wi_fi::macos::start_network_monitor_internal");
}

}  // namespace bc::plugins::wi_fi::macos
