#include "plugins/window/activity.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::window::activity {

void init(platform::shell::App& app) {
    (void)app;
    startup_journal::record("plugins::window::activity::init");
}

}  // namespace bc::plugins::window::activity
