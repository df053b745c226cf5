#include "updater/wait_parent.hpp"

#include "util/startup_journal.hpp"

namespace bc::updater::macos {

void wait_for_previous_process() {
    startup_journal::record("updater::macos::wait_for_previous_process");
}

}  // namespace bc::updater::macos
