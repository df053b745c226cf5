#include "plugins/files/commands.hpp"

namespace bc::plugins::files::commands {

// This platform has no icon generator and no step from a file to the
// application that opens it: those two answer code 300. The rest of the file
// operations are not built yet.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    using dispatch::CommandId;
    switch (call.id()) {
        case CommandId::get_icon_for_file:
        case CommandId::get_app_for_path:
            return dispatch::Reply::error(types::error::Error{300, "Not Supported yet"});
        default:
            return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::files::commands
