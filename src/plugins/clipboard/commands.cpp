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

}  // namespace bc::plugins::clipboard::commands
