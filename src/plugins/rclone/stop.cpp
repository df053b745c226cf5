/*
 * Both functions look up the managed RcloneState in the app at exit; without one there is nothing
 * to flag or stop, and the exit goes on as a success.
 */
#include "plugins/rclone/stop.hpp"

#include "platform/shell/app_handle.hpp"
#include "plugins/rclone/reconcile.hpp"
#include "plugins/rclone/state.hpp"

namespace bc::plugins::rclone {

void mark_shutting_down(const platform::shell::AppHandle& app) {
    if (auto* state = app.try_state<RcloneState>()) state->shared->exiting.store(true, std::memory_order_release);
}

Result<void> stop_rclone_for_app_exit(const platform::shell::AppHandle& app) {
    auto* state = app.try_state<RcloneState>();
    if (state == nullptr) return {};
    return stop_rclone(*state);
}

}  // namespace bc::plugins::rclone
