#include "updater/exit_state.hpp"

#include <mutex>

namespace bc::updater::common {
namespace {

struct ExitStateUpdater {
    std::mutex mutex;
    UpdateStatus status = UpdateStatus::Idle;
    std::optional<std::string> error;
};

ExitStateUpdater& exit_state_updater() {
    static ExitStateUpdater state;
    return state;
}

}  // namespace

UpdateStatus status() {
    std::lock_guard lock(exit_state_updater().mutex);
    return exit_state_updater().status;
}

std::optional<std::string> error() {
    std::lock_guard lock(exit_state_updater().mutex);
    return exit_state_updater().error;
}

bool is_installing() { return status() == UpdateStatus::Installing; }

void cancel_installing_for_exit() {
    std::lock_guard lock(exit_state_updater().mutex);
    if (exit_state_updater().status == UpdateStatus::Installing) {
        exit_state_updater().status = UpdateStatus::Ready;
        exit_state_updater().error = "shutdown";
    }
}

namespace testing {
void set_status(UpdateStatus status) {
    std::lock_guard lock(exit_state_updater().mutex);
    exit_state_updater().status = status;
}
void reset() {
    std::lock_guard lock(exit_state_updater().mutex);
    exit_state_updater().status = UpdateStatus::Idle;
    exit_state_updater().error.reset();
}
}  // namespace testing

}  // namespace bc::updater::common
