#include "plugins/power/commands.hpp"

namespace bc::plugins::power::commands {

// Sleep, restart and shut-down are not offered on this platform; "hibernate"
// of sleep is read (and so checked) but not used.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    (void)call;
    return dispatch::Reply::error(types::error::Error{0, "coming soon"});
}

}  // namespace bc::plugins::power::commands
