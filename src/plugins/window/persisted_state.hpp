#pragma once

#include <string_view>

namespace bc::platform::shell {
struct AppContext;
class Window;
}  // namespace bc::platform::shell

namespace bc::plugins::window::persisted_state {

// Only the main window's state is saved and restored.
bool is_state_tracked_window(std::string_view label);

// Not built yet (the saved main-window state): recorded, the context is left
// unchanged.
void apply_saved_main_window_mode(platform::shell::AppContext& context);

// Not built yet: recorded, nothing is restored.
void restore_main_window_state(const platform::shell::Window& main_window);

}  // namespace bc::plugins::window::persisted_state
