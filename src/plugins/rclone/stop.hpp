#pragma once

#include "util/failure.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::rclone {

// Set once the exit has begun (release store); cloud-sync code starts nothing
// new while it is set (acquire load). Process-wide, any thread.
void mark_shutting_down();
bool is_shutting_down();

// Stops the cloud-sync daemon for the exit when RcloneState is managed: sets
// the shutting-down flag and stops a running daemon. Blocks the calling
// thread until the stop is done; fails with "failed to force-stop rclone"
// when the daemon cannot be stopped. Any thread.
Result<void> stop_rclone_for_app_exit(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::rclone
