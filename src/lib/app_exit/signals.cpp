#include "lib/app_exit/signals.hpp"

#include "util/startup_journal.hpp"

namespace bc::app_exit::signals {

void install_termination_handler(const platform::shell::AppHandle& app) {
    (void)app;
    startup_journal::record("app_exit::signals::install_termination_handler");
}

}  // namespace bc::app_exit::signals
