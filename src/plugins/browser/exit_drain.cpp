#include "plugins/browser/exit_drain.hpp"

#include "plugins/browser/engine_services.hpp"

namespace bc::plugins::browser {

bool drain_for_app_exit(runtime::TimePoint deadline) {
    (void)deadline;
    // No browser engine in this build: nothing is ever alive to close.
    return shutdown::live_browser_count() == 0;
}

}  // namespace bc::plugins::browser
