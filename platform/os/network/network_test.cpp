/*
 * Tests the network readings against three kinds of input: a made-up sysfs tree for read_wifi(),
 * real links in a private network namespace for the monitor and connected_interfaces(), and
 * messages built with libnl for station_signal_of(). The namespace tests carry the DISABLED_
 * prefix and skip unless they run as a child; run_child() launches them by name. Such a child ends
 * with _exit(), and the parent turns the status into a pass, a skip or a failure. Updates carries
 * the callback count from the monitor's thread to the test thread.
 */
#include "platform/os/network/network.hpp"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/network/link_monitor.hpp"
#include "platform/os/network/station.hpp"
#include "platform/os/network/testing_netns.hpp"

namespace bc::platform::os::network {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own as the sysfs root and removes it afterwards. The
// helpers write the few files read_wifi() looks at.
class SysfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/bc-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    void file(const fs::path& relative, const std::string& text) {
        // The parent folders are created first, because an ofstream creates the file but not the
        // folders above it.
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    void wifi(const std::string& name, const std::string& flags, const std::string& operstate) {
        // The `wireless` entry is what makes read_wifi() take the interface for Wi-Fi; its content
        // is not read, so an empty folder will do.
        fs::create_directories(root / "class/net" / name / "wireless");
        // The values end in a newline as sysfs writes them, so each test also relies on
        // read_small() cutting it off.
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
    // The root is still empty here: without class/net there is no candidate, and the reading keeps
    // its defaults.
    EXPECT_EQ(read_wifi(root.string()), WifiReading{});
    // eth0 sorts before wlp3s0 but has no wireless entry, so it must not be chosen.
    fs::create_directories(root / "class/net/eth0");
    wifi("wlp3s0", "0x1003", "up");
    rfkill("rfkill0", "wlan", "0", "0");
    // A blocked Bluetooth switch must leave the Wi-Fi power alone. It stays in place for the cases
    // below too.
    rfkill("rfkill1", "bluetooth", "1", "0");
    EXPECT_EQ(read_wifi(root.string()), (WifiReading{"wlp3s0", true, true, std::nullopt}));

    struct Case {
        std::string name, flags, operstate, soft, hard;
        bool power_on, active;
    };
    // The flags 0x1003 have the IFF_UP bit and 0x1002 lack it. "zz" makes stoul() throw for want
    // of digits. The line of 1 MiB is cut to 4096 digits, still far too large for an unsigned
    // long, so it throws as well; both must read as down.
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
        // Every case rewrites all the files it depends on, so nothing carries over from the case
        // before.
        wifi("wlp3s0", c.flags, c.operstate);
        rfkill("rfkill0", "wlan", c.soft, c.hard);
        EXPECT_EQ(read_wifi(root.string()), (WifiReading{"wlp3s0", c.power_on, c.active, std::nullopt}));
    }
}

TEST(ConnectedInterfaces, NeverListsLoopback) { EXPECT_EQ(connected_interfaces().count("lo"), 0u); }

}  // namespace
}  // namespace bc::platform::os::network

