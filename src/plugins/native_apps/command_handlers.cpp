#include "plugins/native_apps/command_handlers.hpp"

namespace bc::plugins::native_apps::commands {

namespace {

// The fixed reply of the native-app stubs: an error inside a successful reply.
Json command_handlers_not_running() {
    Json errors = Json::array();
    errors.push_back(types::error::write_json(types::error::Error{-1, "is not a running parallel process"}));
    Json reply = Json::object();
    reply["status"] = "Error";
    reply["errors"] = std::move(errors);
    return reply;
}

}  // namespace

// No parallel native processes run on this platform: every native-app command
// but the application list answers the fixed error reply.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() == dispatch::CommandId::get_os_application_list) {
        return dispatch::Reply::not_available();
    }
    return dispatch::Reply::value(command_handlers_not_running());
}

}  // namespace bc::plugins::native_apps::commands
