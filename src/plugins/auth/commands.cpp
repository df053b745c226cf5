#include "plugins/auth/commands.hpp"

#include "plugins/auth/state.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::auth::commands {

// auth_get_session reads the state; the other five are not wired yet and
// answer "not available".
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.name() == "auth_get_session") {
        const auto& state = call.state<AuthState>("authState");
        return dispatch::Reply::value(json::write(AuthCommandOutput{state.session()}));
    }
    return dispatch::Reply::not_available();
}

}  // namespace bc::plugins::auth::commands
