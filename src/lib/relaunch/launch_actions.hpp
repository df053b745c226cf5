#pragma once

// What following a launch link needs of the rest of the application: the exit
// phase, the main window, the open-tab queue, the notification activation and
// the exit request. The shell wires an implementation; tests use a fake.
//
// Threads: a first launch's link is followed on the main thread (inside the
// set-up hook), a second launch's on an async-runtime worker, so every method
// must be safe to call from any thread and must not wait for the main thread
// to be free (window steps are requests to the event loop).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/notifications/route.hpp"
#include "types/app_link.hpp"
#include "util/failure.hpp"

namespace bc::relaunch {

// The phases of the exit flow, in order.
enum class ExitPhase { Idle, Confirming, Preparing, Draining, Ready };

enum class ExitConfirmation { Ask, Skip };

// The main window ("main") as far as raising it goes. Each step fails with a
// text when the window cannot do it.
class MainWindowControl {
public:
    virtual ~MainWindowControl() = default;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> focus() = 0;
};

class LaunchActions {
public:
    virtual ~LaunchActions() = default;

    // The exit phase, read under the exit-state lock.
    virtual ExitPhase exit_phase() = 0;

    // The window "main", or null when it is missing.
    virtual std::shared_ptr<MainWindowControl> main_window() = 0;

    // The front end receives an "open-tab-browser-event" with the address and
    // the context, at once or when it is ready.
    virtual void emit_or_queue_open_tab(std::string url, std::optional<types::app_link::LinkContext> context) = 0;

    // Hands a route to the notification activation.
    virtual void activate_notification(plugins::notifications::route::NotificationRoute route) = 0;

    // The exit flow's entry for every subsystem (reason: a fixed kebab-case text).
    virtual void request_exit(ExitConfirmation confirmation, std::optional<int> exit_code, std::string_view reason) = 0;
};

}  // namespace bc::relaunch
