#pragma once

// The process-wide exit state. Until the full exit sequence exists, an exit
// request ends the event loop at once with the requested code.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::app_exit::exit {

enum class ExitPhase : std::uint8_t { Idle, Confirming, Preparing, Draining, Ready };

// "idle", "confirming", "preparing", "draining", "ready".
std::string_view phase_name(ExitPhase phase);

// The current phase, read under the exit-state lock.
ExitPhase current_phase();

// True from Preparing on: subsystems refuse new work.
bool blocks_new_work();

// The entry into the exit for every subsystem. `reason` names the request's
// source ("os-exit-request", "termination-signal", "app-link", ...).
void request_exit(const platform::shell::AppHandle& app, bool skip_confirmation,
                  std::optional<int> exit_code, std::string_view reason);

// The code stored by the exit flow, else `fallback`.
int process_exit_code(int fallback);

namespace testing {
void reset();
}  // namespace testing

}  // namespace bc::app_exit::exit
