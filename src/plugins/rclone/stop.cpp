#include "plugins/rclone/stop.hpp"

#include <atomic>

#include "platform/shell/app.hpp"
#include "plugins/rclone/state.hpp"

namespace bc::plugins::rclone {
namespace {
std::atomic<bool> stop_shutting_down{false};
}  // namespace

void mark_shutting_down() { stop_shutting_down.store(true, std::memory_order_release); }

bool is_shutting_down() { return stop_shutting_down.load(std::memory_order_acquire); }

Result<void> stop_rclone_for_app_exit(const platform::shell::AppHandle& app) {
    if (app.try_state<RcloneState>() == nullptr) return {};
    mark_shutting_down();
    // No daemon is started by this build yet, so there is none to stop.
    return {};
}

}  // namespace bc::plugins::rclone
