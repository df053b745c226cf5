#include "platform/os/network/network.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace bc::platform::os::network {
namespace {

namespace fs = std::filesystem;

class SysfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bc-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    void file(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    void wifi(const std::string& name, const std::string& flags, const std::string& operstate) {
        fs::create_directories(root / "class/net" / name / "wireless");
        file(fs::path("class/net") / name / "flags", flags + "\n");
        file(fs::path("class/net") / name / "operstate", operstate + "\n");
    }
    void rfkill(const std::string& name, const std::string& type, const std::string& soft, const std::string& hard) {
        file(fs::path("class/rfkill") / name / "type", type + "\n");
        file(fs::path("class/rfkill") / name / "soft", soft + "\n");
        file(fs::path("class/rfkill") / name / "hard", hard + "\n");
    }
    fs::path root;
};

TEST_F(SysfsTest, TheWifiInterfaceItsRadioAndItsLinkFollowTheFiles) {
    EXPECT_EQ(read_wifi(root.string()), WifiReading{});
    fs::create_directories(root / "class/net/eth0");
    wifi("wlp3s0", "0x1003", "up");
    rfkill("rfkill0", "wlan", "0", "0");
    rfkill("rfkill1", "bluetooth", "1", "0");
    EXPECT_EQ(read_wifi(root.string()), (WifiReading{"wlp3s0", true, true, std::nullopt}));

    struct Case {
        std::string name, flags, operstate, soft, hard;
        bool power_on, active;
    };
    const Case cases[] = {
        {"no link yet", "0x1003", "dormant", "0", "0", true, false},
        {"the interface down", "0x1002", "down", "0", "0", false, false},
        {"switched off", "0x1003", "up", "1", "0", false, false},
        {"the hardware switch", "0x1003", "up", "0", "1", false, false},
        {"unreadable flags", "zz", "up", "0", "0", false, false},
        {"a line of 1 MiB", std::string(1 << 20, '1'), "up", "0", "0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wifi("wlp3s0", c.flags, c.operstate);
        rfkill("rfkill0", "wlan", c.soft, c.hard);
        EXPECT_EQ(read_wifi(root.string()), (WifiReading{"wlp3s0", c.power_on, c.active, std::nullopt}));
    }
}

TEST(ConnectedInterfaces, NeverListsLoopback) {
    EXPECT_EQ(connected_interfaces().count("lo"), 0u);
}

}  // namespace
}  // namespace bc::platform::os::network
