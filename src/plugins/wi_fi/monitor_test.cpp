/*
 * Drives the network monitor through real link changes, a scripted radio and a hand-moved clock,
 * and compares the exact events and log lines it produces. The monitor is process-wide, so the
 * scenarios that start it are disabled tests which run_child launches by name, in a child process
 * with its own network namespace. The fixture supplies the application, the runtime and the radio
 * readings; its helpers wait for background work to settle before a test looks. The
 * network_callback test runs in the ordinary process, calling that function directly without
 * starting the monitor.
 */
#include "plugins/wi_fi/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/os/network/testing_netns.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/wi_fi/reading.hpp"

namespace bc::plugins::wi_fi::connection_monitor {
namespace {

namespace shell = platform::shell;
namespace netns = platform::os::network::testing;
using namespace std::chrono_literals;
using platform::os::network::WifiReading;

template <class F>
bool eventually(F holds, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

constexpr const char* offline_radio_on =
    R"({"status":"ok","data":{"networkType":null,"signal":null,"isNetworkAvailable":false,"wifiEnabled":true}})";
constexpr const char* wired_radio_on =
    R"({"status":"ok","data":{"networkType":"ethernet","signal":null,"isNetworkAvailable":true,"wifiEnabled":true}})";
constexpr const char* wired_radio_off =
    R"({"status":"ok","data":{"networkType":"ethernet","signal":null,"isNetworkAvailable":true,"wifiEnabled":false}})";
std::string on_wifi(int signal) {
    return R"({"status":"ok","data":{"networkType":"wifi","signal":)" + std::to_string(signal) +
           R"(,"isNetworkAvailable":true,"wifiEnabled":true}})";
}

// The application, a runtime on a ManualClock for the tasks and the poller's
// sleep, and a scripted Wi-Fi interface. A child test runs in a private
// network namespace of a process of its own (started by the tests at the
// end), so the kernel's monitor sees only the links the test makes.
class WifiMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        if (child && !netns::in_netns_child()) GTEST_SKIP() << "only as the child of its test below";
        // A machine that refuses the namespace is reported by exit code, which run_child turns
        // into a skip. _exit leaves without running the rest of the test program.
        if (child && !netns::enter_private_netns()) ::_exit(netns::netns_refused);
        shell::testing::run_recording(run, "NetworkChangeEvent", "network-change-event", std::string(log_target));
        testing::use_runtime(&tasks);
        // Workers take readings while the test changes the radio, hence the mutex and the returned
        // copy.
        testing::use_wifi_reader([this] {
            std::lock_guard lock(mutex);
            return radio;
        });
    }
    void TearDown() override {
        // _exit does not flush stdio, so the buffered test output is flushed first; the exit code
        // carries the result to the parent.
        if (child) {
            // The process ends here: nothing of it is torn down.
            std::fflush(nullptr);
            ::_exit(HasFailure() ? 1 : 0);
        }
        // The order matters: the runtime stops first so that no task is left to call the reader,
        // the reader goes because it captures this fixture, and the monitor lets go of `tasks`
        // before that member is destroyed.
        tasks.shutdown();
        testing::use_wifi_reader({});
        testing::reset();
        testing::use_runtime(nullptr);
        run.reset();
    }
    void set_radio(WifiReading reading) {
        std::lock_guard lock(mutex);
        radio = std::move(reading);
    }
    std::vector<std::string> events() const {
        std::vector<std::string> all;
        for (const auto& event : run->events()) all.push_back(json::dump(event));
        return all;
    }
    // Waits for the update task to have run `count` times and to be idle.
    void settle_updates(std::uint64_t count) {
        // `count` is a lower bound, since further updates may have run. Idle means that the last
        // update's status has already been compared and, if changed, sent.
        EXPECT_TRUE(eventually([&] {
            const auto now = testing::counts();
            return now.update_tasks >= count && !now.update_task_running;
        }));
    }
    // One second of the poller: once its sleep is scheduled, the clock moves
    // and the poller checks again (and sleeps again, or ends).
    void one_poll() {
        // The timer must exist before the clock moves: a sleep that began afterwards would end a
        // second later than the new time, and this round would not happen.
        ASSERT_TRUE(eventually([&] { return tasks.scheduled_timers() == 1; }));
        const auto sleeps = testing::counts().poller_sleeps;
        clock->advance(1s);
        // The sleep is counted after emit_if_changed has sent a changed status, so the event of
        // this round is already emitted when this holds. The second form covers a poller that
        // ended instead of sleeping.
        ASSERT_TRUE(eventually([&] {
            const auto now = testing::counts();
            return now.poller_sleeps > sleeps || (now.pollers_alive == 0 && tasks.scheduled_timers() == 0);
        }));
    }
    std::vector<std::string> info_lines() {
        std::vector<std::string> lines;
        for (auto& line : run->take_log()) {
            if (line.starts_with("INFO ")) lines.push_back(line);
        }
        return lines;
    }

