#pragma once

// The network as the kernel shows it, read afresh on each call (no state):
// the interfaces that carry traffic, and the Wi-Fi interface's radio and link
// from sysfs. Safe on any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace bc::platform::os::network {

// The names of the interfaces that are up and running, are not loopback and
// carry an IPv4 or IPv6 address (getifaddrs; empty when it fails).
std::set<std::string> connected_interfaces();

struct WifiReading {
    // The first interface with a `wireless` or `phy80211` entry; none without one.
    std::optional<std::string> interface_name;
    // No wlan rfkill switch blocked (soft or hard) and the interface up.
    bool power_on = false;
    // Powered and its operstate "up".
    bool active = false;
    // The station's signal in dBm; none when it cannot be read.
    std::optional<std::int32_t> rssi_dbm;

    friend bool operator==(const WifiReading&, const WifiReading&) = default;
};

// Reads under `sysfs_root` (the system's "/sys"). Every file is read up to 4 KiB.
WifiReading read_wifi(const std::string& sysfs_root = "/sys");

}  // namespace bc::platform::os::network
