#include "plugins/window/commands.hpp"

namespace bc::plugins::window::commands {

// Window transitions need no switching off on this platform; the other window
// commands are not built yet.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() == dispatch::CommandId::disable_window_transitions) {
        return dispatch::Reply::null();
    }
    return dispatch::Reply::not_available();
}

}  // namespace bc::plugins::window::commands
