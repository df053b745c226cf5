#include "plugins/auth/commands.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/shell/typed_event.hpp"
#include "plugins/auth/callback_page.hpp"
#include "plugins/auth/callback_server.hpp"
#include "plugins/auth/events.hpp"
#include "plugins/auth/state.hpp"
#include "runtime/runtime.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/text.hpp"

namespace bc::plugins::auth::commands {

using dispatch::CommandCall;
using dispatch::CommandId;
using dispatch::Reply;

namespace {

constexpr std::string_view auth_wiring_target = "brindlecourt_lib::plugins::auth::commands";
constexpr auto login_expiry = std::chrono::seconds(900);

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

void auth_handle_callback(const platform::shell::AppHandle& app, const Wiring& wiring, const std::string& login_id,
                          const std::string& callback_url) {
    auto* state = app.try_state<auth::AuthState>();
    if (state == nullptr || !wiring.can_finalize(app)) return;
    auto failed = [&](const std::string& text) {
        log::warn(auth_wiring_target, "[auth] OAuth login callback failed: {}", util::text::log_excerpt(text, 512));
        auth_emit_login(app, {login_id, auth::AuthLoginFlowStatus::Failed, std::nullopt, text});
    };
    auto write = state->complete_login_callback(login_id, callback_url);
    if (!write) return failed(write.error().to_string());
    if (!*write) return;  // no longer the current attempt
    auto session = wiring.finalize(app, *state, std::move(**write));
    if (!session) return failed(session.error().to_string());
    auth_emit_login(app, {login_id, auth::AuthLoginFlowStatus::Completed, std::move(*session), std::nullopt});
}

Result<Json> auth_start_login(const platform::shell::AppHandle& app, const Wiring& wiring, auth::AuthState& state) {
    if (state.with_inner([](const auth::AuthInner& inner) { return inner.login.has_value(); })) {
        return fail("OAuth login is already in progress");
    }
    const std::string login_id = uuid::new_v4();
    auto config = state.config();
    if (!config) return std::unexpected(std::move(config.error().failure));
    // The listener hands the callback over once; its handling runs on a task.
    auto port = BC_TRY(
        auth::callback_server::start(auth::callback_page(config->issuer_url), [app, wiring, login_id](std::string url) {
            (void)runtime::spawn(
                [app, wiring, login_id, url = std::move(url)] { auth_handle_callback(app, wiring, login_id, url); });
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

Reply handle_command(CommandCall& call, const Wiring& wiring) {
    switch (call.id()) {
        case CommandId::auth_init: {
            auto& state = call.state<auth::AuthState>();
            if (auto configured = state.configure(wiring.backend_config); !configured) {
                return Reply::message(configured.error().to_string());
            }
            auto transition = state.initialize();
            if (!transition) return Reply::message(transition.error().to_string());
            return auth_session_reply(wiring.finalize(call.app(), state, std::move(*transition)));
        }
        case CommandId::auth_refresh: {
            auto& state = call.state<auth::AuthState>();
            auto transition = state.refresh_session();
            if (!transition) return Reply::message(transition.error().to_string());
            return auth_session_reply(wiring.finalize(call.app(), state, std::move(*transition)));
        }
        case CommandId::auth_logout: {
            auto& state = call.state<auth::AuthState>();
            if (auto cancelled = state.cancel_active_login()) auth_emit_cancelled(call.app(), *cancelled);
            auto [transition, pending] = state.logout();
            auto session = wiring.finalize(call.app(), state, std::move(transition));
            state.revoke_after_logout(std::move(pending));
            return auth_session_reply(std::move(session));
        }
        case CommandId::auth_start_login: {
            auto started = auth_start_login(call.app(), wiring, call.state<auth::AuthState>());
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
        case CommandId::auth_get_session:
            return Reply::value(json::write(auth::AuthCommandOutput{call.state<auth::AuthState>().session()}));
        default: return Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<AuthCancelLoginInput>(),
        json::named_entry<AuthCommandOutput>(),
        json::named_entry<AuthStartLoginOutput>(),
        json::named_entry<AuthSession>(),
        // What the sign-in's events carry.
        json::named_entry<AuthLoginFlowEvent>(),
        json::named_entry<AuthSessionChangedEvent>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::auth::commands
