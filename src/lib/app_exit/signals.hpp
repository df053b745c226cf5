#pragma once

// SIGINT and SIGTERM enter the exit flow as requests that skip the
// confirmation (reason "termination-signal", code 0).

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::app_exit::signals {

// Blocks SIGINT and SIGTERM in the calling thread. Called first thing in
// main, before any thread starts, so that every thread inherits the mask and
// the signals reach only the waiting thread: neither the first nor any later
// delivery can end the process by the default action.
void block_termination_signals();

// Starts the thread "exit-signals", which waits for the two signals. The first
// delivery of each calls request_exit(app, skip, 0, "termination-signal");
// a repeated delivery of the same signal does nothing. When the thread cannot
// start, an error is logged per signal and no exit comes from signals.
void install_termination_handler(const platform::shell::AppHandle& app);

}  // namespace bc::app_exit::signals
