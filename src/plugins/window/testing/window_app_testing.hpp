#pragma once

// For the window libraries' tests: the options of a shell application
// running on its own thread (platform/shell/testing_running_app.hpp) as the
// window commands need it: one 1440x900 point screen at scale 2, the real
// dispatcher (commands are invoked in-process, as the bridge does), and every
// log record kept.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::testing {

using platform::shell::testing::RunningApp;
using platform::shell::testing::RunningAppOptions;

// A window of the test's context, at a position and size in logical points:
// undecorated, so that its inner position is its frame's top left.
inline platform::shell::WindowConfig test_window(std::string label, platform::shell::Position position = {0, 0},
                                                 platform::shell::Size size = {400, 300}, bool visible = true) {
    platform::shell::WindowConfig config;
    config.label = std::move(label);
    config.position = position;
    config.size = size;
    config.visible = visible;
    config.focus = false;
    config.decorations = false;
    return config;
}

// Null `clock`: a ManualClock that only the test moves.
inline RunningAppOptions window_app_options(std::vector<platform::shell::WindowConfig> windows,
                                            std::shared_ptr<runtime::Clock> clock = nullptr) {
    RunningAppOptions options;
    options.windows = std::move(windows);
    options.screens = {platform::windowing::Screen{{0, 0, 1440, 900}, 2.0}};
    options.clock = std::move(clock);
    options.capture_log = true;
    options.log_target = "brindlecourt_lib::plugins::window";
    options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
    return options;
}

}  // namespace bc::plugins::window::testing
