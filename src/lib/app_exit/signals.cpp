/*
 * Turns termination signals into exit requests by keeping them blocked and collecting them with
 * sigwait on a detached thread. The request therefore runs as ordinary code, free to lock and
 * allocate, which a signal handler may not do.
 */
#include "lib/app_exit/signals.hpp"

#include <signal.h>

#include "lib/app_exit/exit.hpp"
#include "lib/app_exit/services.hpp"
#include "platform/shell/app_handle.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::app_exit::signals {
namespace {

constexpr std::string_view signals_target = "brindlecourt_lib::app_exit::signals";

sigset_t signals_termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Returns once both signals have been seen. For SIGINT, SIGINT, SIGTERM it requests an exit, skips
// the second, requests again and ends. Later deliveries stay pending, since the mask still blocks
// them.
void signals_wait_loop(const platform::shell::AppHandle& app) {
    const sigset_t set = signals_termination_set();
    bool seen_int = false;
    bool seen_term = false;
    while (!(seen_int && seen_term)) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        // The set holds two signals, so anything other than SIGINT is SIGTERM.
        bool& seen = signal_number == SIGINT ? seen_int : seen_term;
        if (seen) continue;
        seen = true;
        exit::request_exit(app, true, 0, "termination-signal");
    }
}

}  // namespace

void block_termination_signals() {
    const sigset_t set = signals_termination_set();
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);  // fails only for a bad argument
}

void install_termination_handler(const platform::shell::AppHandle& app) {
    startup_journal::record("app_exit::signals::install_termination_handler");
    // Blocked here too, so that this thread never takes the default action;
    // threads started before main blocked them are not covered.
    block_termination_signals();
    // The lambda owns a copy of the handle because the thread outlives this call.
    auto thread = services()->spawn_thread("exit-signals", [app] { signals_wait_loop(app); });
    if (!thread) {
        for (std::string_view name : {"SIGINT", "SIGTERM"}) {
            log::error(signals_target, "install_termination_handler: {} register failed: {}", name,
                       thread.error().to_string());
        }
        return;
    }
    thread->detach();
}

}  // namespace bc::app_exit::signals
