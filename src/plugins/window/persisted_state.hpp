#pragma once

// The main window's saved state: only "main" is tracked; its full-screen flag
// is read from the window-state file once per run, before any window exists,
// and put into the main window's definition, so a window saved in full screen
// is created in full screen and is then not restored.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/shell/window_state.hpp"

namespace bc::platform::shell {
struct AppContext;
class Window;
}  // namespace bc::platform::shell

namespace bc::plugins::window::persisted_state {

// Size, position, maximised and full screen; visibility and decorations are
// left to the window definitions and the set-up hook.
inline constexpr std::uint32_t state_flags =
    platform::shell::WindowStateFlag::Size | platform::shell::WindowStateFlag::Position |
    platform::shell::WindowStateFlag::Maximized | platform::shell::WindowStateFlag::Fullscreen;

// Only the main window's state is saved and restored.
bool is_state_tracked_window(std::string_view label);

// The main window's saved mode for one run: made by the composition root
// before the window definitions, and held by the application's window
// services for the set-up hook's restore.
class SavedMainWindowMode {
public:
    // "main" -> "fullscreen" of the window-state file when it is a boolean;
    // nothing for no file, an unreadable or invalid file, a missing key or
    // another type. Read on first use and kept, even after the exit's save
    // rewrote the file. Any thread.
    std::optional<bool> fullscreen();

private:
    std::mutex m_mutex;
    // Outer: whether the file was read; inner: the saved flag.
    std::optional<std::optional<bool>> m_value;
};

// Sets "fullscreen" of every "main" definition to the saved flag, when there
// is one.
void apply_saved_main_window_mode(platform::shell::AppContext& context, SavedMainWindowMode& saved);

// For "main" only, and only when it was not saved in full screen: restores
// size, position and maximised state through the window-state plugin. A
// failure is logged ("[window-state] restore failed: {}"), never returned.
// Main thread (the set-up hook).
void restore_main_window_state(const platform::shell::Window& main_window, SavedMainWindowMode& saved);

}  // namespace bc::plugins::window::persisted_state