    bool child = true;
    std::optional<shell::testing::RunningApp> run;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime tasks{runtime::RuntimeOptions{.name = "wifi-test", .clock = clock}};
    std::mutex mutex;
    WifiReading radio;
};

// Linux gives a thread's name in its comm file, cut to 15 characters; "network-monitor" has
// exactly 15, so the full name still matches. A thread that ends during the walk reads as an empty
// name and is not counted.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ++count;
    }
    return count;
}

// The two flags are the radio's power and its link to a network: here on but not joined, which the
// monitor reports as offline with Wi-Fi enabled.
const WifiReading radio_idle{"wlp3s0", true, false, std::nullopt};
WifiReading radio_linked(std::int32_t rssi) { return {"wlp3s0", true, true, rssi}; }

using WifiMonitorChild = WifiMonitor;

// Walks a veth pair through states that do and do not change the status, then floods the monitor
// with a burst. The final comparison of the whole event list is what catches an event that should
// not have been sent.
TEST_F(WifiMonitorChild, DISABLED_WiredLinksInTheNamespace) {
    set_radio(radio_idle);
    start_network_monitor_internal(run->app());
    start_network_monitor_internal(run->app());
    ASSERT_EQ(run->event_after(0, offline_radio_on), offline_radio_on) << "only lo";
    std::vector<std::string> start_lines;
    for (auto& line : run->take_log()) {
        if (line.find("[start_network_monitor_internal]") != std::string::npos) start_lines.push_back(line);
    }
    EXPECT_EQ(start_lines,
              (std::vector<std::string>{"INFO [start_network_monitor_internal] starting network monitor",
                                        "DEBUG [start_network_monitor_internal] already started, skipping"}));
    EXPECT_TRUE(eventually([] { return threads_named("network-monitor") == 1; })) << "one thread for two starts";

    struct Step {
        std::string name;
        std::vector<std::string> commands;
        std::string event;  // empty: the status does not change
    };
    // By these steps an interface counts as wired when it is up and has an address: the new pair
    // has neither, and the flush takes the address while the links stay up.
    const Step steps[] = {
        {"a new pair, down", {"link add enp9s0 type veth peer name eth9"}, ""},
        {"enp9s0 up with an address",
         {"addr add 192.0.2.1/24 dev enp9s0", "link set eth9 up", "link set enp9s0 up"},
         wired_radio_on},
        {"a second address changes nothing", {"addr add 192.0.2.2/24 dev enp9s0"}, ""},
        {"its addresses gone", {"addr flush dev enp9s0"}, offline_radio_on},
        {"eth9 with an IPv6 address", {"-6 addr add 2001:db8::9/64 dev eth9 nodad"}, wired_radio_on},
        {"both down", {"link set enp9s0 down", "link set eth9 down"}, offline_radio_on},
        {"back up", {"addr add 192.0.2.1/24 dev enp9s0", "link set eth9 up", "link set enp9s0 up"}, wired_radio_on},
    };
    std::vector<std::string> expected = {offline_radio_on};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = testing::link_counts().value_or(platform::os::network::LinkMonitor::Counts{}).updates;
        for (const auto& command : step.commands) {
            // An IPv6 address cannot be added where IPv6 is disabled on the interface; writing 0
            // enables it.
            if (command.starts_with("-6 ")) std::ofstream("/proc/sys/net/ipv6/conf/eth9/disable_ipv6") << "0\n";
            ASSERT_TRUE(netns::ip(command)) << command;
        }
        if (!step.event.empty()) {
            EXPECT_EQ(run->event_after(expected.size(), step.event), step.event);
            expected.push_back(step.event);
        } else {
            // With no event to wait for, the step waits until the kernel's update has arrived and
            // the update task is idle, which would give a wrong event time to appear.
            ASSERT_TRUE(eventually([&] { return testing::link_counts()->updates > before; }));
            settle_updates(testing::counts().update_tasks);
        }
    }

    // 1,000 messages in a burst on a link that is not wired: nothing changes.
    ASSERT_TRUE(netns::ip("link add vb0 type veth peer name vb1"));
    const std::string batch = "/tmp/bc-wifi-batch-" + std::to_string(::getpid());
    {
        std::ofstream out(batch);
        // Even numbers raise the link and odd ones lower it, so number 999 leaves it down and the
        // later command to raise it is a real change.
        for (int i = 0; i < 1000; ++i) out << "link set vb0 " << (i % 2 == 0 ? "up\n" : "down\n");
    }
    const auto before = *testing::link_counts();
    ASSERT_TRUE(netns::ip("-batch " + batch));
    std::remove(batch.c_str());
    ASSERT_TRUE(eventually([&] {
        const auto now = *testing::link_counts();
        // The kernel may drop messages when the socket's buffer fills, and the count might then
        // never reach 1000; an overflow therefore ends the wait as well.
        return now.messages - before.messages >= 1000 || now.overflows > before.overflows;
    }));
    // The radio goes off while wired: the next update sends it.
    set_radio({"wlp3s0", false, false, std::nullopt});
    ASSERT_TRUE(netns::ip("link set vb0 up"));
    EXPECT_EQ(run->event_after(expected.size(), wired_radio_off), wired_radio_off);
    expected.push_back(wired_radio_off);
    settle_updates(testing::counts().update_tasks);
    EXPECT_EQ(events(), expected);
    const auto counts = testing::counts();
    EXPECT_EQ(counts.most_update_tasks_at_once, 1u);
    EXPECT_LT(counts.update_tasks, testing::link_counts()->messages);
    EXPECT_EQ(counts.pollers_alive, 0u) << "no poller without Wi-Fi";
}

