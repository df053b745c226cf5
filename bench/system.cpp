// The system integrations' commands against the bare call of the same
// service: get_battery_status (with the monitor's watcher running, as in the
// application) against one sd-bus Get of the display device's Percentage on
// the same private bus (upowerd under umockdev; beside it the floor of the
// same questions, GetAll and OnBattery by raw sd-bus, and the read that asks
// them every time), and
// get_audio_state_command against one libpulse sink-info round trip on the
// same private pulseaudio. read_current_connection against a bare getifaddrs
// and freeifaddrs, both reported. Growth: 10,000 netlink messages through the
// network monitor (in a private network namespace) and an hour of one-second
// Wi-Fi polling on a manual clock, each reporting what memory, threads and
// descriptors did (flat is the target).
//
// get_disks over a mount table of 500 lines (fixture roots, labels and sysfs
// beside it) against reading and splitting the same text (target: at most
// 3x); a preview's publication (PNG through the 8192-byte writer, data sync,
// rename) at 1280 x 800 against libpng encoding the same pixels into memory,
// both reported.

#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <png.h>
#include <pulse/pulseaudio.h>
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/app/empty_shell.hpp"
#include "platform/os/audio/testing/pulse_bed.hpp"
#include "platform/os/power/power.hpp"
#include "platform/os/power/testing/upower_bed.hpp"
#include "platform/image/image.hpp"
#include "plugins/audio/observer.hpp"
#include "plugins/disk/common.hpp"
#include "plugins/screenshot/common.hpp"
#include "plugins/energy_source/monitor.hpp"
#include "platform/os/network/testing_netns.hpp"
#include "plugins/wi_fi/monitor.hpp"
#include "plugins/wi_fi/reading.hpp"
#include "util/log.hpp"

