/*
 * Gives the exit small reads of the update state and one change to it, each under the cell's own
 * lock.
 */
#include "updater/exit_state.hpp"

namespace bc::updater::common {

UpdateStatus status(const UpdateStateCell& cell) { return cell.lock()->status; }

std::optional<std::string> error(const UpdateStateCell& cell) {
    auto state = cell.lock();
    if (!state->error) return std::nullopt;
    return std::string(error_code(*state->error));
}

bool is_installing(const UpdateStateCell& cell) { return status(cell) == UpdateStatus::Installing; }

void cancel_installing_for_exit(const UpdateStateCell& cell) {
    // Held across the test and the change, so no other holder can move the status in between.
    auto state = cell.lock();
    if (state->status == UpdateStatus::Installing) {
        state->status = UpdateStatus::Ready;
        state->error = UpdateError::Shutdown;
    }
}

}  // namespace bc::updater::common
