#pragma once

// One cycle of one root: a bootstrap of a root never synced (only when the
// two sides cannot contradict each other, rehearsed first where the release
// can), a normal two-way bisync of a bootstrapped root, or a filter change.
// Anything unexpected stops the root with a text that asks for attention;
// nothing here resets a root or deletes its state.
//
// Success also when the session is ending or the cancel fired. Errors the
// session tells apart carry the client's RetryableJob or UncleanJob marker.
//
// Threads: blocking, on the session's task; no lock held across a call.

#include <functional>
#include <string>
#include <string_view>

#include "plugins/auth/state.hpp"
#include "plugins/rclone/client.hpp"
#include "plugins/rclone/connection.hpp"
#include "plugins/rclone/process.hpp"
#include "plugins/rclone/state.hpp"
#include "plugins/rclone/file_sync/bisync.hpp"
#include "plugins/rclone/file_sync/listing.hpp"
#include "plugins/rclone/file_sync/root.hpp"

namespace bc::plugins::rclone::file_sync {

inline constexpr std::string_view bisync_attention = "rclone bisync requires user attention";

struct RootCycle {
    RcloneState& state;
    const auth::AuthState& auth;
    const auth::AuthAccessTokenSnapshot& snapshot;
    const connection::RcloneConnection& connection;
    client::RcloneClient& rc;
    const process::RcloneCapabilities& capabilities;
    CancelSlot& cancel;
    const std::string& user_id;
    const std::string& context_id;
    ListingLimits limits{};
    // Tests cut a cycle at a named step ("verification"): called on the
    // cycle's thread just before that step starts.
    std::function<void(std::string_view step)> before_step{};
};

Result<void> run_root_cycle(const RootCycle& cycle);

// True when the job completed, false when cancelled.
Result<bool> run_bisync(const RootCycle& cycle, const root::BisyncMode& mode, const std::string& path2,
                        const root::PreparedSyncRoot& prepared);
Result<void> verify_synced_root(const RootCycle& cycle, const root::PreparedSyncRoot& prepared,
                                const std::string& local, const std::string& remote);

}  // namespace bc::plugins::rclone::file_sync