namespace {

namespace power_testing = bc::platform::os::power::testing;
namespace audio_testing = bc::platform::os::audio::testing;

// Ends the whole process with status 1. It serves the shared set-ups in power(), audio() and
// watched_app(), without which several benchmarks would have nothing to measure; a failure inside
// a single benchmark goes through SkipWithError instead.
[[noreturn]] void give_up(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

// The application the watchers send to; nobody listens to it.
const bc::platform::shell::AppHandle& watched_app() {
    const auto* app = bc::bench::empty_shell();
    if (!app) give_up("no application", "the shell could not be built");
    return *app;
}

// The private UPower bus and a second, plain connection to it, so that the raw calls and the
// application's own read ask the same service.
struct Power {
    std::unique_ptr<power_testing::UPowerBed> bed;
    sd_bus* raw = nullptr;
};
// Built once, on the first call, and kept for the rest of the process. Benchmarks call it before
// their timed loop, so that starting the bus, upowerd and the watcher is never part of a
// measurement.
Power& power() {
    static Power p = [] {
        Power made;
        if (auto missing = power_testing::UPowerBed::missing(); !missing.empty()) give_up("no upowerd", missing);
        auto bed = power_testing::UPowerBed::start(power_testing::laptop_devices());
        if (!bed) give_up("no test bus", bed.error().to_string());
        made.bed = std::move(*bed);
        if (auto up = made.bed->start_upowerd(); !up) give_up("no upowerd", up.error().to_string());
        if (sd_bus_new(&made.raw) < 0) give_up("sd-bus", "sd_bus_new failed");
        // The address and the bus-client flag have to be set before sd_bus_start. The flag makes
        // sd-bus say Hello to the broker, without which a message bus does not accept method
        // calls.
        sd_bus_set_address(made.raw, made.bed->address().c_str());
        sd_bus_set_bus_client(made.raw, 1);
        if (sd_bus_start(made.raw) < 0) give_up("sd-bus", "the private bus does not answer");
        // As the application runs it: the monitor's watcher keeps the reading between changes.
        if (auto failed = bc::plugins::energy_source::battery::testing::start_watching(watched_app());
            !failed.empty()) {
            // start_watching answers with the reason for a failure; an empty string means that the
            // watcher runs.
            give_up("no battery watcher", failed);
        }
        return made;
    }();
    return p;
}

void BM_GetBatteryStatus(benchmark::State& state) {
    power();
    for (auto _ : state) {
        auto source = bc::plugins::energy_source::battery::fetch_battery_status();
        benchmark::DoNotOptimize(source);
    }
}
// Wall time, because most of a round trip is spent waiting for another process, which this
// thread's CPU time would not show.
BENCHMARK(BM_GetBatteryStatus)->UseRealTime();

void BM_RawUPowerGet(benchmark::State& state) {
    auto* bus = power().raw;
    for (auto _ : state) {
        double percentage = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // One blocking round trip per iteration. The type 'd' must match the double behind the
        // last pointer, since sd-bus writes the value straight into it.
        if (sd_bus_get_property_trivial(bus, "org.freedesktop.UPower", "/org/freedesktop/UPower/devices/DisplayDevice",
                                        "org.freedesktop.UPower.Device", "Percentage", &error, 'd', &percentage) < 0) {
            state.SkipWithError("Get failed");
        }
        // Frees what a failed call may have stored in the error; after a success there is nothing
        // to free.
        sd_bus_error_free(&error);
        benchmark::DoNotOptimize(percentage);
    }
}
BENCHMARK(BM_RawUPowerGet)->UseRealTime();

// The floor of what get_battery_status asks: the display device's GetAll and
// the manager's OnBattery, both sent at once and read back as raw messages
// (no parse), on the same bus.
int raw_reply_seen(sd_bus_message*, void* userdata, sd_bus_error*) {
    // Only counts: the message is not looked at, so an error reply counts as an answer too.
    ++*static_cast<int*>(userdata);
    return 1;
}

// Sends both calls before reading either reply, then drives the bus by hand until both callbacks
// have run. False when a call could not be sent or the connection failed while waiting.
bool raw_get_all_and_on_battery(sd_bus* bus) {
    int replies = 0;
    sd_bus_slot* device = nullptr;
    sd_bus_slot* manager = nullptr;
    bool sent =
        sd_bus_call_method_async(bus, &device, "org.freedesktop.UPower",
                                 "/org/freedesktop/UPower/devices/DisplayDevice", "org.freedesktop.DBus.Properties",
                                 "GetAll", raw_reply_seen, &replies, "s", "org.freedesktop.UPower.Device") >= 0 &&
        sd_bus_call_method_async(bus, &manager, "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                 "org.freedesktop.DBus.Properties", "Get", raw_reply_seen, &replies, "ss",
                                 "org.freedesktop.UPower", "OnBattery") >= 0;
    // sd_bus_process handles at most one step at a time: a positive result means there may be more
    // to do at once, 0 means nothing is pending and the thread may sleep, and a negative one ends
    // the loop.
    while (sent && replies < 2) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) sent = false;
        if (r == 0) (void)sd_bus_wait(bus, UINT64_MAX);
    }
    // The slots hold callbacks that point at the local `replies`. Releasing them cancels a call
    // still unanswered, so no late reply can write to this stack frame after the return. A slot
    // that was never filled is null, which unref accepts.
    sd_bus_slot_unref(device);
    sd_bus_slot_unref(manager);
    return sent;
}

// The same question as BM_RawUPowerGet, in the form of a side for the comparison in turns: true
// when the value was read.
bool raw_percentage(sd_bus* bus) {
    double percentage = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const bool read =
        sd_bus_get_property_trivial(bus, "org.freedesktop.UPower", "/org/freedesktop/UPower/devices/DisplayDevice",
                                    "org.freedesktop.UPower.Device", "Percentage", &error, 'd', &percentage) >= 0;
    sd_bus_error_free(&error);
    benchmark::DoNotOptimize(percentage);
    return read;
}

