#pragma once

// Global shortcuts: five system-wide combinations, registered while the
// application is active and its main window is not folded away, unregistered
// otherwise, so the combinations reach other applications then. Each trigger a
// binding asks for reaches the front end as "global-shortcut-triggered-event".
//
// The three flags are the application's (ShortcutState, its managed state:
// made by the composition root, or at its first use). `focused` follows the
// application's activation (the observers that init installs); `minimized`
// is true while a fold has minimised "main" (the folding code sets it and
// then calls sync_active_state, on the main thread); `active` is the wanted
// state, last swapped in by sync_active_state, after which it equals
// `focused` and not `minimized`.
//
// Registrations are made by one applier at a time, on the async runtime: it
// brings the facility's registrations to the current `active` and looks
// again until the two agree, so quick flips end in the last wanted state and
// nothing is registered twice. The applier waits for the main thread (the
// facility registers there), so the main thread never waits for it.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string_view>

#include "types/shortcuts.hpp"

namespace bc::platform::shell {
class AppHandle;
class Builder;
}  // namespace bc::platform::shell

namespace bc::plugins::shortcuts {

struct ShortcutBinding {
    std::string_view accelerator;
    // The triggers on which the binding sends its event.
    std::span<const types::shortcuts::ShortcutTriggerState> states;
    types::shortcuts::ShortcutAction action;
};

// The five bindings, in registration order.
extern const std::array<ShortcutBinding, 5> SHORTCUT_BINDINGS;

struct ShortcutState {
    std::atomic<bool> focused{false};
    std::atomic<bool> minimized{false};
    std::atomic<bool> active{false};
    // The one applier: whether it runs, and what the facility was last
    // brought to (both guarded by applier_mutex).
    std::mutex applier_mutex;
    std::condition_variable settled;
    bool applier_running = false;
    bool applied = false;
};

// Gives the application being built its state (the composition root).
void install(platform::shell::Builder& builder);
// The application's state, made at the first call when none was given.
ShortcutState& state_of(const platform::shell::AppHandle& app);

// For the folding code: a fold minimised "main" (true) or "main" came back
// (false). Call sync_active_state afterwards.
void set_minimized(const platform::shell::AppHandle& app, bool minimized);

// Starts the part, once, on the main thread: without a window "main" it logs
// "[shortcuts] main window not found" and stays off for the run. Otherwise it
// reads whether "main" is minimised, starts focus tracking and syncs.
void init(const platform::shell::AppHandle& app);

// Reads the application's activation and installs the two activation
// observers; off the main thread it logs
// "[shortcuts] init_focus_tracking_macos must run on the main thread" and
// installs nothing.
void init_focus_tracking_macos(const platform::shell::AppHandle& app);

// Swaps the wanted state into `active` and, when it changed, makes sure an
// applier runs. Any thread; never waits.
void sync_active_state(const platform::shell::AppHandle& app);

// Registers the five bindings in order; a refused one is logged
// ("[shortcuts] failed to register {}: {}") and the others still register.
// Off the main thread each registration waits for the main thread (bounded,
// see GlobalShortcutPlugin).
void register_shortcuts(const platform::shell::AppHandle& app);

namespace testing {
// Waits, by the steady clock, until no applier of the application runs;
// false on timeout.
bool wait_until_settled(const platform::shell::AppHandle& app, std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace bc::plugins::shortcuts