TEST_F(WifiMonitorChild, DISABLED_TheRssiTableThroughThePoller) {
    set_radio(radio_linked(-81));
    start_network_monitor_internal(run->app());
    ASSERT_EQ(run->event_after(0, on_wifi(0)), on_wifi(0));
    // The start records Wi-Fi without a poller; this update is what begins one.
    on_connection_type_update(ConnectionType::Wifi);
    settle_updates(1);
    struct Case {
        std::int32_t rssi;
        int signal;  // -1: the same status, nothing sent
    };
    std::vector<std::string> expected = {on_wifi(0)};
    // The values sit at the edges of the levels: -81 gives 0, -80 and -71 give 1, -70 and -61 give
    // 2, -60 and -1 give 3. Where the neighbour has the same level, no event may follow.
    for (const auto& c : {Case{-80, 1}, Case{-71, -1}, Case{-70, 2}, Case{-61, -1}, Case{-60, 3}, Case{-1, -1},
                          Case{0, 0}, Case{-90, 0}}) {
        SCOPED_TRACE(c.rssi);
        set_radio(radio_linked(c.rssi));
        one_poll();
        if (c.signal >= 0) {
            EXPECT_EQ(run->event_after(expected.size(), on_wifi(c.signal)), on_wifi(c.signal));
            expected.push_back(on_wifi(c.signal));
        }
    }
    // 0 dBm (no reading) and -90 both show as signal 0, but they are two
    // statuses (levels -1 and 0), so each is sent.
    EXPECT_EQ(events(), expected);
}

