#include "plugins/native_apps/command_handlers.hpp"

#include <vector>

#include "plugins/native_apps/response.hpp"
#include "types/native_app.hpp"

namespace bc::plugins::native_apps::commands {

namespace {

// The fixed reply of the window and launch commands: an error inside a
// successful reply.
response::Response not_running() {
    return response::Response{response::ResponseStatus::Error, std::nullopt,
                              std::vector<types::error::Error>{{-1, "is not a running parallel process"}}};
}

// The installed applications: Linux has none in this sense (no `.desktop`
// scan), so the list is empty, as on the platform the front end was made for.
std::vector<types::native_app::NativeApp> installed_applications() { return {}; }

}  // namespace

// No parallel native processes run on this platform: every window and launch
// command answers the fixed error reply.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() == dispatch::CommandId::get_os_application_list) {
        return dispatch::Reply::value(bc::json::write(
            response::Response{response::ResponseStatus::Ok, bc::json::write(installed_applications()), std::nullopt}));
    }
    return dispatch::Reply::value(bc::json::write(not_running()));
}

}  // namespace bc::plugins::native_apps::commands
