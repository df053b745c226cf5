/*
 * Each function only records its own qualified name in the startup journal, so a call leaves a
 * trace but registers nothing.
 */
#include "plugins/browser/engine_services.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::browser {

namespace extensions::manager {
void register_observer() { startup_journal::record("plugins::browser::extensions::manager::register_observer"); }
void register_shell_handler() {
    startup_journal::record("plugins::browser::extensions::manager::register_shell_handler");
}
}  // namespace extensions::manager

}  // namespace bc::plugins::browser
