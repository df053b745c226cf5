#include "plugins/window/save_state.hpp"

#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace bc::plugins::window {

void save_main_window_state(const platform::shell::AppHandle& app) {
    // The window-state file is written by the window-state plugin; until it
    // exists the posted save has nothing to write.
    auto posted = app.run_on_main([] {});
    if (!posted) {
        log::error("brindlecourt_lib::plugins::window::persisted_state", "[window-state] save dispatch failed: {}",
                   posted.error().to_string());
    }
}

}  // namespace bc::plugins::window
