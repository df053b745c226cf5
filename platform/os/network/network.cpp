/*
 * Reports which interfaces are connected and how the Wi-Fi radio stands. connected_interfaces()
 * filters the kernel's address list, while read_wifi() walks a sysfs tree with read_small(). Its
 * steps build on each other: an interface must be found before its power is judged, it must have
 * power before its link counts, and only an active link is asked for its signal. A file that
 * cannot be opened counts as an absent value.
 */
#include "platform/os/network/network.hpp"

#include "platform/os/network/station.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace bc::platform::os::network {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t file_bound = 4096;

// The file's first line, without white space at the end; none when unreadable.
std::optional<std::string> read_small(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(file_bound, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the bound leaves the stream in a failed state, so gcount() tells how
    // much arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.pop_back();
    return text;
}

// Without an rfkill folder the iterator starts at its end, and nothing counts as blocked.
bool any_wlan_blocked(const fs::path& rfkill) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(rfkill, ec)) {
        if (read_small(entry.path() / "type") != "wlan") continue;
        if (read_small(entry.path() / "soft") == "1" || read_small(entry.path() / "hard") == "1") return true;
    }
    return false;
}

bool interface_up(const fs::path& folder) {
    const auto flags = read_small(folder / "flags");
    if (!flags) return false;
    try {
        // The text is hexadecimal and IFF_UP is its lowest bit: 0x1003 is up, 0x1002 is down.
        // stoul() throws on text without digits and on a number too large; both count as down.
        return (std::stoul(*flags, nullptr, 16) & IFF_UP) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::set<std::string> connected_interfaces() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    constexpr unsigned wanted = IFF_UP | IFF_RUNNING;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
        // IFF_LOOPBACK is in the mask but not in `wanted`, so it must be clear while the other two
        // must be set.
        if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK | IFF_RUNNING)) != wanted) continue;
        const auto family = entry->ifa_addr->sa_family;
        // The list has an entry per address, so an interface can come up several times; the set
        // keeps its name once.
        if (family == AF_INET || family == AF_INET6) names.insert(entry->ifa_name);
    }
    freeifaddrs(list);
    return names;
}

WifiReading read_wifi(const std::string& sysfs_root) {
    WifiReading reading;
    const fs::path net = fs::path(sysfs_root) / "class" / "net";
    std::vector<std::string> candidates;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(net, ec)) {
        std::error_code exists;
        if (fs::exists(entry.path() / "wireless", exists) || fs::exists(entry.path() / "phy80211", exists)) {
            candidates.push_back(entry.path().filename().string());
        }
    }
    if (candidates.empty()) return reading;
    // Directory order is unspecified; sorting makes the choice repeatable, wlan0 before wlan1.
    std::sort(candidates.begin(), candidates.end());
    reading.interface_name = candidates.front();
    const fs::path folder = net / candidates.front();
    reading.power_on = !any_wlan_blocked(fs::path(sysfs_root) / "class" / "rfkill") && interface_up(folder);
    reading.active = reading.power_on && read_small(folder / "operstate") == "up";
    // The signal is asked of the kernel by interface name, whatever `sysfs_root` is.
    if (reading.active) reading.rssi_dbm = station_signal_dbm(candidates.front());
    return reading;
}

}  // namespace bc::platform::os::network
