#pragma once

// Folding the main window into the Dock and back. A fold hides the windows
// attached to "main", tells the display-mode controller, resets the
// presentation options, leaves native full screen first when the window is
// in it, and minimises the window; a user's minimise counts as a fold too.
// An unfold (the window comes back from the Dock, by the user or by the
// application) re-enters full screen when the fold began there.
//
// The state is the application's (FoldState, its managed state: made by the
// composition root, or at its first use). `fold`: 0 idle, 1 folding (the
// closure is on its way, or the window is leaving full screen), 2 folded. A
// watchdog of 5 s by the shell's clock,
// tied to the fold's generation, abandons a fold that never got to a
// minimised window and announces an unfold whose re-entry into full screen
// never completed, so no fold can leave the application stuck.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>

#include "platform/shell/app.hpp"
#include "types/error.hpp"

namespace bc::plugins::folding::window_fold {

struct FoldState {
    std::atomic<std::uint8_t> fold{0};
    std::atomic<bool> was_fullscreen{false};
    std::atomic<bool> pending_unfold_emit{false};
    // Each fold and each pending unfold gets a new generation; a watchdog
    // acts only while its generation is the latest.
    std::atomic<std::uint64_t> generation{0};
};

// Gives the application being built its state (the composition root).
void install(platform::shell::Builder& builder);
// The application's state, made at the first call when none was given.
FoldState& state_of(const platform::shell::AppHandle& app);

inline constexpr auto watchdog_delay = std::chrono::seconds(5);

// Starts a fold of `window` ("main"): ignored (success) while one is in
// progress or the window is folded; {500, "Os Error"} when the fold cannot be
// handed to the main thread. Does not wait for the fold.
std::expected<void, types::error::Error> fold_window_inner(const platform::shell::AppHandle& app,
                                                           const platform::shell::Window& window);

// Registers the four notification observers of the main window (set-up
// hook, main thread). Failures are only logged.
void start_unfolding_listener_inner(const platform::shell::AppHandle& app);

// Hands `closure` to the ordered application-main dispatch; does not wait.
void post_to_main(const platform::shell::AppHandle& app,
                  std::function<void(const platform::shell::AppHandle&)> closure);

}  // namespace bc::plugins::folding::window_fold
