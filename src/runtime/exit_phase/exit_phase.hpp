#pragma once

// The phase of the process-wide exit. The exit sequence (lib/app_exit) owns
// it and sets it, always under its own state lock; any thread may read it.

#include <cstdint>

namespace bc::runtime::exit_phase {

// Ordered: "Preparing or later" compares by value.
enum class ExitPhase : std::uint8_t { Idle, Confirming, Preparing, Draining, Ready };

ExitPhase current_phase();

// For the exit sequence only.
void set_current_phase(ExitPhase phase);

}  // namespace bc::runtime::exit_phase
