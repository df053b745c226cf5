/*
 * Turns a reading of the Wi-Fi interface into a snapshot, and combines it with the connected
 * interfaces to name the connection in use. Wi-Fi data comes through read_wifi, which asks either
 * the system or an installed reader; both settings sit in one process-wide Source behind a mutex.
 * status_for reads the radio afresh for a type its caller has already chosen.
 */
#include "plugins/wi_fi/reading.hpp"

#include <atomic>
#include <mutex>

#include "util/log.hpp"

namespace bc::plugins::wi_fi::connection_monitor {
namespace {

namespace os_network = platform::os::network;

struct Source {
    std::mutex mutex;
    std::string sysfs_root = "/sys";
    std::function<os_network::WifiReading()> scripted;
};
// Allocated once and never deleted, so a thread still reading during process exit does not meet a
// destroyed mutex.
Source& source() {
    static auto* made = new Source();
    return *made;
}

os_network::WifiReading read_wifi() {
    std::string root;
    std::function<os_network::WifiReading()> scripted;
    {
        // Both settings are copied and the lock released before reading, so a slow read holds up
        // no other caller and a scripted reader may itself call use_wifi_reader without a
        // deadlock.
        std::lock_guard lock(source().mutex);
        root = source().sysfs_root;
        scripted = source().scripted;
    }
    return scripted ? scripted() : os_network::read_wifi(root);
}

bool wired_name(const std::string& name) { return name.starts_with("en") || name.starts_with("eth"); }

}  // namespace

WifiSnapshot read_wifi_snapshot() {
    // A machine without Wi-Fi reads this at every link change: said once
    // until an interface shows up.
    static std::atomic<bool> absence_told{false};
    const auto reading = read_wifi();
    if (!reading.interface_name) {
        if (!absence_told.exchange(true)) log::warn(log_target, "[read_wifi_snapshot] no WiFi interface available");
        return {};
    }
    absence_told = false;
    WifiSnapshot snapshot{reading.interface_name, -1, reading.power_on, reading.active};
    // A missing RSSI becomes 0, which signal_level_of maps to -1; an inactive radio keeps the -1
    // set above.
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

NetworkStatus status_for(ConnectionType type) {
    const auto snapshot = read_wifi_snapshot();
    return {static_cast<std::int32_t>(type), type == ConnectionType::Wifi ? snapshot.signal_level : -1,
            snapshot.power_on};
}

namespace testing {
void use_sysfs_root(const std::string& root) {
    std::lock_guard lock(source().mutex);
    source().sysfs_root = root.empty() ? "/sys" : root;
}
void use_wifi_reader(std::function<os_network::WifiReading()> reader) {
    std::lock_guard lock(source().mutex);
    source().scripted = std::move(reader);
}
}  // namespace testing

}  // namespace bc::plugins::wi_fi::connection_monitor
