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
        return dispatch::Reply::code(json::enum_name(CrashDumpsError::Forbidden));
    }
    return dispatch::Reply::code(json::enum_name(CrashDumpsError::Unsupported));
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {json::named_entry<CrashDumpsError>()};
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::crash_dumps::commands