namespace bc::platform::os::network {
namespace {

using namespace std::chrono_literals;

// Counts the monitor's updates for the test thread.
struct Updates {
    // Guards `seen`, which the monitor's thread raises and the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t seen = 0;
    void add() {
        std::lock_guard lock(mutex);
        ++seen;
        changed.notify_all();
    }
    bool wait_beyond(std::uint64_t count) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so an update that came between now() and this
        // call is not missed. After 20 seconds without one the result is false.
        return changed.wait_for(lock, 20s, [&] { return seen > count; });
    }
    // Until `holds` is true after an update (the commands of one step may
    // come in more than one read).
    template <class F>
    bool wait_until(F holds) {
        // One deadline covers all rounds; a stream of updates that never satisfies `holds` cannot
        // extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::unique_lock lock(mutex);
        for (;;) {
            // The count is taken before `holds` runs. An update that lands during the check makes
            // `seen` larger than `count`, so the wait below returns at once and the check is
            // repeated.
            const auto count = seen;
            // `holds` runs unlocked, so the monitor's thread is not held up in add() meanwhile.
            lock.unlock();
            if (holds()) return true;
            lock.lock();
            if (!changed.wait_until(lock, deadline, [&] { return seen > count; })) return false;
        }
    }
    std::uint64_t now() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// `count` link messages from the kernel: a veth end switched up and down (its
// peer stays down, so nothing else changes), through one `ip -batch`.
bool toggle_link(const std::string& name, int count) {
    // The process id keeps test processes running side by side from sharing a batch file.
    const std::string file = "/tmp/bc-netns-batch-" + std::to_string(::getpid());
    {
        // The inner block closes the stream, so the commands are on disk before `ip` opens the
        // file.
        std::ofstream out(file);
        // Even rounds switch up and odd ones down, so an even count leaves the link down: with 200
        // the last round is 199.
        for (int i = 0; i < count; ++i) out << "link set " << name << (i % 2 == 0 ? " up\n" : " down\n");
    }
    const bool done = testing::ip("-batch " + file);
    std::remove(file.c_str());
    return done;
}

// Looks through the `comm` file of each of this process's threads. A thread name holds at most 15
// characters, and "network-monitor" has exactly 15, so it is found uncut.
bool has_thread_named(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return true;
    }
    return false;
}

TEST(DISABLED_NetnsChild, InterfacesAndTheLinkMonitor) {
    if (!testing::in_netns_child()) GTEST_SKIP() << "only as the child of the test below";
    // A status of its own lets run_child() tell a machine that refuses namespaces from a failed
    // test.
    if (!testing::enter_private_netns()) ::_exit(testing::netns_refused);

    EXPECT_EQ(connected_interfaces(), std::set<std::string>{});
    ASSERT_TRUE(testing::ip("link set lo up"));
    EXPECT_EQ(connected_interfaces(), std::set<std::string>{}) << "loopback never counts";

    auto monitor = LinkMonitor::open();
    ASSERT_TRUE(monitor) << monitor.error().to_string();
    Updates updates;
    ASSERT_TRUE((*monitor)->start("network-monitor", [&] { updates.add(); }));
    // No waiting is needed, as start() names the thread before it returns.
    EXPECT_TRUE(has_thread_named("network-monitor"));
    // The refused call must also leave the first callback in place, since the steps below still
    // count through it.
    EXPECT_FALSE((*monitor)->start("network-monitor", [] {})) << "a second start";

    ASSERT_TRUE(testing::ip("link add enp9s0 type veth peer name eth9"));
    EXPECT_TRUE(updates.wait_beyond(0)) << "a new link";
    EXPECT_EQ(connected_interfaces(), std::set<std::string>{}) << "down and without an address";

    // The commands of one step and the interfaces that must be connected once they have taken
    // effect.
    struct Step {
        std::string name;
        std::vector<std::string> commands;
        std::set<std::string> connected;
    };
    // The steps build on one another. The IPv4 address from the first stays on enp9s0, but the
    // interface is listed only in the third, when both ends are up and the link has a carrier.
    // eth9 is up by then too, yet needs an address of its own, which the fourth step adds.
    const Step steps[] = {
        {"an address on a link that is down", {"addr add 192.0.2.1/24 dev enp9s0"}, {}},
        {"up without its peer has no carrier", {"link set enp9s0 up"}, {}},
        {"up with its peer", {"link set eth9 up"}, {"enp9s0"}},
        {"an IPv6 address on the peer",
         {"link set eth9 down", "-6 addr add 2001:db8::9/64 dev eth9 nodad", "link set eth9 up"},
         {"enp9s0", "eth9"}},
        {"both down", {"link set enp9s0 down", "link set eth9 down"}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Taken before the commands run, so an update that arrives while `ip` is still working
        // counts for this step.
        const auto before = updates.now();
        for (const auto& command : step.commands) {
            // An interface with IPv6 disabled refuses such an address, so IPv6 is switched on for
            // eth9 first.
            if (command.find("-6 ") == 0) std::ofstream("/proc/sys/net/ipv6/conf/eth9/disable_ipv6") << "0\n";
            ASSERT_TRUE(testing::ip(command)) << command;
        }
        EXPECT_TRUE(updates.wait_beyond(before));
        EXPECT_TRUE(updates.wait_until([&] { return connected_interfaces() == step.connected; }));
        // Repeats the comparison so that a failure prints both sets; the line above would only
        // report false.
        EXPECT_EQ(connected_interfaces(), step.connected);
    }

    // A burst: every read drains what waits, so there are never more updates
    // than messages (fewer when the reader falls behind, which a quiet machine
    // need not do), and the last message is seen.
    ASSERT_TRUE(testing::ip("link add vb0 type veth peer name vb1"));
    // The checks below use differences from these counts, which keeps the earlier steps out of the
    // burst's figures.
    const auto before = (*monitor)->counts();
    ASSERT_TRUE(toggle_link("vb0", 1000));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // An overflow ends the wait as well: once messages are lost, the count may never reach 1000.
    while ((*monitor)->counts().messages - before.messages < 1000 &&
           (*monitor)->counts().overflows == before.overflows && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const auto after = (*monitor)->counts();
    EXPECT_TRUE(after.messages - before.messages >= 1000 || after.overflows > before.overflows);
    EXPECT_GE(after.updates, before.updates + 1);
    EXPECT_LE(after.updates - before.updates, after.messages - before.messages);
    EXPECT_EQ(after.updates, updates.now());

    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(DISABLED_NetnsChild, AnOverflowedQueueIsOneUpdate) {
    if (!testing::in_netns_child()) GTEST_SKIP() << "only as the child of the test below";
    if (!testing::enter_private_netns()) ::_exit(testing::netns_refused);
    // The pair is created before the monitor opens, so its own announcements are not in the queue.
    ASSERT_TRUE(testing::ip("link add vb0 type veth peer name vb1"));
    // The smallest queue the kernel allows, filled before the first read.
    auto monitor = LinkMonitor::open({.receive_buffer = 1});
    ASSERT_TRUE(monitor) << monitor.error().to_string();
    // Nothing reads yet, so all 200 changes press into the tiny queue and most of the pressure
    // ends as an overflow.
    ASSERT_TRUE(toggle_link("vb0", 200));
    Updates updates;
    ASSERT_TRUE((*monitor)->start("network-monitor", [&] { updates.add(); }));
    EXPECT_TRUE(updates.wait_beyond(0));
    // Leaves time for a second, unwanted update to show before the counts are checked.
    std::this_thread::sleep_for(200ms);
    const auto counts = (*monitor)->counts();
    EXPECT_GE(counts.overflows, 1u);
    EXPECT_LT(counts.messages, 200u) << "messages were lost";
    // The drain that meets the overflow goes on to read the surviving messages, so both make a
    // single update.
    EXPECT_EQ(counts.updates, 1u) << "one read, one update";
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// GTEST_SKIP returns from this helper only, so a test that calls it should do nothing afterwards.
void run_child(const std::string& name) {
    if (!testing::ip_missing().empty()) GTEST_SKIP() << testing::ip_missing();
    const int status = testing::run_netns_child("DISABLED_NetnsChild." + name);
    if (status == testing::netns_refused) GTEST_SKIP() << "this machine refuses a private network namespace";
    EXPECT_EQ(status, 0) << "the child's failures are printed above";
}

TEST(LinkMonitorTest, TheKernelsLinkAndAddressChangesAreUpdatesAndInterfacesFollowThem) {
    run_child("InterfacesAndTheLinkMonitor");
}

TEST(LinkMonitorTest, AnOverflowedQueueIsOneUpdate) { run_child("AnOverflowedQueueIsOneUpdate"); }

TEST(StationSignal, UnreadableWithoutAWirelessLink) {
    // The loopback interface has an index but no station, the second name has no index, and the
    // third is longer than an interface name can be. All three must end without a value.
    EXPECT_EQ(station_signal_dbm("lo"), std::nullopt);
    EXPECT_EQ(station_signal_dbm("bc-no-such-if"), std::nullopt);
    EXPECT_EQ(station_signal_dbm(std::string(64, 'x')), std::nullopt);
}

// A NL80211_CMD_NEW_STATION message as the kernel writes it.
std::vector<std::uint8_t> station_message(std::optional<std::int8_t> signal, bool with_info = true) {
    // The message is freed on return; the caller gets a copy of its payload.
    std::unique_ptr<nl_msg, void (*)(nl_msg*)> message(nlmsg_alloc(), nlmsg_free);
    // The family number does not matter here, since it sits in the netlink header, which is not
    // part of the returned bytes.
    genlmsg_put(message.get(), 0, 0, 30, 0, 0, NL80211_CMD_NEW_STATION, 0);
    nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, 3);
    if (with_info) {
        nlattr* info = nla_nest_start(message.get(), NL80211_ATTR_STA_INFO);
        // Another attribute comes before the signal, so the parser has to find the signal by type
        // and not by position.
        nla_put_u32(message.get(), NL80211_STA_INFO_INACTIVE_TIME, 10);
        // The signed value is stored as its raw byte: -47 becomes 209.
        if (signal) nla_put_u8(message.get(), NL80211_STA_INFO_SIGNAL, static_cast<std::uint8_t>(*signal));
        nla_nest_end(message.get(), info);
    }
    nlmsghdr* header = nlmsg_hdr(message.get());
    // The payload starts at the generic netlink header, which is where station_signal_of() expects
    // its input to begin.
    const auto* data = static_cast<const std::uint8_t*>(nlmsg_data(header));
    return {data, data + nlmsg_datalen(header)};
}

TEST(StationSignal, TheSignedByteOfTheStationInformation) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> message;
        std::optional<std::int32_t> signal;
    };
    const auto weak = station_message(-81);
    // Ten bytes leave six after the 4-byte generic header, too few for the 8-byte index attribute,
    // so no station information is found. Two bytes do not even hold the header.
    const Case cases[] = {
        {"a usual link", station_message(-47), -47},
        {"a weak one", weak, -81},
        {"the strongest byte", station_message(-1), -1},
        {"no signal in the information", station_message(std::nullopt), std::nullopt},
        {"no station information", station_message(std::nullopt, false), std::nullopt},
        {"cut inside the attributes", {weak.begin(), weak.begin() + 10}, std::nullopt},
        {"shorter than its header", {weak.begin(), weak.begin() + 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(station_signal_of(c.message.data(), c.message.size()), c.signal);
    }
}

}  // namespace
}  // namespace bc::platform::os::network
