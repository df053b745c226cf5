#include "updater/commands.hpp"

namespace bc::updater::commands {

// Not built yet: every command of this group answers "not available".
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    (void)call;
    return dispatch::Reply::not_available();
}

}  // namespace bc::updater::commands
