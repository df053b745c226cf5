#pragma once

// Fresh readings of the network for the monitor and for get_wifi_signal.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/os/network/network.hpp"
#include "plugins/wi_fi/status.hpp"

namespace bc::plugins::wi_fi::connection_monitor {

struct WifiSnapshot {
    std::optional<std::string> interface_name;
    // 0 to 3, or -1 without a usable reading (an unreadable RSSI counts as 0 dBm).
    std::int32_t signal_level = -1;
    bool power_on = false;
    bool wifi_active = false;

    friend bool operator==(const WifiSnapshot&, const WifiSnapshot&) = default;
};

WifiSnapshot read_wifi_snapshot();

// Wi-Fi when the snapshot is active; else wired when a connected interface's
// name begins with "en" or "eth" (the kernel's wired names) and is not the
// Wi-Fi interface; else unavailable.
ConnectionType classify(const std::set<std::string>& connected, const WifiSnapshot& wifi);
ConnectionType read_current_connection();

// The status of `type` with a fresh snapshot: its bars on Wi-Fi (else -1)
// and its radio.
NetworkStatus status_for(ConnectionType type);

namespace testing {
// Reads the Wi-Fi interface under `sysfs_root` instead of "/sys"; empty goes back.
void use_sysfs_root(const std::string& sysfs_root);
// Takes each Wi-Fi reading from `reader` instead of the system (RSSI
// included); empty goes back. Called on any thread.
void use_wifi_reader(std::function<platform::os::network::WifiReading()> reader);
}  // namespace testing

}  // namespace bc::plugins::wi_fi::connection_monitor
