#pragma once

// A working daemon for every sync job: the client for the daemon in the slot
// when it is alive and the user's, restarts within the session's limit, the
// retirement of a daemon a job left unclean, and the local access marker.
//
// Threads: blocking; any thread but the main one. The `process` lock is held
// only while looking at the slot: a daemon is stopped after it is released
// (an exited one is reaped under it), and `restart_process_if_current` takes
// it itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/auth/state.hpp"
#include "plugins/rclone/client.hpp"
#include "plugins/rclone/lifecycle.hpp"
#include "plugins/rclone/state.hpp"

namespace bc::plugins::rclone::file_sync {

inline constexpr std::string_view sync_log_target = "brindlecourt_lib::plugins::rclone::file_sync";
inline constexpr std::uint64_t max_session_restarts = 3;

// A client lent to one job, and the daemon it talks to (so a retirement
// removes exactly that daemon, never a newer one).
struct ActiveClient {
    std::unique_ptr<client::RcloneClient> client;
    RemoteProcessSnapshot snapshot;
    process::RcloneCapabilities capabilities;
};

// None when the slot holds no usable daemon of this user.
Result<std::optional<ActiveClient>> current_client(RcloneState& state, const std::string& user_id);

// None means stop (the configuration is no longer current, or the cancel
// fired); `restarts` is the session's counter.
Result<std::optional<ActiveClient>> client_for_job(RcloneState& state, const auth::AuthState& auth,
                                                   const std::string& user_id,
                                                   const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot& cancel,
                                                   std::uint64_t& restarts);

// "rclone process identity changed" when the slot holds another daemon.
Result<void> retire_unclean_process(RcloneState& state, const std::string& user_id, const ActiveClient& active);

// False when the cancel had fired and nothing was written.
Result<bool> write_local_access_marker(const std::filesystem::path& local_root, CancelSlot& cancel);

}  // namespace bc::plugins::rclone::file_sync
