#include "plugins/rclone/commands.hpp"

#include "plugins/rclone/reconcile.hpp"

namespace bc::plugins::rclone::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.name() == "retire_context_file_sync") {
        auto& state = call.state<RcloneState>();
        const auto& context_id = call.required<std::string>("contextId");
        if (auto retired = retire_context_file_sync(state, context_id); !retired) {
            return dispatch::Reply::message(retired.error().to_string());
        }
        return dispatch::Reply::null();
    }
    return dispatch::Reply::not_available();
}

}  // namespace bc::plugins::rclone::commands
