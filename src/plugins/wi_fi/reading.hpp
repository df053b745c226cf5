#pragma once

// Fresh readings of the network for the monitor and for get_wifi_signal, and
// the state they share.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "plugins/wi_fi/status.hpp"

namespace bc::plugins::wi_fi::macos {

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

// What the monitor and get_wifi_signal last determined.
struct MonitorState {
    ConnectionType connection_type = ConnectionType::Unavailable;
    std::optional<NetworkStatus> last_status;
    bool started = false;
    bool poller_running = false;
};
// The process-wide state and its lock.
std::mutex& monitor_lock();
MonitorState& monitor_state();

// The body of get_wifi_signal: a fresh reading, stored as the last status and
// converted; no event.
std::expected<types::network::Network, types::error::Error> get_wifi_signal();

namespace testing {
// Reads the Wi-Fi interface under `sysfs_root` instead of "/sys"; empty goes back.
void use_sysfs_root(const std::string& sysfs_root);
}  // namespace testing

}  // namespace bc::plugins::wi_fi::macos
