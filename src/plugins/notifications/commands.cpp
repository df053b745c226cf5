#include "plugins/notifications/commands.hpp"

namespace bc::plugins::notifications::commands {

// Not built yet: every command of this group answers "not available".
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    (void)call;
    return dispatch::Reply::not_available();
}

}  // namespace bc::plugins::notifications::commands
