/*
 * Chooses the reply to a Wi-Fi command: a fixed error at once for the network-changing ones and
 * the listing, an asynchronous answer from the connection monitor for the signal, and
 * not-available for other ids.
 */
#include "plugins/wi_fi/commands.hpp"

#include "plugins/wi_fi/monitor.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::wi_fi::commands {

// This platform cannot scan, switch the radio, or join and leave networks:
// those commands answer code 0 "coming soon".
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    using dispatch::CommandId;
    switch (call.id()) {
        case CommandId::connect_wifi:
        case CommandId::disable_wifi:
        case CommandId::disconnect_wifi:
        case CommandId::enable_wifi:
        case CommandId::list_wifi: return dispatch::Reply::error(types::error::Error{0, "coming soon"});
        case CommandId::get_wifi_signal: {
            connection_monitor::get_wifi_signal([resolver = std::move(call.invoke().resolver)](auto network) mutable {
                if (network) {
                    (void)std::move(resolver).resolve(bc::json::write(*network));
                } else {
                    (void)std::move(resolver).reject(bc::json::write(network.error()));
                }
            });
            // The callback now owns the resolver, so the real answer goes through it, possibly
            // after this function has returned.
            return dispatch::Reply::answered();
        }
        default: return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::wi_fi::commands
