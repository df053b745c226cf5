#include "updater/exit_state.hpp"

namespace bc::updater::common {

UpdateStatus status() { return STATE.lock()->status; }

std::optional<std::string> error() {
    auto state = STATE.lock();
    if (!state->error) return std::nullopt;
    return std::string(error_code(*state->error));
}

bool is_installing() { return status() == UpdateStatus::Installing; }

void cancel_installing_for_exit() {
    auto state = STATE.lock();
    if (state->status == UpdateStatus::Installing) {
        state->status = UpdateStatus::Ready;
        state->error = UpdateError::Shutdown;
    }
}

namespace testing {
void set_status(UpdateStatus status) { STATE.lock()->status = status; }
void reset() { reset_state(); }
}  // namespace testing

}  // namespace bc::updater::common
