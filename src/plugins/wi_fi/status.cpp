/*
 * Converts a numeric network status into the front end's record or an error, and into debug text,
 * and turns an RSSI into signal bars. The functions work from their arguments alone and keep no
 * state.
 */
#include "plugins/wi_fi/status.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bc::plugins::wi_fi::connection_monitor {

std::string_view debug_name(ConnectionType type) {
    switch (type) {
        case ConnectionType::Wifi: return "Wifi";
        case ConnectionType::Ethernet: return "Ethernet";
        case ConnectionType::Unavailable: break;
    }
    // Placed after the switch, so a number cast to no named enumerator also gets a result.
    return "Unavailable";
}

std::string debug_string(const NetworkStatus& status) {
    return fmt::format("NetworkStatus {{ connection: {}, wifi_signal: {}, wifi_enabled: {} }}", status.connection,
                       status.wifi_signal, status.wifi_enabled);
}

std::expected<types::network::Network, types::error::Error> network_from_status(const NetworkStatus& status,
                                                                                bool wifi_enabled) {
    using types::network::Network;
    using types::network::NetworkType;
    switch (status.connection) {
        // A missing signal, -1, becomes 0, while a real level such as 3 passes unchanged.
        case 0: return Network{NetworkType::Wifi, std::max(status.wifi_signal, 0), true, wifi_enabled};
        case 1: return Network{NetworkType::Ethernet, std::nullopt, true, wifi_enabled};
        case 2: return Network{std::nullopt, std::nullopt, false, wifi_enabled};
        case 3: return std::unexpected(types::error::Error{101, "The monitor has not started yet"});
        default: return std::unexpected(types::error::Error{301, "Error getting the connection type"});
    }
}

// The thresholds run from strongest to weakest, so the first match decides: -65 fails -60, passes
// -70 and gives 2.
std::int32_t signal_level_of(std::int32_t rssi) {
    if (rssi >= 0) return -1;
    if (rssi >= -60) return 3;
    if (rssi >= -70) return 2;
    if (rssi >= -80) return 1;
    return 0;
}

}  // namespace bc::plugins::wi_fi::connection_monitor