TEST_F(WifiMonitorChild, DISABLED_OnePollerAtATimeEndedByItsCheck) {
    set_radio(radio_linked(-50));
    start_network_monitor_internal(run->app());
    ASSERT_EQ(run->event_after(0, on_wifi(3)), on_wifi(3));
    (void)run->take_log();
    on_connection_type_update(ConnectionType::Wifi);
    settle_updates(1);
    on_connection_type_update(ConnectionType::Wifi);
    settle_updates(2);
    EXPECT_EQ(testing::counts().pollers_alive, 1u) << "a Wi-Fi update while one polls starts none";
    one_poll();
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"INFO [on_connection_type_update] starting wifi signal poller"}));

    on_connection_type_update(ConnectionType::Ethernet);
    settle_updates(3);
    one_poll();
    EXPECT_EQ(testing::counts().pollers_alive, 0u);
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"INFO [start_wifi_signal_poller] stopping poller"}));

    // Wi-Fi, wired, Wi-Fi within one period: the older poller, asleep
    // meanwhile, ends at its check and one polls on.
    on_connection_type_update(ConnectionType::Wifi);
    settle_updates(4);
    one_poll();
    on_connection_type_update(ConnectionType::Ethernet);
    settle_updates(5);
    // This poller has generation 3 and the sleeping one generation 2: the first update of the test
    // made 1, the second found a poller running, and the one after Ethernet made 2.
    on_connection_type_update(ConnectionType::Wifi);
    settle_updates(6);
    EXPECT_EQ(testing::counts().pollers_alive, 2u);
    ASSERT_TRUE(eventually([&] { return tasks.scheduled_timers() == 2; }));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return testing::counts().pollers_alive == 1 && tasks.scheduled_timers() == 1; }));
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"INFO [on_connection_type_update] starting wifi signal poller",
                                                      "INFO [on_connection_type_update] starting wifi signal poller",
                                                      "INFO [start_wifi_signal_poller] stopping poller"}));
    set_radio(radio_linked(-75));
    one_poll();
    EXPECT_EQ(run->event_after(0, on_wifi(1)), on_wifi(1)) << "the poller that is left still reads";
    // Six events: the start, four changes of type and the drop from -50 to -75. The polls that
    // read -50 again add none.
    EXPECT_EQ(events(), (std::vector<std::string>{on_wifi(3), wired_radio_on, on_wifi(3), wired_radio_on, on_wifi(3),
                                                  on_wifi(1)}));
}

TEST_F(WifiMonitorChild, DISABLED_GetWifiSignalSetsTheBaseline) {
    set_radio(radio_idle);
    start_network_monitor_internal(run->app());
    ASSERT_EQ(run->event_after(0, offline_radio_on), offline_radio_on);
    // -65 is level 2. The answer records it without sending, so on_wifi(2) never appears among the
    // events, and the next one is level 3, from -55.
    set_radio(radio_linked(-65));
    auto [sender, answered] = runtime::oneshot<std::expected<types::network::Network, types::error::Error>>();
    get_wifi_signal([sender = std::move(sender)](auto network) mutable { (void)std::move(sender).send(network); });
    auto got = answered.wait_for(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (types::network::Network{types::network::NetworkType::Wifi, 2, true, true}));
    // The same status from the monitor afterwards sends nothing; a new one does.
    on_connection_type_update(ConnectionType::Wifi);
    settle_updates(1);
    set_radio(radio_linked(-55));
    one_poll();
    EXPECT_EQ(run->event_after(1, on_wifi(3)), on_wifi(3));
    EXPECT_EQ(events(), (std::vector<std::string>{offline_radio_on, on_wifi(3)}));
}

