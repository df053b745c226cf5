#pragma once

// The browser services that the shell's run loop and start-up call. The
// browser engine is not part of this build yet: no browser is ever alive, the
// engine's UI thread is the calling thread, and the observers that start at
// Ready are recorded without effect.

#include <cstddef>
#include <functional>

namespace bc::plugins::browser {

namespace shutdown {
// Browsers (tabs, pop-ups, background browsers) still alive.
std::size_t live_browser_count();
}  // namespace shutdown

namespace ui_thread {
// Runs the task on the engine's UI thread; does not wait.
void run_on_cef_ui(std::function<void()> task);
}  // namespace ui_thread

namespace password_manager::observer {
void init_password_observer();
}
namespace notifications {
void init_notification_observer();
}
namespace prefs {
void apply_global_prefs();
}
namespace extensions::manager {
void register_observer();
void register_shell_handler();
}  // namespace extensions::manager

}  // namespace bc::plugins::browser
