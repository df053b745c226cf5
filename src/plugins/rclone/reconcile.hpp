#pragma once

// Ties cloud file sync to the sign-in session: the daemon runs while a user
// is signed in (authenticated), for that user only, with a fresh
// configuration task after every session change.
//
// Threads: blocking, bounded by a 10-second start and a 5-second stop; runs
// in the sign-in flows' synchronous hook.

#include "plugins/auth/state.hpp"
#include "plugins/rclone/state.hpp"

namespace bc::plugins::rclone {

// With the switch off it returns at once and logs nothing. Never fails.
void reconcile_rclone_session(RcloneState& state, const auth::AuthState& auth, const auth::AuthSession& session);

// The exit's stop: sets `exiting`, cancels the configuration and stops the
// daemon taken out of the slot.
Result<void> stop_rclone(RcloneState& state);

// "rclone context retirement ID is invalid" for a text that is not a UUID;
// waits until the context's running cycle has ended.
Result<void> retire_context_file_sync(RcloneState& state, std::string_view context_id);

}  // namespace bc::plugins::rclone
