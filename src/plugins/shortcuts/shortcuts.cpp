/*
 * Turns changes of focus and of the main window's minimised state into key registrations, and key
 * triggers into an event. Control enters at init or an activation observer, passes through
 * sync_active_state and, when the wanted state flips, reaches a background task that registers or
 * unregisters. applier_mutex guards applier_running and applied, while the three flags are atomics
 * read without it. Triggers take their own path, from the handler given to the facility through
 * on_trigger.
 */
#include "plugins/shortcuts/shortcuts.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/shell/app.hpp"
#include "platform/shell/global_shortcut.hpp"
#include "platform/shell/service_state.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::shortcuts {

namespace {

namespace shell = platform::shell;
using types::shortcuts::ShortcutAction;
using types::shortcuts::ShortcutTriggerState;

constexpr std::string_view log_target = "brindlecourt_lib::plugins::shortcuts";

// These arrays need static storage: a ShortcutBinding holds only a span into one of them.
constexpr std::array<ShortcutTriggerState, 2> both{ShortcutTriggerState::Pressed, ShortcutTriggerState::Released};
constexpr std::array<ShortcutTriggerState, 1> pressed_only{ShortcutTriggerState::Pressed};
constexpr std::array<ShortcutTriggerState, 1> released_only{ShortcutTriggerState::Released};

void unregister_shortcuts(const shell::AppHandle& app) {
    auto* facility = shell::GlobalShortcutPlugin::of(app);
    if (facility == nullptr) {
        log::error(log_target, "[shortcuts] unregister_all failed: {}", "the global-shortcut plugin is missing");
        return;
    }
    if (auto done = facility->unregister_all(); !done) {
        log::error(log_target, "[shortcuts] unregister_all failed: {}", done.error().to_string());
    }
}

// Brings the registrations to `active` until they agree; the only caller of
// the facility.
void apply_until_settled(const shell::AppHandle& app) {
    auto& a = state_of(app);
    std::unique_lock lock(a.applier_mutex);
    for (;;) {
        // Read under the same lock that clears applier_running below. sync_active_state swaps
        // `active` before start_applier takes the mutex, so a flip is either seen here or finds no
        // applier running and starts one; it cannot fall between the two.
        const bool wanted = a.active.load();
        if (wanted == a.applied) {
            a.applier_running = false;
            a.settled.notify_all();
            return;
        }
        // The facility waits for the main thread, and the main thread takes this mutex in
        // start_applier, so holding it across the call could deadlock.
        lock.unlock();
        if (wanted) {
            register_shortcuts(app);
        } else {
            unregister_shortcuts(app);
        }
        lock.lock();
        // Records the state just attempted, even if `active` has moved on or a key was refused. If
        // `active` drops to false during a registration, applied becomes true, the next pass sees
        // the difference and unregisters. A refused key is tried again only after further flips.
        a.applied = wanted;
    }
}

void start_applier(const shell::AppHandle& app) {
    auto& a = state_of(app);
    {
        std::lock_guard lock(a.applier_mutex);
        // A running applier looks at `active` again before it stops.
        if (a.applier_running) return;
        // Set before the spawn, so that a second caller arriving in between leaves instead of
        // starting another task.
        a.applier_running = true;
    }
    // The task holds the application, and with it the state.
    if (!runtime::spawn([app] { apply_until_settled(app); })) {
        std::lock_guard lock(a.applier_mutex);
        // Taken back because no task will do it; otherwise later calls would return early and
        // wait_until_settled would time out.
        a.applier_running = false;
        a.settled.notify_all();
        log::error(log_target, "[shortcuts] failed to start the registration task: the runtime is shut down");
    }
}

// Filters by the binding's states before emitting. Alt+Enter lists only Released, so its press
// ends here and its release sends one event.
void on_trigger(const shell::AppHandle& app, const ShortcutBinding& binding, ShortcutTriggerState state) {
    bool wanted = false;
    for (const auto s : binding.states) wanted = wanted || s == state;
    if (!wanted) return;
    const Json payload = types::shortcuts::write_json({binding.action, state});
    if (auto sent = app.emit_type("GlobalShortcutTriggeredEvent", payload); !sent) {
        log::error(log_target, "[shortcuts] emit failed: {}", sent.error().to_string());
    }
}

}  // namespace

