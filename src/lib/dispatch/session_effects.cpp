#include "lib/dispatch/session_effects.hpp"

#include "analytics/auth_status.hpp"
#include "lib/config/config.hpp"
#include "platform/shell/typed_event.hpp"
#include "plugins/auth/events.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/rclone/reconcile.hpp"

namespace bc::dispatch::session_effects {

namespace auth = plugins::auth;

plugins::auth::SessionSideEffects session_side_effects(const platform::shell::AppHandle& app) {
    auth::SessionSideEffects effects;
    effects.canvas_auth_changed = [app](const std::optional<std::string>& owner) {
        // A new owner raises the scope's generation and drops the pending
        // cut of the previous one.
        if (auto* canvas = app.try_state<plugins::canvas_clipboard::CanvasClipboardState>()) {
            canvas->auth_changed(app, owner);
        }
    };
    effects.reconcile_rclone = [app](const auth::AuthSession& session) {
        // Nothing happens with the file-sync switch off.
        auto* rclone = app.try_state<plugins::rclone::RcloneState>();
        auto* auth_state = app.try_state<auth::AuthState>();
        if (rclone != nullptr && auth_state != nullptr) {
            plugins::rclone::reconcile_rclone_session(*rclone, *auth_state, session);
        }
    };
    effects.report_auth_status = [app](const auth::AuthSession& session) {
        // Offline still counts as signed in.
        analytics::report_auth_status(app, session.status != auth::AuthSessionStatus::Unauthenticated);
    };
    effects.emit_session_changed = [app](const auth::AuthSession& session) {
        // An emit failure is dropped: the front end asks again.
        (void)platform::shell::emit_record(app, auth::AuthSessionChangedEvent{session});
    };
    return effects;
}

namespace {

auth::AuthResult<auth::oauth::AuthConfig> session_backend_config() {
    auto backend = config::app_backend_config();
    if (!backend) return auth::plain(std::move(backend.error()));
    return auth::oauth::make_config(std::move(backend->auth_issuer_url), std::move(backend->auth_client_id));
}

bool session_can_finalize(const platform::shell::AppHandle& app) {
    return app.try_state<plugins::db::sync::state::SyncState>() != nullptr;
}

Result<auth::AuthSession> session_finalize(const platform::shell::AppHandle& app, auth::AuthState& state,
                                           auth::AuthSessionTransition transition) {
    // Server sync's state is managed with the database's, which the rows
    // that finalise declare.
    const auto* sync = app.try_state<plugins::db::sync::state::SyncState>();
    if (sync == nullptr) return fail("SyncState is not managed");
    return sync->finalize_auth_transition(state, session_side_effects(app), std::move(transition));
}

}  // namespace

const plugins::auth::commands::Wiring& auth_wiring() {
    static constexpr plugins::auth::commands::Wiring wiring{&session_backend_config, &session_can_finalize,
                                                            &session_finalize};
    return wiring;
}

}  // namespace bc::dispatch::session_effects
