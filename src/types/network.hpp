#pragma once

// What the front end sees of the network: the connection kind, the Wi-Fi
// signal (0 to 3), whether it is online and whether the radio is on, and the
// event that carries it in the result envelope. Plain values. Every key is
// always written, null when absent.

#include <cstdint>
#include <optional>
#include <string>

#include "types/json_result.hpp"
#include "util/json_record.hpp"

namespace bc::types::network {

enum class NetworkType { Wifi, Ethernet };

constexpr auto json_enum(bc::json::Tag<NetworkType>) {
    return bc::json::enumeration<NetworkType>("NetworkType",
                                              {{NetworkType::Wifi, "wifi"}, {NetworkType::Ethernet, "ethernet"}});
}

struct Network {
    std::optional<NetworkType> network_type;
    std::optional<std::int32_t> signal;
    bool is_network_available = false;
    std::optional<bool> wifi_enabled;

    friend bool operator==(const Network&, const Network&) = default;
};

constexpr auto json_record(bc::json::Tag<Network>) {
    using namespace bc::json;
    return record<Network>("Network", Unknown::Ignore, field("networkType", &Network::network_type),
                           field("signal", &Network::signal),
                           field("isNetworkAvailable", &Network::is_network_available),
                           field("wifiEnabled", &Network::wifi_enabled));
}

struct ScannedWifiNetwork {
    std::string name;
    bool password = false;
    std::int32_t signal = 0;

    friend bool operator==(const ScannedWifiNetwork&, const ScannedWifiNetwork&) = default;
};

constexpr auto json_record(bc::json::Tag<ScannedWifiNetwork>) {
    using namespace bc::json;
    return record<ScannedWifiNetwork>("ScannedWifiNetwork", Unknown::Ignore, field("name", &ScannedWifiNetwork::name),
                                      field("password", &ScannedWifiNetwork::password),
                                      field("signal", &ScannedWifiNetwork::signal));
}

struct WifiStatusResult {
    bool enabled = false;
};

constexpr auto json_record(bc::json::Tag<WifiStatusResult>) {
    using namespace bc::json;
    return record<WifiStatusResult>("WifiStatusResult", Unknown::Ignore, field("enabled", &WifiStatusResult::enabled));
}

struct WifiConnectionResult {
    std::string ssid;
};

constexpr auto json_record(bc::json::Tag<WifiConnectionResult>) {
    using namespace bc::json;
    return record<WifiConnectionResult>("WifiConnectionResult", Unknown::Ignore,
                                        field("ssid", &WifiConnectionResult::ssid));
}

// {"status":"ok","data":<Network>} or the "err" form with the error.
using NetworkChangeEvent = json_result::JsonResult<Network>;

}  // namespace bc::types::network