// Takes a copy because nth_element reorders it. The list must not be empty. With an even count it
// gives the upper of the two middle values: for {4, 1, 3, 2} the index is 2 and the result 3.
double median_of(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The four in turns, the order rotating, so that the machine's load falls
// on each alike; each one's median. "asked" is the read without the
// watcher's kept reading (every answer asks UPower, as before it was kept).
void BM_BatteryStatusAgainstRawCallsInTurns(benchmark::State& state) {
    // Also starts the watcher that the first side relies on, before the first timed read.
    auto* bus = power().raw;
    constexpr std::size_t n = 4;
    // The order here fixes the meaning of us[0] to us[3] in the counters below: the application's
    // read, one raw Get, the two raw calls together, and the read that asks UPower. Each returns
    // false when it got no usable answer.
    const std::function<bool()> sides[n] = {[] {
                                                // Anything but a battery counts as a failure, so
                                                // that a quick answer without a reading cannot pass
                                                // for a fast one.
                                                return std::holds_alternative<bc::types::energy_source::Battery>(
                                                    bc::plugins::energy_source::battery::fetch_battery_status().value);
                                            },
                                            [bus] { return raw_percentage(bus); },
                                            [bus] { return raw_get_all_and_on_battery(bus); },
                                            [] {
                                                auto reading = bc::platform::os::power::read_battery();
                                                return reading && reading->has_value();
                                            }};
    std::vector<double> us[n];
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < n; ++k) {
            // In round 0 the order is 0, 1, 2, 3, in round 1 it is 1, 2, 3, 0, and so on. Over
            // 3,000 rounds each side goes first 750 times.
            const std::size_t side = (round + k) % n;
            const auto t0 = std::chrono::steady_clock::now();
            if (!sides[side]()) return state.SkipWithError("a read failed");
            // The end time is taken while the argument is evaluated, before push_back runs, so
            // growing the vector is not counted.
            us[side].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        ++round;
    }
    state.counters["ours_us"] = median_of(us[0]);
    state.counters["get_us"] = median_of(us[1]);
    state.counters["floor_us"] = median_of(us[2]);
    state.counters["ratio"] = median_of(us[0]) / median_of(us[1]);
    state.counters["ratio_floor"] = median_of(us[0]) / median_of(us[2]);
    state.counters["asked_us"] = median_of(us[3]);
    state.counters["ratio_asked"] = median_of(us[3]) / median_of(us[1]);
}
// A fixed number of rounds, a multiple of the four sides, gives each side 3,000 samples and an
// equal share of every position.
BENCHMARK(BM_BatteryStatusAgainstRawCallsInTurns)->UseRealTime()->Iterations(3000);

