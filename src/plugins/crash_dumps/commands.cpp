#include "plugins/crash_dumps/commands.hpp"

namespace bc::plugins::crash_dumps::commands {

// The crash-dump switch does not exist on this platform: reading it answers
// false, setting it "unsupported". Only the main web view may ask to set it
// (it alone may raise the system's elevation prompt), so any other caller is
// "forbidden" first.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() == dispatch::CommandId::get_crash_dumps_enabled) {
        return dispatch::Reply::value(false);
    }
    if (call.webview().label() != "main") {
        return dispatch::Reply::code("forbidden");
    }
    return dispatch::Reply::code("unsupported");
}

}  // namespace bc::plugins::crash_dumps::commands
