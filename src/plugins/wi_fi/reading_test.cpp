/*
 * Checks the connection choice, the Wi-Fi snapshot and the one-time absence warning without
 * needing a real radio. Classification is tested on plain values; the other tests feed
 * read_wifi_snapshot through a temporary sysfs tree or a scripted reader. Both of those settings
 * are process-wide, so a test that changes one puts it back at its end.
 */
#include "plugins/wi_fi/reading.hpp"

#include "plugins/wi_fi/monitor.hpp"
#include "util/log_capture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace bc::plugins::wi_fi::connection_monitor {
namespace {

namespace fs = std::filesystem;
using types::network::Network;
using types::network::NetworkType;

TEST(Classify, WifiWhenActiveElseAWiredNameThatIsNotTheWifiInterface) {
    const WifiSnapshot none{};
    const WifiSnapshot idle{"wlp3s0", -1, true, false};
    const WifiSnapshot active{"wlp3s0", 2, true, true};
    struct Case {
        std::string name;
        std::set<std::string> connected;
        WifiSnapshot wifi;
        ConnectionType expected;
    };
    // The eth1 row shows why the name alone is not enough: it passes the wired prefix, yet it
    // equals the snapshot's interface and so is not Ethernet.
    const Case cases[] = {
        {"nothing", {}, none, ConnectionType::Unavailable},
        {"a kernel wired name", {"enp9s0"}, none, ConnectionType::Ethernet},
        {"an old wired name", {"eth9"}, idle, ConnectionType::Ethernet},
        {"the Wi-Fi interface itself", {"wlp3s0"}, idle, ConnectionType::Unavailable},
        {"a Wi-Fi interface named like a wire",
         {"eth1"},
         WifiSnapshot{"eth1", -1, true, false},
         ConnectionType::Unavailable},
        {"a tunnel or a bridge", {"tun0", "docker0", "e"}, none, ConnectionType::Unavailable},
        {"an active Wi-Fi beside a wire", {"enp9s0", "wlp3s0"}, active, ConnectionType::Wifi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify(c.connected, c.wifi), c.expected);
    }
}

TEST(GetWifiSignal, AnActiveRadioWithoutASignalReadingIsWifiAtTheWeakestLevelAndIsStored) {
    char pattern[] = "/tmp/bc-wifi-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and `root` is
    // taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "class/net/wlp3s0/wireless");
    std::ofstream(root / "class/net/wlp3s0/flags") << "0x1003\n";
    std::ofstream(root / "class/net/wlp3s0/operstate") << "up\n";
    testing::use_sysfs_root(root.string());
    EXPECT_EQ(read_wifi_snapshot(), (WifiSnapshot{"wlp3s0", -1, true, true}));
    auto [sender, answered] = runtime::oneshot<std::expected<Network, types::error::Error>>();
    // The callback is mutable because sending moves out of the captured sender.
    get_wifi_signal([sender = std::move(sender)](auto network) mutable { (void)std::move(sender).send(network); });
    auto got = answered.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::expected<Network, types::error::Error>(Network{NetworkType::Wifi, 0, true, true})));
    const auto state = testing::state();
    EXPECT_EQ(state.connection_type, ConnectionType::Wifi);
    // The stored status keeps the raw -1 while the answer above shows 0: network_from_status
    // raises it only when building the record.
    EXPECT_EQ(state.last_status, (NetworkStatus{0, -1, true}));
    testing::reset();
    testing::use_sysfs_root("");
    fs::remove_all(root);
}

}  // namespace
}  // namespace bc::plugins::wi_fi::connection_monitor

namespace bc::plugins::wi_fi::connection_monitor {
namespace {

TEST(ReadWifiSnapshot, AMachineWithoutWifiIsToldOnceUntilAnInterfaceShowsUp) {
    auto logger = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logger, log::Level::Trace);
    platform::os::network::WifiReading reading;
    // The lambda refers to `reading`, so each assignment below changes what the next snapshot
    // sees; it is uninstalled before `reading` goes out of scope.
    testing::use_wifi_reader([&] { return reading; });
    const std::string warning =
        "WARN brindlecourt_lib::plugins::wi_fi [read_wifi_snapshot] no WiFi interface available";
    // What an earlier test left told.
    reading = {"wlp3s0", true, false, std::nullopt};
    (void)read_wifi_snapshot();
    (void)logger->take();
    reading = {};
    // The told flag is static in read_wifi_snapshot: the first pass sets it and logs, the other
    // two find it set.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_wifi_snapshot(), WifiSnapshot{});
    EXPECT_EQ(logger->take(), std::vector<std::string>{warning});
    reading = {"wlp3s0", true, true, -65};
    EXPECT_EQ(read_wifi_snapshot(), (WifiSnapshot{"wlp3s0", 2, true, true}));
    reading = {};
    (void)read_wifi_snapshot();
    EXPECT_EQ(logger->take(), std::vector<std::string>{warning}) << "gone again";
    testing::use_wifi_reader({});
    log::testing::replace_logger(nullptr, log::Level::Off);
}

}  // namespace
}  // namespace bc::plugins::wi_fi::connection_monitor
