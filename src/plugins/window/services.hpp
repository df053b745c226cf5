#pragma once

// The window state of one application: which of its windows the user works
// in, which auxiliary windows hang under which parent, the main window's
// saved mode and the application window it shows. The composition root
// (lib/run.cpp) gives it to the application as managed state; an
// application given none (the shell of a test or a tool) makes its own at
// its first use.

#include <memory>

#include "plugins/window/activity.hpp"
#include "plugins/window/app_window/current_window.hpp"
#include "plugins/window/attach_registry.hpp"
#include "plugins/window/persisted_state.hpp"

namespace bc::platform::shell {
class AppHandle;
class Builder;
}  // namespace bc::platform::shell

namespace bc::plugins::window {

struct WindowServices {
    activity::ActivityState activity;
    attach_registry::AttachRegistry attach_registry;
    persisted_state::SavedMainWindowMode saved_mode;
    app_window::CurrentWindow current_window;
};

// Gives the application being built its services (the composition root).
void install(platform::shell::Builder& builder, std::shared_ptr<WindowServices> services);
// The application's services, made at the first call when none were given.
WindowServices& services_of(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::window
