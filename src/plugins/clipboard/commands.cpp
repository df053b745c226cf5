#include "plugins/clipboard/commands.hpp"

#include "plugins/clipboard/clipboard.hpp"

namespace bc::plugins::clipboard::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    switch (call.id()) {
        case dispatch::CommandId::clipboard_read: {
            auto payload = read_payload(call.state<ClipboardState>());
            if (!payload) return dispatch::Reply::error(std::move(payload).error());
            return dispatch::Reply::value(json::write(*payload));
        }
        default: return dispatch::Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<clipboard::ClipboardPayload>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::clipboard::commands
