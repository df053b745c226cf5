#include "plugins/wi_fi/commands.hpp"

namespace bc::plugins::wi_fi::commands {

// This platform cannot scan, switch the radio, or join and leave networks:
// those commands answer code 0 "coming soon". Reading the signal is not built
// yet.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    using dispatch::CommandId;
    switch (call.id()) {
        case CommandId::connect_wifi:
        case CommandId::disable_wifi:
        case CommandId::disconnect_wifi:
        case CommandId::enable_wifi:
        case CommandId::list_wifi:
            return dispatch::Reply::error(types::error::Error{0, "coming soon"});
        default:
            return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::wi_fi::commands
