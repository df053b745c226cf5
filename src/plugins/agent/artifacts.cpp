#include "plugins/agent/artifacts.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::agent::artifacts {

void sweep() {
    startup_journal::record("plugins::agent::artifacts::sweep");
}

}  // namespace bc::plugins::agent::artifacts