struct Audio {
    std::unique_ptr<audio_testing::PulseBed> bed;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
};
// Runs on the mainloop's thread and wakes the thread that waits in audio(); the 0 says not to wait
// until that thread has taken notice.
void on_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
// Like power(): built once on first use and kept, with a connected context that BM_RawSinkInfo
// shares.
Audio& audio() {
    static Audio a = [] {
        Audio made;
        if (auto missing = audio_testing::PulseBed::missing(); !missing.empty()) give_up("no pulseaudio", missing);
        auto bed = audio_testing::PulseBed::start();
        if (!bed) give_up("no pulseaudio", bed.error().to_string());
        made.bed = std::move(*bed);
        made.loop = pa_threaded_mainloop_new();
        made.context = pa_context_new(pa_threaded_mainloop_get_api(made.loop), "bench");
        pa_context_set_state_callback(made.context, on_state, made.loop);
        // The lock is taken before the loop's thread starts and held through the connect. The
        // state callback can then run only while the wait below has released the lock, so no
        // change of state slips by between the check and the wait.
        pa_threaded_mainloop_lock(made.loop);
        pa_threaded_mainloop_start(made.loop);
        // Without autospawn a private server that does not answer is an error, not a reason for
        // libpulse to start another daemon.
        pa_context_connect(made.context, made.bed->server().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        for (;;) {
            // The state is checked before each wait, because a wake-up only says that something
            // changed; connecting passes through several states before READY.
            const auto s = pa_context_get_state(made.context);
            if (s == PA_CONTEXT_READY) break;
            // Failed and terminated are the states that are not good; neither can become READY any
            // more, so waiting on would never end.
            if (!PA_CONTEXT_IS_GOOD(s)) give_up("libpulse", "the context failed");
            pa_threaded_mainloop_wait(made.loop);
        }
        pa_threaded_mainloop_unlock(made.loop);
        return made;
    }();
    return a;
}

void BM_GetAudioState(benchmark::State& state) {
    audio();
    for (auto _ : state) {
        auto read = bc::plugins::audio::output_volume::get_audio_state();
        if (!read) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_GetAudioState)->UseRealTime();

// The answer of one sink request. It lives on the stack of the iteration that asked, which stays
// there until `done` is set.
struct SinkRead {
    pa_threaded_mainloop* loop;
    pa_volume_t volume = 0;
    bool done = false;
};
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* read = static_cast<SinkRead*>(userdata);
    // libpulse calls this once for the sink and once more to end the list, with no info then. The
    // loudest channel stands for the sink: channels at 40,000 and 50,000 give 50,000.
    if (info != nullptr) read->volume = pa_cvolume_max(&info->volume);
    // A positive eol is the end of the list and a negative one an error. Both must wake the
    // waiting thread, or it would wait for ever; after an error the volume stays 0.
    if (eol != 0) {
        read->done = true;
        pa_threaded_mainloop_signal(read->loop, 0);
    }
}

void BM_RawSinkInfo(benchmark::State& state) {
    auto& a = audio();
    for (auto _ : state) {
        SinkRead read{a.loop};
        // Held from the request to the wait, so that the reply cannot be handled before this
        // thread is ready for its signal. The wait itself gives the lock up meanwhile.
        pa_threaded_mainloop_lock(a.loop);
        pa_operation* operation = pa_context_get_sink_info_by_name(a.context, "@DEFAULT_SINK@", on_sink, &read);
        while (!read.done) pa_threaded_mainloop_wait(a.loop);
        pa_operation_unref(operation);
        pa_threaded_mainloop_unlock(a.loop);
        benchmark::DoNotOptimize(read.volume);
    }
}
BENCHMARK(BM_RawSinkInfo)->UseRealTime();

void BM_ReadCurrentConnection(benchmark::State& state) {
    for (auto _ : state) {
        auto type = bc::plugins::wi_fi::connection_monitor::read_current_connection();
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_ReadCurrentConnection);

void BM_RawGetifaddrs(benchmark::State& state) {
    for (auto _ : state) {
        // Stays null when getifaddrs fails, and nothing is freed then.
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) freeifaddrs(list);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_RawGetifaddrs);

// What the process holds: resident memory, threads, open descriptors.
struct Held {
    long rss_kib = 0;
    long threads = 0;
    long descriptors = 0;
};
Held held() {
    Held now;
    std::ifstream statm("/proc/self/statm");
    // The first number in statm is the total size, read only to get to the second, the resident
    // pages.
    long size = 0, resident = 0;
    statm >> size >> resident;
    // Pages to KiB: with pages of 4,096 bytes the factor is 4, so 2,500 pages are 10,000 KiB.
    now.rss_kib = resident * (::sysconf(_SC_PAGESIZE) / 1024);
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++now.threads;
    // The descriptor that lists the folder is counted as well. It is there in both readings and
    // cancels out in report_growth.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++now.descriptors;
    return now;
}
// Differences between two readings; one is negative when the process holds less than before.
void report_growth(benchmark::State& state, const Held& before, const Held& after) {
    state.counters["rss_growth_kib"] = static_cast<double>(after.rss_kib - before.rss_kib);
    state.counters["thread_growth"] = static_cast<double>(after.threads - before.threads);
    state.counters["fd_growth"] = static_cast<double>(after.descriptors - before.descriptors);
}

template <class F>
bool eventually(F holds) {
    // The condition is tried before the first sleep, so one that already holds costs no wait;
    // otherwise it is tried about every millisecond, and the result is false once 60 seconds have
    // passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace wifi = bc::plugins::wi_fi::connection_monitor;
namespace netns = bc::platform::os::network::testing;

// `count` link messages: a veth end switched up and down by one `ip -batch`.
bool toggle_link(int count) {
    const std::string file = "/tmp/bc-bench-batch-" + std::to_string(::getpid());
    {
        // The inner scope closes the stream, so the whole batch is on disk before `ip` reads it.
        std::ofstream out(file);
        // Even lines switch the link up and odd ones down. An even count, such as 10,000, leaves
        // it down as it was created, so the first "up" of the next round is a change again.
        for (int i = 0; i < count; ++i) out << "link set vb0 " << (i % 2 == 0 ? "up\n" : "down\n");
    }
    const bool done = netns::ip("-batch " + file);
    std::remove(file.c_str());
    return done;
}

// Runs last: this thread moves to a private network namespace for the run
// and back afterwards.
void BM_NetlinkMessagesLeaveNothingBehind(benchmark::State& state) {
    // A handle on the namespace this thread is in now, taken before unshare, as the way back. It
    // goes through thread-self because unshare moves the calling thread only.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || ::unshare(CLONE_NEWNET) != 0) {
        if (home >= 0) ::close(home);
        state.SkipWithError("no private network namespace here");
        return;
    }
    bc::log::set_max_level(bc::log::Level::Off);
    // Idle pool threads retire quickly, so that a count of threads after the
    // burst shows what stayed, not what is about to retire.
    bc::runtime::Runtime tasks({.name = "bench-net", .idle_timeout = std::chrono::milliseconds(50)});
    // The runtime and the reader are put in place before the monitor starts, so that it uses them
    // from its first task on. All of this comes after unshare: a thread starts in the network
    // namespace of the thread that creates it.
    wifi::testing::use_runtime(&tasks);
    wifi::testing::use_wifi_reader([] { return bc::platform::os::network::WifiReading{}; });
    netns::ip("link add vb0 type veth peer name vb1");
    wifi::start_network_monitor_internal(watched_app());
    // The counts are empty until the link watcher is there; the code below dereferences them
    // without asking again.
    eventually([] { return wifi::testing::link_counts().has_value(); });
    // Makes a condition for eventually(): `wanted` more messages than at the start, or a new
    // overflow. With 12 messages at the start it holds from 10,012 on. After an overflow messages
    // are lost and the number may never be reached, so without the second test the wait would last
    // its full minute.
    const auto drained = [](std::uint64_t messages, std::uint64_t overflows, std::uint64_t wanted) {
        return [=] {
            const auto now = *wifi::testing::link_counts();
            return now.messages - messages >= wanted || now.overflows > overflows;
        };
    };
    // A first round of the same size grows what stays (the allocator's arenas).
    auto start = *wifi::testing::link_counts();
    toggle_link(10000);
    eventually(drained(start.messages, start.overflows, 10000));
    // The last message can be read while an update task is still at work; its thread and memory
    // must not be in the reading.
    eventually([] { return !wifi::testing::counts().update_task_running; });
    // Well over the pool's idle time of 50 ms, so that idle threads have gone before they are
    // counted. The reading after the burst waits just as long.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Held before = held();
    // Taken anew, because the first round has already moved the counts on.
    start = *wifi::testing::link_counts();
    const auto updates_before = wifi::testing::counts().update_tasks;
    for (auto _ : state) {
        toggle_link(10000);
        eventually(drained(start.messages, start.overflows, 10000));
        eventually([] { return !wifi::testing::counts().update_task_running; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Held after = held();
    const auto end = *wifi::testing::link_counts();
    report_growth(state, before, after);
    state.counters["messages"] = static_cast<double>(end.messages - start.messages);
    state.counters["reads_with_news"] = static_cast<double>(end.updates - start.updates);
    state.counters["overflows"] = static_cast<double>(end.overflows - start.overflows);
    state.counters["update_tasks"] = static_cast<double>(wifi::testing::counts().update_tasks - updates_before);
    // A high-water mark, not a difference, so it covers the first round as well.
    state.counters["most_update_tasks_at_once"] =
        static_cast<double>(wifi::testing::counts().most_update_tasks_at_once);
    wifi::testing::reset();
    tasks.shutdown();
    // `tasks` is a local of this function; the monitor must let go of the pointer before it is
    // destroyed.
    wifi::testing::use_runtime(nullptr);
    wifi::testing::use_wifi_reader({});
    (void)::setns(home, CLONE_NEWNET);
    ::close(home);
}
BENCHMARK(BM_NetlinkMessagesLeaveNothingBehind)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One poll: once the poller's sleep is scheduled, a second passes on the clock.
void one_poll(bc::runtime::Runtime& tasks, bc::runtime::ManualClock& clock) {
    // The second may pass only once the poller's sleep is registered. Advanced sooner, the clock
    // would be ahead already when the sleep starts, and that sleep would not end before a further
    // advance.
    eventually([&] { return tasks.scheduled_timers() == 1; });
    // Read before the clock moves: a count above this one means that the poller woke, polled and
    // went to sleep again, so the poll is complete on return.
    const auto sleeps = wifi::testing::counts().poller_sleeps;
    clock.advance(std::chrono::seconds(1));
    eventually([&] { return wifi::testing::counts().poller_sleeps > sleeps; });
}

void BM_AnHourOfPollingLeavesNothingBehind(benchmark::State& state) {
    bc::log::set_max_level(bc::log::Level::Off);
    auto clock = std::make_shared<bc::runtime::ManualClock>();
    bc::runtime::Runtime tasks({.name = "bench-poll", .clock = clock});
    wifi::testing::use_runtime(&tasks);
    // Atomic, because this thread changes it while the poller's reader may load it on another.
    std::atomic<int> rssi{-50};
    // The signal moves now and then, so some polls send.
    wifi::testing::use_wifi_reader([&] {
        return bc::platform::os::network::WifiReading{"wlp3s0", true, true, rssi.load()};
    });
    wifi::start_network_monitor_internal(watched_app());
    wifi::on_connection_type_update(wifi::ConnectionType::Wifi);
    // A minute of polls first, at a steady signal, so that what is set up once is already in the
    // first reading.
    for (int i = 0; i < 60; ++i) one_poll(tasks, *clock);
    const Held before = held();
    for (auto _ : state) {
        for (int second = 0; second < 3600; ++second) {
            // Flips at second 0, 60, 120 and so on: -75 in the first minute, -50 in the second.
            // The 60 flips of the hour end at -50 again.
            if (second % 60 == 0) rssi = rssi.load() == -50 ? -75 : -50;
            one_poll(tasks, *clock);
        }
    }
    const Held after = held();
    report_growth(state, before, after);
    // The polls of the timed hour; the 60 before it are not in the number.
    state.counters["polls"] = 3600;
    state.counters["pollers_alive"] = static_cast<double>(wifi::testing::counts().pollers_alive);
    wifi::testing::reset();
    tasks.shutdown();
    wifi::testing::use_runtime(nullptr);
    // The reader refers to the local `rssi`, so it has to be taken out before this function
    // returns.
    wifi::testing::use_wifi_reader({});
}
BENCHMARK(BM_AnHourOfPollingLeavesNothingBehind)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

namespace fs = std::filesystem;

// A mount table of 500 lines: 20 disks among the tmpfs, proc and cgroup
// entries of a desktop, each disk with its sysfs device.
struct DiskBench {
    // The root holds the fixture's files; the table is kept as text too, so that the change
    // benchmark can derive its variant from it and put it back.
    fs::path root;
    std::string table;
};
DiskBench& disk_bench() {
    static DiskBench bench = [] {
        DiskBench made;
        made.root = fs::temp_directory_path() / ("bc-bench-disks-" + std::to_string(::getpid()));
        fs::remove_all(made.root);
        fs::create_directories(made.root / "sys/dev/block");
        fs::create_directories(made.root / "sys/block");
        fs::create_directories(made.root / "dev/disk/by-label");
        for (int i = 0; i < 500; ++i) {
            // Every 25th line is a disk: i = 0, 25 up to 475, which makes sd0 to sd19. For i = 50
            // the line has mount id 150, device 8:50, the mount point /mnt/disk50 and the source
            // /dev/sd2.
            if (i % 25 == 0) {
                const std::string disk = "sd" + std::to_string(i / 25);
                const fs::path folder = made.root / "sys/devices/pci0000:00/ata1/block" / disk;
                fs::create_directories(folder);
                std::ofstream(folder / "removable") << "0\n";
                // A relative link, as in the real sysfs: from sys/dev/block two steps up is the
                // fixture's own sys, so it never leads to the machine's devices.
                fs::create_symlink("../../devices/pci0000:00/ata1/block/" + disk,
                                   made.root / "sys/dev/block" / ("8:" + std::to_string(i)));
                made.table += std::to_string(100 + i) + " 1 8:" + std::to_string(i) + " / /mnt/disk" +
                              std::to_string(i) + " rw,relatime shared:1 - ext4 /dev/" + disk + " rw\n";
            } else {
                // Device numbers with major 0 and no sysfs entry: these 480 lines have to be read
                // and left out of the disk list.
                made.table += std::to_string(100 + i) + " 1 0:" + std::to_string(40 + i) + " / /run/user/" +
                              std::to_string(i) + " rw,nosuid,nodev shared:2 - tmpfs tmpfs rw,size=1m\n";
            }
        }
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the plugin is pointed at it.
        std::ofstream(made.root / "mountinfo") << made.table;
        bc::plugins::disk::common::testing::set_roots(bc::platform::os::disks::Roots{
            (made.root / "mountinfo").string(), (made.root / "sys").string(), (made.root / "dev").string()});
        return made;
    }();
    return bench;
}

void BM_GetDisks500(benchmark::State& state) {
    disk_bench();
    for (auto _ : state) {
        auto list = bc::plugins::disk::common::get_disks_internal();
        // The 20 disks of the fixture. Without this check a list that came out empty or short
        // would count as a fast one.
        if (!list || list->disks.size() != 20) state.SkipWithError("the disk list is not the table's");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_GetDisks500);

void BM_RawReadAndSplitMountTable500(benchmark::State& state) {
    const auto path = (disk_bench().root / "mountinfo").string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        // The fields are views into `text`, not copies, so the text has to stay unchanged while
        // they are in use.
        std::vector<std::vector<std::string_view>> lines;
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto& fields = lines.emplace_back();
            // Splits at single spaces: "a b" gives "a" at 0 and "b" at 2. Two spaces in a row, or
            // one at the end, give an empty field, which is why `at` may equal the line's length.
            for (std::size_t at = 0; at <= line.size();) {
                const auto space = line.find(' ', at);
                fields.push_back(line.substr(at, space == std::string_view::npos ? line.size() - at : space - at));
                if (space == std::string_view::npos) break;
                at = space + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_RawReadAndSplitMountTable500);

// 10,000 changes of the mount table (a disk remounted elsewhere and back, the
// table replaced as a whole each time), each found by the watcher's change
// test: memory, threads and descriptors stay flat (after a first round of
// 1,000), and every change is found once.
void BM_TenThousandMountTableChangesLeaveNothingBehind(benchmark::State& state) {
    DiskBench& bench = disk_bench();
    bc::log::set_max_level(bc::log::Level::Off);
    const std::string moved = [&] {
        std::string table = bench.table;
        // With the spaces around it the match is the whole mount-point field of the first disk.
        const std::string from = " /mnt/disk0 ";
        table.replace(table.find(from), from.size(), " /mnt/moved0 ");
        return table;
    }();
    const fs::path table_path = bench.root / "mountinfo";
    const fs::path next_path = bench.root / "mountinfo.next";
    std::size_t found = 0;
    const auto change = [&](std::size_t i) {
        // Even turns write the moved table and odd ones the original, so each turn differs from
        // the one before. The 1,000 warm-up turns end on the original, and the timed ones begin
        // with the moved table: the first of them is a change too.
        std::ofstream(next_path, std::ios::trunc) << (i % 2 == 0 ? moved : bench.table);
        // The rename swaps the file in one step, so the change test reads either the old table or
        // the new one, never half of one.
        fs::rename(next_path, table_path);
        if (bc::plugins::disk::common::detect_disk_change()) ++found;
    };
    // Forgets any earlier state; the call after it takes the original table as the base for
    // comparison, and its result is dropped.
    bc::plugins::disk::common::testing::reset_last_state();
    (void)bc::plugins::disk::common::detect_disk_change();
    for (std::size_t i = 0; i < 1000; ++i) change(i);
    const Held before = held();
    // The warm-up used the same counter. From here it counts the timed changes only, so 10,000
    // means that each was found.
    found = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < 10000; ++i) change(i);
    }
    const Held after = held();
    report_growth(state, before, after);
    state.counters["changes_found"] = static_cast<double>(found);
    std::ofstream(table_path, std::ios::trunc) << bench.table;
    // A later user of the change test then starts without the state this run left.
    bc::plugins::disk::common::testing::reset_last_state();
    bc::log::set_max_level(bc::log::Level::Info);
}
BENCHMARK(BM_TenThousandMountTableChangesLeaveNothingBehind)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> preview_pixels() {
    std::vector<std::uint8_t> rgba(1280u * 800 * 4);
    // 5,120 bytes are one row (1,280 pixels of 4 bytes), so each row is the one above shifted by
    // 1: byte 1 of row 0 is 7 and byte 1 of row 1 is 8. The encoder gets neither a flat picture
    // nor random noise, and both benchmarks get the same bytes.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 7 + i / 5120) & 0xff);
    return rgba;
}

void BM_PublishPreview1280x800(benchmark::State& state) {
    const auto rgba = preview_pixels();
    const fs::path folder = fs::temp_directory_path() / ("bc-bench-shots-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path path = folder / ".screenshots" / "preview-x.png";
    for (auto _ : state) {
        // Each pass publishes to the same path, so from the second on it replaces an existing
        // file.
        auto published =
            bc::plugins::screenshot::publish_screenshot_atomically(path, "preview-x.png", "x", 1280, 800, rgba);
        if (!published) state.SkipWithError(published.error().message.c_str());
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_PublishPreview1280x800)->UseRealTime();

void BM_RawEncodePngInMemory1280x800(benchmark::State& state) {
    const auto rgba = preview_pixels();
    // One pass of libpng's writer into a buffer large enough for any result.
    png_image image{};
    // libpng refuses an image whose version is not set; the remaining fields must be zero, as the
    // initialiser left them.
    image.version = PNG_IMAGE_VERSION;
    image.width = 1280;
    image.height = 800;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(image));
    for (auto _ : state) {
        // In and out: the capacity on entry, the bytes written on return. It must be set again for
        // each pass, or the next would see only the last result's size as room.
        png_alloc_size_t size = out.size();
        // The first 0 asks for no conversion to 8 bits, the second for rows packed without
        // padding, as preview_pixels lays them out; there is no colour map.
        if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
            state.SkipWithError(image.message);
        }
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_RawEncodePngInMemory1280x800)->UseRealTime();

}  // namespace
