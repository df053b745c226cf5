#include "lib/dispatch/auth_commands.hpp"

#include "analytics/auth_status.hpp"
#include "lib/config/config.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/typed_event.hpp"
#include "plugins/auth/callback_page.hpp"
#include "plugins/auth/callback_server.hpp"
#include "plugins/auth/commands.hpp"
#include "plugins/auth/events.hpp"
#include "plugins/auth/finalize.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/rclone/reconcile.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/text.hpp"

namespace bc::dispatch::auth_commands {

// The effects other than the claim and sync, which the database state adds.
plugins::auth::SessionSideEffects session_side_effects(const platform::shell::AppHandle& app) {
    namespace auth = plugins::auth;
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

namespace auth = plugins::auth;
using plugins::db::state::DbState;

constexpr std::string_view auth_wiring_target = "brindlecourt_lib::plugins::auth::commands";
constexpr auto login_expiry = std::chrono::seconds(900);

Result<auth::AuthSession> auth_finalize(const platform::shell::AppHandle& app, auth::AuthState& state,
                                        const DbState& db, auth::AuthSessionTransition transition) {
    return db.finalize_auth_transition(state, session_side_effects(app), std::move(transition));
}

// The issuer and client id of the application's backend configuration.
plugins::auth::AuthResult<auth::oauth::AuthConfig> auth_backend_config() {
    auto backend = config::app_backend_config();
    if (!backend) return auth::plain(std::move(backend.error()));
    return auth::oauth::make_config(std::move(backend->auth_issuer_url), std::move(backend->auth_client_id));
}

Reply auth_session_reply(Result<auth::AuthSession> session) {
    if (!session) return Reply::message(session.error().to_string());
    return Reply::value(json::write(auth::AuthCommandOutput{std::move(*session)}));
}

void auth_emit_login(const platform::shell::AppHandle& app, const auth::AuthLoginFlowEvent& event) {
    (void)platform::shell::emit_record(app, event);  // emit failure dropped
}

void auth_emit_cancelled(const platform::shell::AppHandle& app, const auth::CancelledLogin& cancelled) {
    if (cancelled.port) auth::callback_server::cancel_later(*cancelled.port);
    auth_emit_login(app, auth::AuthLoginFlowEvent::cancelled(cancelled.login_id));
}

void auth_handle_callback(const platform::shell::AppHandle& app, const std::string& login_id,
                          const std::string& callback_url) {
    auto* state = app.try_state<auth::AuthState>();
    const auto* db = app.try_state<DbState>();
    if (state == nullptr || db == nullptr) return;
    auto failed = [&](const std::string& text) {
        log::warn(auth_wiring_target, "[auth] OAuth login callback failed: {}", util::text::log_excerpt(text, 512));
        auth_emit_login(app, {login_id, auth::AuthLoginFlowStatus::Failed, std::nullopt, text});
    };
    auto write = state->complete_login_callback(login_id, callback_url);
    if (!write) return failed(write.error().to_string());
    if (!*write) return;  // no longer the current attempt
    auto session = auth_finalize(app, *state, *db, std::move(**write));
    if (!session) return failed(session.error().to_string());
    auth_emit_login(app, {login_id, auth::AuthLoginFlowStatus::Completed, std::move(*session), std::nullopt});
}

Result<Json> auth_start_login(const platform::shell::AppHandle& app, auth::AuthState& state) {
    if (state.with_inner([](const auth::AuthInner& inner) { return inner.login.has_value(); })) {
        return fail("OAuth login is already in progress");
    }
    const std::string login_id = uuid::new_v4();
    auto config = state.config();
    if (!config) return std::unexpected(std::move(config.error().failure));
    // The listener hands the callback over once; its handling runs on a task.
    auto port = BC_TRY(auth::callback_server::start(auth::callback_page(config->issuer_url),
                                                     [app, login_id](std::string url) {
                                                         (void)runtime::spawn([app, login_id, url = std::move(url)] {
                                                             auth_handle_callback(app, login_id, url);
                                                         });
                                                     }));
    auto failed = [&](auth::AuthError error) -> Result<Json> {
        auth::callback_server::cancel(port);
        return std::unexpected(std::move(error.failure));
    };
    const std::string redirect = fmt::format("http://127.0.0.1:{}", port);
    auto generation = state.begin_login(login_id, port);
    if (!generation) return failed(std::move(generation.error()));
    auto client = auth::oauth::build_client(*config, redirect, false);
    if (!client) {
        state.clear_preparing_login(login_id, *generation);
        return failed(std::move(client.error()));
    }
    auto pending = auth::oauth::new_pending_login();
    if (!pending) {
        state.clear_preparing_login(login_id, *generation);
        return failed(std::move(pending.error()));
    }
    const std::string url = auth::oauth::authorization_url(*client, *pending, config->scopes);
    if (auto made = state.make_pending(login_id, *generation, redirect, std::move(*pending)); !made) {
        return failed(std::move(made.error()));
    }
    (void)runtime::run_after(login_expiry, [app, login_id] {
        auto* current = app.try_state<auth::AuthState>();
        if (current == nullptr) {
            log::warn(auth_wiring_target, "[auth] AuthState is not managed, pending login expiry skipped");
            return;
        }
        if (auto expired = current->expire_login(login_id)) {
            log::warn(auth_wiring_target, "[auth] pending login expired after {}s", login_expiry.count());
            auth_emit_cancelled(app, *expired);
        }
    });
    return json::write(auth::AuthStartLoginOutput{url, std::string(login_id)});
}

}  // namespace

Reply handle_command(CommandCall& call) {
    switch (call.id()) {
        case CommandId::auth_init: {
            auto& state = call.state<auth::AuthState>();
            if (auto configured = state.configure(auth_backend_config); !configured) {
                return Reply::message(configured.error().to_string());
            }
            auto transition = state.initialize();
            if (!transition) return Reply::message(transition.error().to_string());
            return auth_session_reply(
                auth_finalize(call.app(), state, call.state<DbState>(), std::move(*transition)));
        }
        case CommandId::auth_refresh: {
            auto& state = call.state<auth::AuthState>();
            auto transition = state.refresh_session();
            if (!transition) return Reply::message(transition.error().to_string());
            return auth_session_reply(
                auth_finalize(call.app(), state, call.state<DbState>(), std::move(*transition)));
        }
        case CommandId::auth_logout: {
            auto& state = call.state<auth::AuthState>();
            if (auto cancelled = state.cancel_active_login()) auth_emit_cancelled(call.app(), *cancelled);
            auto [transition, pending] = state.logout();
            auto session = auth_finalize(call.app(), state, call.state<DbState>(), std::move(transition));
            state.revoke_after_logout(std::move(pending));
            return auth_session_reply(std::move(session));
        }
        case CommandId::auth_start_login: {
            auto started = auth_start_login(call.app(), call.state<auth::AuthState>());
            if (!started) return Reply::message(started.error().to_string());
            return Reply::value(std::move(*started));
        }
        case CommandId::auth_cancel_login: {
            auto input = call.read<auth::AuthCancelLoginInput>("input");
            if (!input) return Reply::argument_error(input.error());
            auto& state = call.state<auth::AuthState>();
            if (auto cancelled = state.cancel_login((*input)->login_id)) auth_emit_cancelled(call.app(), *cancelled);
            return Reply::value(json::write(auth::AuthCommandOutput{state.session()}));
        }
        default:
            return plugins::auth::commands::handle_command(call);
    }
}

}  // namespace bc::dispatch::auth_commands
