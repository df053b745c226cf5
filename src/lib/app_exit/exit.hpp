#pragma once

// The process-wide exit: one state (phase, pending front-end acknowledgement,
// deferred request), the requests that enter it, and the ordered exit
// sequence on the thread "app-exit".
//
// Ownership: the state is one process-wide record behind its own mutex;
// every function here may be called from any thread. The mutex is never held
// while an event is emitted, a thread starts, a channel is waited on or
// another subsystem runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/app_exit/events.hpp"
#include "runtime/clock.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "runtime/oneshot.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::app_exit::exit {

// The phase lives below the sequence (runtime/exit_phase) for readers that
// must not link the sequence; it is set only here.
using runtime::exit_phase::current_phase;
using runtime::exit_phase::ExitPhase;

// Normal exit, or the self-updater's installation exit.
enum class ExitKind : std::uint8_t { Normal, Update };

// The "stage" of "app-exit-prepare-requested".
using events::AppExitPrepareStage;

inline constexpr std::string_view log_target = "brindlecourt_lib::app_exit::exit";

inline constexpr runtime::Duration exit_deadline = std::chrono::milliseconds(3500);
inline constexpr runtime::Duration normal_prepare_limit = std::chrono::milliseconds(750);
// The exit waits this long for the main window's state to be written.
inline constexpr runtime::Duration window_state_save_limit = std::chrono::milliseconds(500);
inline constexpr runtime::Duration update_prepare_limit = std::chrono::seconds(30);
// The cloud-sync stop may run this long past the exit deadline.
inline constexpr runtime::Duration cloud_sync_grace = std::chrono::seconds(10);
inline constexpr runtime::Duration analytics_shutdown_limit = std::chrono::seconds(2);

// The crash-key text: "idle", "confirming", "preparing", "draining", "ready".
std::string_view phase_name(ExitPhase phase);
// The form in log messages: "Idle" ... "Ready".
std::string_view phase_display_name(ExitPhase phase);

// True from Preparing on, and while the self-updater installs.
bool blocks_new_work();

// The entry into the exit for every subsystem. A request that skips the
// confirmation starts the exit (start_exit); one that asks emits
// "app-exit-confirm-requested" (its exit code is not kept: a confirmed exit
// ends with 0). No code means 0. `reason` names the source
// ("os-exit-request", "termination-signal", "app-link", ...).
void request_exit(const platform::shell::AppHandle& app, bool skip_confirmation, std::optional<int> exit_code,
                  std::string_view reason);

// Begins the exit sequence unless one runs (then the request is deferred
// during an update exit, re-issued to the shell in Ready, or ignored). True
// when a sequence (or its fallback without a thread) was started. Returns
// once the exit thread runs.
bool start_exit(const platform::shell::AppHandle& app, int exit_code, std::string_view reason, ExitKind kind);

// The front end's answer to "app-exit-confirm-requested".
void resolve_confirmation(const platform::shell::AppHandle& app, bool confirmed);

// The front end's answer to a prepare request; a stale id is refused with a
// warning and the pending acknowledgement stays.
void ack_prepare(std::uint64_t request_id, bool succeeded);

// The code handed to the shell by the exit, else `fallback`.
int process_exit_code(int fallback);

// For the self-updater after the event loop.
bool is_update_exit();
// A deferred request exists and skips confirmation.
bool has_deferred_quit();
bool is_clean_exit();

// Starts the cloud-sync stop on the thread "rclone-stop" and returns at once;
// the receiver gets true when the daemon stopped without error, and sees the
// channel closed when the stop could not start.
runtime::OneShotReceiver<bool> spawn_stop_rclone_on_exit(const platform::shell::AppHandle& app);

namespace testing {
// Waits (bounded) for exit threads of earlier tests to end, then puts the
// state and the services back to their initial values.
void reset();
// True once every exit thread has ended, waiting at most `timeout`.
bool wait_for_exit_threads(runtime::Duration timeout);
std::uint64_t last_prepare_request_id();
// Puts the state into `phase` as if an exit of `kind` had brought it there
// (from Preparing on with a pending acknowledgement under a new id).
void set_phase(ExitPhase phase, ExitKind kind);
// Whether an acknowledgement is pending, and for which id.
std::optional<std::uint64_t> pending_prepare_id();
}  // namespace testing

}  // namespace bc::app_exit::exit