// Commands, updates and the poller at once on eight threads (a TSan build
// checks the locking): every task still ends and the state stays whole.
TEST_F(WifiMonitorChild, DISABLED_GetWifiSignalRacingTheUpdatesAndThePoller) {
    set_radio(radio_linked(-50));
    start_network_monitor_internal(run->app());
    ASSERT_EQ(run->event_after(0, on_wifi(3)), on_wifi(3));
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Eight threads share four roles, two threads each: questions, alternating
                // updates, radio levels from -40 down to -89, and the clock.
                switch (t % 4) {
                    case 0: get_wifi_signal([&](auto) { answers.fetch_add(1); }); break;
                    case 1:
                        on_connection_type_update(i % 2 == 0 ? ConnectionType::Wifi : ConnectionType::Ethernet);
                        break;
                    case 2: set_radio(radio_linked(-40 - (i % 50))); break;
                    default: clock->advance(1s); break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Two threads with 200 questions give 400 answers. Waiting for them first matters, since
    // get_wifi_signal also writes connection_type and a late one could replace the Ethernet set
    // next.
    EXPECT_TRUE(eventually([&] { return answers.load() == 400; }));
    on_connection_type_update(ConnectionType::Ethernet);
    EXPECT_TRUE(eventually([&] { return !testing::counts().update_task_running; }));
    // Every poller ends at its next check once the type is wired.
    for (int i = 0; i < 3 && testing::counts().pollers_alive > 0; ++i) {
        clock->advance(1s);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(eventually([&] {
        // Repeated because a poller may set its timer after the clock last moved, and then needs
        // another second to wake.
        clock->advance(1s);
        return testing::counts().pollers_alive == 0;
    }));
    const auto state = testing::state();
    EXPECT_EQ(state.connection_type, ConnectionType::Ethernet);
    EXPECT_FALSE(state.poller_running);
    EXPECT_EQ(testing::counts().most_update_tasks_at_once, 1u);
}

void run_child(const std::string& name) {
    if (!netns::ip_missing().empty()) GTEST_SKIP() << netns::ip_missing();
    // The suite name comes from the WifiMonitorChild alias; `name` must match the disabled test
    // without its prefix.
    const int status = netns::run_netns_child("WifiMonitorChild.DISABLED_" + name);
    if (status == netns::netns_refused) GTEST_SKIP() << "this machine refuses a private network namespace";
    EXPECT_EQ(status, 0) << "the child's failures are printed above";
}

TEST(WifiMonitorTest, WiredLinksInAPrivateNamespaceSendEachChangedStatusOnce) { run_child("WiredLinksInTheNamespace"); }
TEST(WifiMonitorTest, TheRssiTableReachesTheFrontEndThroughThePoller) { run_child("TheRssiTableThroughThePoller"); }
TEST(WifiMonitorTest, OnePollerAtATimeEndedByItsCheck) { run_child("OnePollerAtATimeEndedByItsCheck"); }
TEST(WifiMonitorTest, GetWifiSignalSetsTheBaselineOfTheEvents) { run_child("GetWifiSignalSetsTheBaseline"); }
TEST(WifiMonitorTest, GetWifiSignalRacingTheUpdatesAndThePoller) {
    run_child("GetWifiSignalRacingTheUpdatesAndThePoller");
}

class NetworkCallback : public WifiMonitor {
protected:
    // Set before SetUp runs, so this fixture neither skips nor enters a namespace, and TearDown
    // takes it apart in full.
    NetworkCallback() { child = false; }
};

TEST_F(NetworkCallback, StatusesThreeAndSevenAreSentInTheErrFormAndAMissingHandleIsLogged) {
    network_callback(run->app().downgrade(), {3, -1, false});
    network_callback(run->app().downgrade(), {7, -1, false});
    const std::vector<std::string> expected = {
        R"({"status":"err","data":{"code":101,"message":"The monitor has not started yet"}})",
        R"({"status":"err","data":{"code":301,"message":"Error getting the connection type"}})"};
    ASSERT_EQ(run->event_after(1, expected[1]), expected[1]);
    EXPECT_EQ(events(), expected);
    (void)run->take_log();
    // An empty handle locks to nothing. The debug line comes first, as it is written before the
    // handle is tried, and no event follows.
    network_callback(shell::WeakAppHandle{}, {0, 3, true});
    EXPECT_EQ(
        run->take_log(),
        (std::vector<std::string>{
            "DEBUG [network_callback] emitting event: NetworkStatus { connection: 0, wifi_signal: 3, wifi_enabled: true }",
            "ERROR [network_callback] App handle is not initialized"}));
    EXPECT_EQ(events(), expected);
}

}  // namespace
}  // namespace bc::plugins::wi_fi::connection_monitor
