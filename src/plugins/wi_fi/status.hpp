#pragma once

// The network status the monitor compares and sends, and its conversion to
// the front end's record. Plain values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "types/error.hpp"
#include "types/network.hpp"

namespace bc::plugins::wi_fi::connection_monitor {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::wi_fi";

enum class ConnectionType : std::int32_t { Wifi = 0, Ethernet = 1, Unavailable = 2 };

// "Wifi", "Ethernet", "Unavailable".
std::string_view debug_name(ConnectionType type);

struct NetworkStatus {
    // A ConnectionType's number; 3 (not started) and any other value convert to errors.
    std::int32_t connection = 0;
    // 0 to 3 on Wi-Fi, else -1.
    std::int32_t wifi_signal = -1;
    bool wifi_enabled = false;

    friend bool operator==(const NetworkStatus&, const NetworkStatus&) = default;
};

// "NetworkStatus { connection: 0, wifi_signal: 3, wifi_enabled: true }".
std::string debug_string(const NetworkStatus& status);

// 0: Wi-Fi with the signal raised to 0; 1: wired; 2: offline; 3: 101 "The
// monitor has not started yet"; any other: 301 "Error getting the connection
// type". `wifi_enabled` is the flag in the three records.
std::expected<types::network::Network, types::error::Error> network_from_status(const NetworkStatus& status,
                                                                                bool wifi_enabled);

// The signal bars of an RSSI in dBm: below -80 is 0, to -71 is 1, to -61 is
// 2, to -1 is 3; 0 or above (no reading) is -1.
std::int32_t signal_level_of(std::int32_t rssi);

}  // namespace bc::plugins::wi_fi::connection_monitor
