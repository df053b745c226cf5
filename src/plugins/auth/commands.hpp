#pragma once

// The front-end commands of sign-in, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   auth_init
//   auth_get_session
//   auth_start_login
//   auth_cancel_login
//   auth_refresh
//   auth_logout
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones, where the flows may
// block.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/auth/oauth.hpp"
#include "plugins/auth/state.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::auth::commands {

// What the commands take from the application above this plugin: its
// backend configuration and the store of a session change (the database
// state with the claim and sync, then the effects on other subsystems).
struct Wiring {
    // The issuer and client id of the application's backend configuration.
    AuthResult<oauth::AuthConfig> (*backend_config)();
    // Whether a session change can be stored now; a login callback that
    // arrives when it cannot is dropped.
    bool (*can_finalize)(const platform::shell::AppHandle& app);
    Result<AuthSession> (*finalize)(const platform::shell::AppHandle& app, AuthState& state,
                                    AuthSessionTransition transition);
};

dispatch::Reply handle_command(dispatch::CommandCall& call, const Wiring& wiring);

// The sign-in's public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::auth::commands
