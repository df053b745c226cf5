/*
 * Keeps one rclone daemon in the state's `process` slot: it is started, recognised again later,
 * retired or restarted here. Work that outlasts the lock holds a RemoteProcessSnapshot instead of
 * a pointer, and the slot is compared with it before anything is done to the daemon found there. A
 * blocking start or stop can outlive the sign-in or the app, so the exit flag and the token
 * snapshot, and in a restart the cancel too, are tested again afterwards. The defaults for
 * remotes, options and folders stand at the top.
 */
#include "plugins/rclone/lifecycle.hpp"

#include "context/build_settings.hpp"
#include "plugins/data_root/paths.hpp"
#include "util/log.hpp"

namespace bc::plugins::rclone {
namespace {
using Slot = std::unique_ptr<process::RcloneProcess>;
}  // namespace

bool RcloneState::default_file_sync_enabled() { return context::build_settings::file_sync; }

// Any storage setting other than "sftp" falls back to the Seafile remote.
RemoteDefinitionBuilder RcloneState::production_remote_definition() {
    if (context::build_settings::file_sync_storage == "sftp") return sftp_remote;
    return seafile_remote;
}

Result<process::ProcessOptions> RcloneState::production_process_options() {
    auto executable = BC_TRY(process::rclone_executable());
    auto local = browser::paths::app_local_data_path();
    if (!local) return fail(Failure(local.error().detail()).context("failed to resolve app local data directory"));
    // No sweeps are set here, so options_for_start adds the state's own.
    return process::ProcessOptions{std::move(executable), *local / "rclone", std::string(process::required_release())};
}

Result<std::filesystem::path> RcloneState::production_local_data_dir() {
    auto local = browser::paths::app_local_data_path();
    if (!local) return fail(Failure(local.error().detail()).context("failed to resolve app local data directory"));
    return *local;
}

bool RcloneState::wait_or_cancel(std::chrono::seconds delay, CancelSlot& cancel) {
    // The deadline is on the steady clock, so a change of the system time neither shortens nor
    // stretches the delay.
    return cancel.wait_until(std::chrono::steady_clock::now() + delay);
}

RemoteDefinition seafile_remote(const connection::RcloneConnection& connection, const std::string& access_token) {
    return {connection.backend_type, connection.remote_parameters(access_token), false};
}

RemoteDefinition sftp_remote(const connection::RcloneConnection& connection, const std::string& access_token) {
    return {"sftp", connection.sftp_parameters(access_token), true};
}

RemoteProcessSnapshot RemoteProcessSnapshot::of(const process::RcloneProcess& process) {
    // The password is cloned, so the snapshot stays usable after the daemon it names has been
    // dropped.
    return {process.password().clone(), process.rc_addr(), process.pid()};
}

bool RemoteProcessSnapshot::matches(const std::string& user_id, const process::RcloneProcess& process) const {
    // A pid or a port can be used again by a later daemon; the password is drawn anew at each
    // start and tells the two apart.
    return process.owner_user_id() == user_id && process.pid() == pid && process.rc_addr() == rc_addr &&
           process.password() == password;
}

// The state's options, with its sweeps when they bring none.
Result<process::ProcessOptions> options_for_start(RcloneState& state) {
    auto options = BC_TRY(state.process_options());
    // Starts that share one set sweep a runtime root once. A fresh set per start would delete the
    // session folder of a daemon still in use.
    if (!options.sweeps) options.sweeps = state.session_sweeps;
    return options;
}

// Takes ownership, so the process object is destroyed on return even when the stop failed. The
// pointer must not be null.
Result<void> stop_instance(Slot process) { return process::RcloneProcess::stop(std::move(process)); }

// Failures are logged, not returned, and leave the slot as it was; a caller learns the outcome by
// looking at the slot.
void start_into(const std::string& owner_user_id, RcloneState& state, Slot& slot) {
    log::info(rclone_log_target, "[rclone] starting process");
    auto options = options_for_start(state);
    auto started = options ? process::RcloneProcess::start(*options, owner_user_id)
                           : Result<Slot>(std::unexpected(std::move(options).error()));
    if (!started) {
        log::error(rclone_log_target, "[rclone] process unavailable: {}", started.error().to_string());
        return;
    }
    // Tested after the start, which can block for seconds, so that an exit begun meanwhile does
    // not find a new daemon put into the slot.
    if (state.shared->exiting.load(std::memory_order_acquire)) {
        if (auto stopped = stop_instance(std::move(*started)); !stopped) {
            log::error(rclone_log_target, "[rclone] failed to stop process during app exit: {}",
                       stopped.error().to_string());
        }
        return;
    }
    log::info(rclone_log_target, "[rclone] process ready: pid={}, version={}", (*started)->pid(),
              process::required_release());
    slot = std::move(*started);  // an old daemon still there is killed by the drop
}

// Does not look at the cancel; restart_process_if_current adds that test itself.
bool remote_configuration_is_current(const RcloneState& state, const auth::AuthState& auth,
                                     const auth::AuthAccessTokenSnapshot& snapshot, const std::string& user_id) {
    if (state.shared->exiting.load(std::memory_order_acquire)) return false;
    return auth.is_access_token_snapshot_current(snapshot, user_id);
}

bool remote_configuration_should_stop(const RcloneState& state, const auth::AuthState& auth, const std::string& user_id,
                                      const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot& cancel) {
    if (cancel.cancellation_requested()) return true;
    if (state.shared->exiting.load(std::memory_order_acquire)) return true;
    return !auth.is_access_token_snapshot_current(snapshot, user_id);
}

bool remote_process_is_current(RcloneState& state, const std::string& user_id, const RemoteProcessSnapshot& snapshot) {
    SlotGuard slot(state.shared->process);
    if (!*slot || !snapshot.matches(user_id, **slot)) return false;
    auto exited = (*slot)->try_wait();
    if (!exited) {
        auto reason = std::move(exited).error();
        // The guard is let go first because retire_remote_process takes the same lock. The slot
        // may change hands in between, which is why that function matches the snapshot again.
        slot.release();
        retire_remote_process(state, user_id, snapshot, reason);
        return false;
    }
    if (!*exited) return true;
    log::warn(rclone_log_target, "[rclone] process exited during remote configuration: {}", (*exited)->to_string());
    // try_wait has already reaped the child, so this drop kills nothing and only clears the handle
    // and the runtime folder.
    slot->reset();
    return false;
}

// Can be called twice for one daemon: the first call takes it out, the second finds no match and
// returns.
void retire_remote_process(RcloneState& state, const std::string& user_id, const RemoteProcessSnapshot& snapshot,
                           const Failure& reason) {
    Slot taken;
    {
        SlotGuard slot(state.shared->process);
        // Only the move happens under the lock; the stop below may wait several seconds for a
        // graceful exit.
        if (*slot && snapshot.matches(user_id, **slot)) taken = std::move(*slot);
    }
    if (!taken) return;
    log::warn(rclone_log_target, "[rclone] remote probe requires process retirement: {}", reason.to_string());
    if (auto stopped = stop_instance(std::move(taken)); !stopped) {
        log::error(rclone_log_target, "[rclone] failed to stop process after remote probe failure: {}",
                   stopped.error().to_string());
    }
}

// True means that a running daemon of this user is in the slot, be it the old or the new one.
// False means that the task is no longer current, or the slot belongs to another user or was
// filled meanwhile. Errors come from the options, the start, or stopping a daemon that was not
// stored.
Result<bool> restart_process_if_current(RcloneState& state, const auth::AuthState& auth,
                                        const auth::AuthAccessTokenSnapshot& snapshot, const std::string& user_id,
                                        CancelSlot& cancel) {
    const auto current = [&] {
        return !cancel.cancellation_requested() && remote_configuration_is_current(state, auth, snapshot, user_id);
    };
    if (!current()) return false;
    Slot old;
    {
        SlotGuard slot(state.shared->process);
        if (*slot) {
            if ((*slot)->owner_user_id() != user_id) return false;
            auto running = (*slot)->is_running();
            if (running && *running) return true;
            if (!running) {
                log::warn(rclone_log_target, "[rclone] failed to inspect process before restart: {}",
                          running.error().to_string());
            }
            // Reached for an exited daemon and for one that could not be inspected; both are
            // replaced.
            old = std::move(*slot);
        }
    }
    if (old) {
        if (auto stopped = stop_instance(std::move(old)); !stopped) {
            log::warn(rclone_log_target, "[rclone] failed to retire dead process before restart: {}",
                      stopped.error().to_string());
        }
    }
    // Stopping the old daemon may have taken seconds, so this spares a start that nobody wants any
    // more.
    if (!current()) return false;
    auto options = BC_TRY(options_for_start(state));
    auto started = BC_TRY(process::RcloneProcess::start(options, user_id));
    if (!current()) {
        BC_TRY(stop_instance(std::move(started)));
        return false;
    }
    {
        SlotGuard slot(state.shared->process);
        // The last test runs under the lock, so a cancel fired under that lock is either seen here
        // or comes after the daemon is stored. A slot filled by another start meanwhile is kept,
        // and the new daemon is stopped instead.
        if (current() && !*slot) {
            log::info(rclone_log_target, "[rclone] process restarted: pid={}, version={}", started->pid(),
                      process::required_release());
            *slot = std::move(started);
            return true;
        }
    }
    BC_TRY(stop_instance(std::move(started)));
    return false;
}

}  // namespace bc::plugins::rclone
