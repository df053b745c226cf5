#pragma once

// Who owns the daemon slot: starting a daemon into it, stopping one taken out
// of it, naming a daemon across waits by its snapshot, and the currency and
// stop tests of the configuration task and the sync session.
//
// Threads: blocking; any thread but the main one.

#include <cstdint>
#include <string>

#include "plugins/auth/state.hpp"
#include "plugins/rclone/state.hpp"

namespace bc::plugins::rclone {

// The identity of one daemon, taken under the `process` lock.
struct RemoteProcessSnapshot {
    Secret password;
    client::RcAddress rc_addr;
    std::uint32_t pid = 0;

    static RemoteProcessSnapshot of(const process::RcloneProcess& process);
    // Owner, pid, address, password, in this order.
    bool matches(const std::string& user_id, const process::RcloneProcess& process) const;
};

// Runs under the caller's `process` lock: starts a daemon for the owner and
// stores it, unless the exit has begun (then it is stopped at once).
void start_into(const std::string& owner_user_id, RcloneState& state, std::unique_ptr<process::RcloneProcess>& slot);
Result<void> stop_instance(std::unique_ptr<process::RcloneProcess> process);

bool remote_configuration_is_current(const RcloneState& state, const auth::AuthState& auth,
                                     const auth::AuthAccessTokenSnapshot& snapshot, const std::string& user_id);
// True when the cancel is absent or fired (the slot is emptied), the exit
// has begun, or the token snapshot is stale.
bool remote_configuration_should_stop(const RcloneState& state, const auth::AuthState& auth, const std::string& user_id,
                                      const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot& cancel);

bool remote_process_is_current(RcloneState& state, const std::string& user_id, const RemoteProcessSnapshot& snapshot);
void retire_remote_process(RcloneState& state, const std::string& user_id, const RemoteProcessSnapshot& snapshot,
                           const Failure& reason);
// Starts a daemon into an empty slot (one dead there is stopped first) while
// the task is current; a cancel fired meanwhile (a reconcile that stopped the
// daemon fires it under the `process` lock) stops the new daemon unstored.
Result<bool> restart_process_if_current(RcloneState& state, const auth::AuthState& auth,
                                        const auth::AuthAccessTokenSnapshot& snapshot, const std::string& user_id,
                                        CancelSlot& cancel);

namespace file_sync {
// The stop test of the sync session and its cycles.
inline bool session_should_stop(const RcloneState& state, const auth::AuthState& auth, const std::string& user_id,
                                const auth::AuthAccessTokenSnapshot& snapshot, CancelSlot& cancel) {
    return remote_configuration_should_stop(state, auth, user_id, snapshot, cancel);
}
}  // namespace file_sync

}  // namespace bc::plugins::rclone
