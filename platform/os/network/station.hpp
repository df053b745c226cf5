#pragma once

// The Wi-Fi link's signal from the kernel's nl80211 station information
// (libnl-genl). Safe on any thread; each call opens its own socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bc::platform::os::network {

// The signal in dBm of the station that `interface` is associated with; none
// when it cannot be read (no such interface, not wireless, no link, no
// nl80211). Every receive is bounded to 1 s.
std::optional<std::int32_t> station_signal_dbm(const std::string& interface);

// The signal of one NL80211_CMD_NEW_STATION message (its generic-netlink
// header and attributes); none without one.
std::optional<std::int32_t> station_signal_of(const void* generic_message, std::size_t length);

}  // namespace bc::platform::os::network
