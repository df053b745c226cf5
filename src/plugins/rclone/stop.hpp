#pragma once

#include "util/failure.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::rclone {

// Sets the state's exit flag (release store) when RcloneState is managed;
// cloud-sync code starts nothing new once it is set. Any thread.
void mark_shutting_down(const platform::shell::AppHandle& app);

// Stops cloud file sync for the exit when RcloneState is managed: sets the
// exit flag, cancels the configuration and stops a running daemon. Blocks the
// calling thread until the stop is done (5 s plus a kill); fails with "failed
// to force-stop rclone" when the daemon cannot be stopped. Any thread.
Result<void> stop_rclone_for_app_exit(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::rclone
