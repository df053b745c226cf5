#include "plugins/native_apps/commands.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::native_apps::commands {

void init_icon_for_app() {
    startup_journal::record("plugins::native_apps::commands::init_icon_for_app");
}

}  // namespace bc::plugins::native_apps::commands
