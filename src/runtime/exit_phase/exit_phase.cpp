/*
 * Holds the exit phase in one process-wide atomic, Idle at start, so reading takes no lock.
 */
#include "runtime/exit_phase/exit_phase.hpp"

#include <atomic>

namespace bc::runtime::exit_phase {
namespace {

std::atomic<ExitPhase> g_phase{ExitPhase::Idle};

}  // namespace

ExitPhase current_phase() { return g_phase.load(); }

void set_current_phase(ExitPhase phase) { g_phase.store(phase); }

}  // namespace bc::runtime::exit_phase
