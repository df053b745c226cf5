#include "plugins/wi_fi/reading.hpp"

#include "platform/os/network/network.hpp"
#include "util/log.hpp"

namespace bc::plugins::wi_fi::macos {
namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::wi_fi";
namespace os_network = platform::os::network;

std::mutex& root_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::string& sysfs_root() {
    static auto* root = new std::string("/sys");
    return *root;
}

bool wired_name(const std::string& name) { return name.starts_with("en") || name.starts_with("eth"); }

}  // namespace

WifiSnapshot read_wifi_snapshot() {
    std::string root;
    {
        std::lock_guard lock(root_mutex());
        root = sysfs_root();
    }
    const auto reading = os_network::read_wifi(root);
    if (!reading.interface_name) {
        log::warn(log_target, "[read_wifi_snapshot] no WiFi interface available");
        return {};
    }
    WifiSnapshot snapshot{reading.interface_name, -1, reading.power_on, reading.active};
    if (reading.active) snapshot.signal_level = signal_level_of(reading.rssi_dbm.value_or(0));
    return snapshot;
}

ConnectionType classify(const std::set<std::string>& connected, const WifiSnapshot& wifi) {
    if (wifi.wifi_active) return ConnectionType::Wifi;
    for (const auto& name : connected) {
        if (wired_name(name) && name != wifi.interface_name) return ConnectionType::Ethernet;
    }
    return ConnectionType::Unavailable;
}

ConnectionType read_current_connection() { return classify(os_network::connected_interfaces(), read_wifi_snapshot()); }

std::mutex& monitor_lock() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
MonitorState& monitor_state() {
    static auto* state = new MonitorState();
    return *state;
}

std::expected<types::network::Network, types::error::Error> get_wifi_signal() {
    const auto type = read_current_connection();
    const auto snapshot = read_wifi_snapshot();
    const NetworkStatus status{static_cast<std::int32_t>(type),
                               type == ConnectionType::Wifi ? snapshot.signal_level : -1, snapshot.power_on};
    {
        std::lock_guard lock(monitor_lock());
        monitor_state().connection_type = type;
        monitor_state().last_status = status;
    }
    return network_from_status(status, status.wifi_enabled);
}

namespace testing {
void use_sysfs_root(const std::string& root) {
    std::lock_guard lock(root_mutex());
    sysfs_root() = root.empty() ? "/sys" : root;
}
}  // namespace testing

}  // namespace bc::plugins::wi_fi::macos
