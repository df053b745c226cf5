/*
 * Runs the hooks of a session change in a fixed order, with the claim of local data as the one
 * step that can stop it. The later hooks see either the claimed session or, after a failed claim,
 * the one that replaced it.
 */
#include "plugins/auth/finalize.hpp"

namespace bc::plugins::auth {

namespace {

template <class F, class... Args>
void finalize_call(const F& hook, const Args&... args) {
    if (hook) hook(args...);
}

}  // namespace

Result<AuthSession> finalize_session(AuthState& state, const SessionSideEffects& effects,
                                     AuthSessionTransition transition) {
    const AuthSession session = transition.session;
    finalize_call(effects.canvas_auth_changed, session.user_id);
    // Starts as a success, so a signed-out session, one without a user id or an empty claim hook
    // goes straight on.
    Result<void> claimed;
    if (session.user_id && session.status != AuthSessionStatus::Unauthenticated && effects.claim_local_data) {
        claimed = effects.claim_local_data(*session.user_id);
    }
    if (claimed) {
        finalize_call(effects.sync_session_changed, session);
        finalize_call(effects.reconcile_rclone, session);
        finalize_call(effects.report_auth_status, session);
        finalize_call(effects.emit_session_changed, session);
        return session;
    }
    const AuthSession now = state.deactivate_transition(transition.generation);
    // This hook already ran for the refused user, so it has to run again.
    finalize_call(effects.canvas_auth_changed, now.user_id);
    finalize_call(effects.sync_session_changed, now);
    finalize_call(effects.reconcile_rclone, now);
    finalize_call(effects.report_auth_status, now);
    finalize_call(effects.emit_session_changed, now);
    return std::unexpected(std::move(claimed.error()).context("failed to apply auth session side effects"));
}

}  // namespace bc::plugins::auth
