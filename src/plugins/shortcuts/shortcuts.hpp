#pragma once

// Global shortcuts: five system-wide combinations, registered while the
// application is active and its main window is not folded away, unregistered
// otherwise, so the combinations reach other applications then. Each trigger a
// binding asks for reaches the front end as "global-shortcut-triggered-event".
//
// The three flags are process-wide. IS_FOCUSED follows the application's
// activation (the observers that init installs); IS_MINIMIZED is true while a
// fold has minimised "main" (the folding code sets it and then calls
// sync_active_state, on the main thread); IS_ACTIVE is the wanted state, last
// swapped in by sync_active_state, after which it equals IS_FOCUSED and not
// IS_MINIMIZED.
//
// Registrations are made by one applier at a time, on the async runtime: it
// brings the facility's registrations to the current IS_ACTIVE and looks
// again until the two agree, so quick flips end in the last wanted state and
// nothing is registered twice. The applier waits for the main thread (the
// facility registers there), so the main thread never waits for it.

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <span>
#include <string_view>

#include "types/shortcuts.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::shortcuts {

struct ShortcutBinding {
    std::string_view accelerator;
    // The triggers on which the binding sends its event.
    std::span<const types::shortcuts::ShortcutTriggerState> states;
    types::shortcuts::ShortcutAction action;
};

// The five bindings, in registration order.
extern const std::array<ShortcutBinding, 5> SHORTCUT_BINDINGS;

extern std::atomic<bool> IS_FOCUSED;
extern std::atomic<bool> IS_MINIMIZED;
extern std::atomic<bool> IS_ACTIVE;

// For the folding code: a fold minimised "main" (true) or "main" came back
// (false). Call sync_active_state afterwards.
void set_minimized(bool minimized);

// Starts the part, once, on the main thread: without a window "main" it logs
// "[shortcuts] main window not found" and stays off for the run. Otherwise it
// reads whether "main" is minimised, starts focus tracking and syncs.
void init(const platform::shell::AppHandle& app);

// Reads the application's activation and installs the two activation
// observers; off the main thread it logs
// "[shortcuts] init_focus_tracking_macos must run on the main thread" and
// installs nothing.
void init_focus_tracking_macos(const platform::shell::AppHandle& app);

// Swaps the wanted state into IS_ACTIVE and, when it changed, makes sure an
// applier runs. Any thread; never waits.
void sync_active_state(const platform::shell::AppHandle& app);

// Registers the five bindings in order; a refused one is logged
// ("[shortcuts] failed to register {}: {}") and the others still register.
// Off the main thread each registration waits for the main thread (bounded,
// see GlobalShortcutPlugin).
void register_shortcuts(const platform::shell::AppHandle& app);

namespace testing {
// Flags false, no applier state (the facility's registrations belong to the
// application and go with it).
void reset();
// Waits, by the steady clock, until no applier runs; false on timeout.
bool wait_until_settled(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace bc::plugins::shortcuts
