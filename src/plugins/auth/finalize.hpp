#pragma once

// The ordered side effects of a session change: canvas clipboard owner, the
// claim of anonymous local data, sync re-evaluation, cloud file sync,
// analytics, then the "auth-session-changed-event". A failed claim signs
// the user out durably and runs the effects again for that session.
//
// Threads: blocks (the claim waits for the database worker); run it where
// the sign-in flows run. Hooks left empty do nothing.

#include <functional>
#include <optional>
#include <string>

#include "plugins/auth/state.hpp"

namespace bc::plugins::auth {

struct SessionSideEffects {
    std::function<void(const std::optional<std::string>& owner)> canvas_auth_changed;
    // Adopts the anonymous local data for the user; waits for the answer.
    std::function<Result<void>(const std::string& user_id)> claim_local_data;
    std::function<void(const AuthSession&)> sync_session_changed;
    std::function<void(const AuthSession&)> reconcile_rclone;
    std::function<void(const AuthSession&)> report_auth_status;
    // Sends "auth-session-changed-event"; a failure is dropped.
    std::function<void(const AuthSession&)> emit_session_changed;
};

// Consumes the transition (its guard is released at the end). Answers the
// session in force, or "failed to apply auth session side effects: {cause}".
Result<AuthSession> finalize_session(AuthState& state, const SessionSideEffects& effects,
                                     AuthSessionTransition transition);

}  // namespace bc::plugins::auth