const std::array<ShortcutBinding, 5> SHORTCUT_BINDINGS{{
    {"Control+Tab", both, ShortcutAction::SwitchApp},
    {"Control+Shift+Tab", both, ShortcutAction::SwitchAppForward},
    {"CommandOrControl+K", pressed_only, ShortcutAction::ToggleSearch},
    {"CommandOrControl+Shift+T", pressed_only, ShortcutAction::ReopenClosedWindow},
    {"Alt+Enter", released_only, ShortcutAction::ToggleWindowMode},
}};

void install(shell::Builder& builder) { shell::give_service(builder, std::make_shared<ShortcutState>()); }

ShortcutState& state_of(const shell::AppHandle& app) { return shell::service_of<ShortcutState>(app); }

void set_minimized(const shell::AppHandle& app, bool minimized) {
    state_of(app).minimized.store(minimized, std::memory_order_relaxed);
}

void init(const shell::AppHandle& app) {
    startup_journal::record("plugins::shortcuts::init");
    auto main = app.window("main");
    if (!main) {
        log::error(log_target, "[shortcuts] main window not found");
        return;
    }
    auto minimized = main->is_minimized();
    // A state that cannot be read counts as not minimised, so it does not keep the shortcuts off.
    state_of(app).minimized.store(minimized && *minimized, std::memory_order_relaxed);
    init_focus_tracking_macos(app);
    // Comes last because it combines both starting flags; `active` starts false, so an application
    // already in front registers here.
    sync_active_state(app);
}

void init_focus_tracking_macos(const shell::AppHandle& app) {
    if (!app.is_main_thread()) {
        log::error(log_target, "[shortcuts] init_focus_tracking_macos must run on the main thread");
        return;
    }
    auto& server = app.window_server();
    auto active = server.is_active();
    state_of(app).focused.store(active && *active, std::memory_order_relaxed);
    // The blocks hold weak handles: the observers live in the server, which
    // the shell owns.
    const auto observe = [&](std::string_view name, bool focused) {
        auto added = server.add_observer(std::string(name), std::nullopt,
                                         [weak = app.downgrade(), focused](const platform::windowing::Notification&) {
                                             auto owner = weak.lock();
                                             if (!owner) return;
                                             // The flag must be stored before the sync, which
                                             // computes the wanted state from it.
                                             state_of(*owner).focused.store(focused, std::memory_order_relaxed);
                                             sync_active_state(*owner);
                                         });
        if (!added) log::error(log_target, "[shortcuts] failed to observe {}: {}", name, added.error().to_string());
    };
    observe(platform::windowing::notification::kAppDidBecomeActive, true);
    observe(platform::windowing::notification::kAppDidResignActive, false);
}

void sync_active_state(const shell::AppHandle& app) {
    auto& state = state_of(app);
    const bool wanted =
        state.focused.load(std::memory_order_relaxed) && !state.minimized.load(std::memory_order_relaxed);
    // The exchange hands each flip to one caller. With focus held and a fold just set, wanted is
    // false and previous true, so the applier starts; a repeated call gets false back and returns.
    const bool previous = state.active.exchange(wanted);
    if (previous == wanted) return;
    start_applier(app);
}

void register_shortcuts(const shell::AppHandle& app) {
    auto* facility = shell::GlobalShortcutPlugin::of(app);
    for (const ShortcutBinding& binding : SHORTCUT_BINDINGS) {
        // Starts as a failure, so a missing plugin is logged for each binding through the same
        // path as a refused key.
        Result<void> registered = fail("the global-shortcut plugin is missing");
        if (facility != nullptr) {
            // The handler keeps a reference to the table row, which stays valid because
            // SHORTCUT_BINDINGS has static storage.
            registered =
                facility->register_shortcut(binding.accelerator, [&binding](const shell::AppHandle& owner,
                                                                            const platform::windowing::Accelerator&,
                                                                            shell::ShortcutState state) {
                    on_trigger(owner, binding,
                               state == shell::ShortcutState::Pressed ? ShortcutTriggerState::Pressed
                                                                      : ShortcutTriggerState::Released);
                });
        }
        if (!registered) {
            log::warn(log_target, "[shortcuts] failed to register {}: {}", binding.accelerator,
                      registered.error().to_string());
        }
    }
}

namespace testing {

// Returns true at once when no applier runs. Called on the main thread it would block the
// registrations it waits for.
bool wait_until_settled(const shell::AppHandle& app, std::chrono::milliseconds limit) {
    auto& a = state_of(app);
    std::unique_lock lock(a.applier_mutex);
    return a.settled.wait_for(lock, limit, [&] { return !a.applier_running; });
}

}  // namespace testing

}  // namespace bc::plugins::shortcuts
