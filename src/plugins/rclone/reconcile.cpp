/*
 * Keeps the daemon in the shared `process` slot matched to the signed-in user, and ends it when
 * the application exits. A reconcile holds the slot's lock from the first look at the child until
 * its configuration task is scheduled, so passes cannot interleave. Exit raises a flag before
 * taking that lock, and the choice of user reads the flag.
 */
#include "plugins/rclone/reconcile.hpp"

#include "plugins/rclone/configuration.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::rclone {
namespace {

// None means that no daemon should run: on exit, without an authenticated session, or with a
// missing or blank id. The id is trimmed, "  ab " giving "ab", so stray spaces do not look like a
// change of user.
std::optional<std::string> desired_user(const RcloneState& state, const auth::AuthSession& session) {
    if (state.shared->exiting.load(std::memory_order_acquire)) return std::nullopt;
    if (session.status != auth::AuthSessionStatus::Authenticated || !session.user_id) return std::nullopt;
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::string_view id = *session.user_id;
    const auto first = id.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    return std::string(id.substr(first, id.find_last_not_of(space) - first + 1));
}

// Runs under the `process` lock: a reconcile that follows takes that lock and
// so always finds this task's cancel to fire.
void schedule_configuration(RcloneState& state, const auth::AuthState& auth, const std::string& user_id) {
    auto snapshot = auth.access_token_snapshot_for_user(user_id);
    if (!snapshot) {
        log::warn(rclone_log_target, "[rclone] remote configuration skipped: {}", snapshot.error().to_string());
        return;
    }
    if (!*snapshot) return;
    auto [sender, slot] = make_cancel();
    {
        SlotGuard cancel(state.shared->configuration_cancel);
        *cancel = std::move(sender);  // a sender still there is dropped: its task stops
    }
    // Counted before the spawn, so a task still waiting to run is included.
    state.shared->configuration_tasks.fetch_add(1);
    // Captures copies, since the task can outlive the caller's references.
    auto task = [state, auth, user_id, snapshot = std::move(**snapshot), slot = std::move(slot)]() mutable {
        run_remote_configuration(state, auth, user_id, snapshot, std::move(slot));
        state.shared->configuration_tasks.fetch_sub(1);
    };
    // Detached: it ends through its cancel, the exit flag or a stale token.
    (void)runtime::Runtime::global().spawn_blocking(std::move(task));
}

}  // namespace

void reconcile_rclone_session(RcloneState& state, const auth::AuthState& auth, const auth::AuthSession& session) {
    if (!state.file_sync_enabled) return;
    {
        SlotGuard slot(state.shared->process);
        if (*slot) {
            // If inspection fails the record is kept; a child that has exited is dropped, which
            // lets the same pass start a new one.
            auto exited = (*slot)->try_wait();
            if (!exited) {
                log::warn(rclone_log_target, "[rclone] failed to inspect child process: {}",
                          exited.error().to_string());
            } else if (*exited) {
                log::warn(rclone_log_target, "[rclone] process exited unexpectedly: {}", (*exited)->to_string());
                slot->reset();
            }
        }
        const auto desired = desired_user(state, session);
        // Done even when the user is unchanged: the task scheduled below replaces the old one with
        // a fresh token snapshot.
        cancel_remote_configuration(state);
        if (*slot && (!desired || (*slot)->owner_user_id() != *desired)) {
            const bool change = desired.has_value();
            auto taken = std::move(*slot);
            if (auto stopped = stop_instance(std::move(taken)); !stopped) {
                if (change) {
                    log::error(rclone_log_target, "[rclone] failed to stop process before user change: {}",
                               stopped.error().to_string());
                } else {
                    log::error(rclone_log_target, "[rclone] failed to stop process: {}", stopped.error().to_string());
                }
                // The slot is already empty, but no new daemon is started in this pass.
                return;
            }
        }
        if (!*slot && desired) start_into(*desired, state, *slot);
        if (*slot && desired && (*slot)->owner_user_id() == *desired) schedule_configuration(state, auth, *desired);
    }
}

Result<void> stop_rclone(RcloneState& state) {
    // Set before the lock is taken: a reconcile already past its check may still start a daemon,
    // which is then taken below, while a later one sees the flag and starts none.
    state.shared->exiting.store(true, std::memory_order_release);
    cancel_remote_configuration(state);
    std::unique_ptr<process::RcloneProcess> taken;
    {
        SlotGuard slot(state.shared->process);
        // Only the move needs the lock; the slow stop runs without it. A second call finds null
        // and succeeds.
        taken = std::move(*slot);
    }
    if (!taken) return {};
    return stop_instance(std::move(taken));
}

Result<void> retire_context_file_sync(RcloneState& state, std::string_view context_id) {
    auto id = uuid::parse_canonical(context_id);
    if (!id) return fail("rclone context retirement ID is invalid");
    // BC_TRY passes on a failure of the call itself; a value inside a successful result is also an
    // error.
    auto result = BC_TRY(state.shared->file_sync.retire(*id));
    if (result) return fail(std::move(*result));
    return {};
}

}  // namespace bc::plugins::rclone
