#pragma once

// The browser services that the shell's run loop and start-up call. The
// observers that start at Ready are handed to the engine's UI thread with
// ui_thread::run_on_cef_ui (Ready is delivered on the main thread, which is
// that UI thread, so they run inline). Each is recorded in the start-up
// journal.

#include <cstddef>

#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "plugins/browser/request_context/prefs.hpp"

namespace bc::plugins::browser {

namespace shutdown {
// Browsers of the application still alive: tab records not fully torn down,
// pop-ups and background download browsers. Any thread.
std::size_t live_browser_count();
}  // namespace shutdown

// The Ready services: UI thread only, called once each in this order.
// password_manager::PasswordManager::init_observer (password_manager.hpp)
// notifications::WebNotifications::init_observer (web_notifications/notifications.hpp)
// extensions::manager::register_observer, register_shell_handler
// (extensions/manager.hpp)

}  // namespace bc::plugins::browser
