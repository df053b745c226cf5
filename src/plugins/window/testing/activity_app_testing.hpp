#pragma once

// For the activity, focus and modifier tests: a running application
// (platform/shell/testing_running_app.hpp) on the builder's default screen,
// with the real dispatcher, the event registry the bootstrap plugin fills, the
// "window-activity-changed-event" payloads recorded and every log record kept.
// "main" is made key in the set-up hook; the teardown waits for the activity
// refreshes and resets the activity state.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/window/activity.hpp"

namespace bc::plugins::window::testing {

struct ActivityTestWindow {
    std::string label;
    bool visible = true;
};

// `setup` runs in the set-up hook, on the main thread, after "main" (if any)
// was made key; e.g. activity::init.
inline platform::shell::testing::RunningAppOptions activity_app_options(
    std::vector<ActivityTestWindow> windows = {{"main"}, {"search"}},
    std::function<void(platform::shell::App&)> setup = {}) {
    platform::shell::testing::RunningAppOptions options;
    for (const auto& w : windows) {
        platform::shell::WindowConfig config;
        config.label = w.label;
        config.visible = w.visible;
        config.focus = false;
        config.decorations = w.label == "main";
        options.windows.push_back(config);
    }
    options.capture_log = true;
    options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
    // The teardown waits on the application's refreshes, also once it is gone.
    auto refreshes = std::make_shared<std::shared_ptr<activity::RefreshCount>>();
    options.built = [refreshes](const platform::shell::AppHandle& app) {
        *refreshes = activity::testing::refreshes_of(app);
        if (auto events = bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)app.event_registry().insert(entry.type_name, entry.event_name);
            }
        }
    };
    options.setup = [setup = std::move(setup)](platform::shell::App& app) {
        if (auto main = app.handle().window("main")) (void)main->set_focus();
        if (setup) setup(app);
    };
    options.record_events = {"window-activity-changed-event"};
    const auto quiet = [refreshes] { return *refreshes && (*refreshes)->wait_idle(activity::testing::refresh_wait); };
    options.before_exit = [quiet] { EXPECT_TRUE(quiet()); };
    options.after_exit = [quiet] { EXPECT_TRUE(quiet()); };
    return options;
}

}  // namespace bc::plugins::window::testing
