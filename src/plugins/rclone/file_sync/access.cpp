/*
 * Gives each sync job a client for a live daemon of the right user and removes a daemon that a job
 * left in doubt. client_for_job loops over current_client and a restart until one yields a client,
 * the session should stop, or the shared restart counter reaches its limit. The daemon slot is the
 * state they share: a process is moved out of it under the lock and stopped after the lock is
 * gone. The local access marker is written separately and touches no daemon.
 */
#include "plugins/rclone/file_sync/access.hpp"

#include <array>
#include <chrono>

#include "platform/os/fs/fs.hpp"
#include "plugins/rclone/file_sync/root.hpp"
#include "util/log.hpp"

namespace bc::plugins::rclone::file_sync {

namespace {
using Slot = std::unique_ptr<process::RcloneProcess>;
constexpr std::array<std::chrono::seconds, 3> restart_backoff{std::chrono::seconds(1), std::chrono::seconds(3),
                                                              std::chrono::seconds(10)};
}  // namespace

// Three outcomes of the inspection: a running daemon is lent, an exited one is cleared from the
// slot, and one that cannot be inspected is taken out and stopped. The last two answer none, which
// client_for_job takes as a reason to restart.
Result<std::optional<ActiveClient>> current_client(RcloneState& state, const std::string& user_id) {
    using Answer = std::optional<ActiveClient>;
    Slot uninspectable;
    {
        SlotGuard slot(state.shared->process);
        if (!*slot || (*slot)->owner_user_id() != user_id) return Answer{};
        auto exited = (*slot)->try_wait();
        if (exited && *exited) {
            slot->reset();
            return Answer{};
        }
        if (exited) {
            // Snapshot, client and capabilities are all taken under the one lock, so they describe
            // the same daemon.
            auto snapshot = RemoteProcessSnapshot::of(**slot);
            auto rc = BC_TRY(client::RcloneClient::make(snapshot.rc_addr, snapshot.password));
            return Answer(ActiveClient{std::move(rc), std::move(snapshot), (*slot)->capabilities()});
        }
        log::warn(sync_log_target, "[rclone] failed to inspect process before context job: {}",
                  exited.error().to_string());
        // Emptying the slot here lets the stop below run without the lock, and a failed stop is
        // only logged because the slot is already free.
        uninspectable = std::move(*slot);
    }
    if (auto stopped = stop_instance(std::move(uninspectable)); !stopped) {
        log::warn(sync_log_target, "[rclone] failed to retire uninspectable process: {}", stopped.error().to_string());
    }
    return Answer{};
}

Result<std::optional<ActiveClient>> client_for_job(RcloneState& state, const auth::AuthState& auth,
                                                   const std::string& user_id,
                                                   const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot& cancel,
                                                   std::uint64_t& restarts) {
    using Answer = std::optional<ActiveClient>;
    for (;;) {
        if (session_should_stop(state, auth, user_id, snapshot, cancel)) return Answer{};
        auto active = BC_TRY(current_client(state, user_id));
        if (active) return active;
        if (restarts >= max_session_restarts) return fail("rclone process restart attempts exhausted");
        // Counted before the attempt, so successful restarts and refusals use up the session's
        // limit as well as failures.
        const auto attempt = restarts++;
        auto restarted = restart_process_if_current(state, auth, snapshot, user_id, cancel);
        // Goes round again rather than using the new daemon directly, so the stop check and the
        // inspection apply to it too.
        if (restarted && *restarted) continue;
        if (restarted) return Answer{};
        if (restarts >= max_session_restarts) return std::unexpected(std::move(restarted).error());
        log::warn(sync_log_target, "[rclone] process restart attempt {} failed: {}", attempt + 1,
                  restarted.error().to_string());
        // With the counter starting at 0, attempt is 0 or 1 here, for waits of 1 and 3 seconds;
        // the third failure has already returned its own error above.
        if (state.backoff_wait(restart_backoff[attempt], cancel)) return Answer{};
    }
}

Result<void> retire_unclean_process(RcloneState& state, const std::string& user_id, const ActiveClient& active) {
    Slot taken;
    {
        SlotGuard slot(state.shared->process);
        // The snapshot must match the process in the slot, so a daemon started after the job is
        // left in place. An empty slot gives the same error as a different daemon.
        if (*slot && active.snapshot.matches(user_id, **slot)) taken = std::move(*slot);
    }
    if (!taken) return fail("rclone process identity changed");
    if (auto stopped = stop_instance(std::move(taken)); !stopped) {
        return std::unexpected(std::move(stopped).error().context("failed to retire process after unclean async job"));
    }
    return {};
}

Result<bool> write_local_access_marker(const std::filesystem::path& local_root, CancelSlot& cancel) {
    // The cancel is looked at once, before the first change on disk; a later one does not
    // interrupt the write.
    if (cancel.cancellation_requested()) return false;
    const auto path = local_root / root::access_marker_path;
    if (!path.has_parent_path()) return fail("rclone access marker path is invalid");
    std::error_code ec;
    platform::os::fs::before_mutation("mkdir", path.parent_path().native());
    // Folders that already exist are no error here, so repeated calls reach the content check
    // below.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Failure(ec.message()).context("failed to create rclone access marker directory"));
    BC_TRY(root::validate_or_write_once(path, root::access_marker_content, "rclone access marker is incompatible"));
    return true;
}

}  // namespace bc::plugins::rclone::file_sync
