/*
 * Only writes a start-up journal entry; the function of this name in window_fold registers the
 * observers.
 */
#include "plugins/folding/listener.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::folding::macos {

void start_unfolding_listener_inner() {
    startup_journal::record("plugins::folding::macos::start_unfolding_listener_inner");
}

}  // namespace bc::plugins::folding::macos
