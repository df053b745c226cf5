// 10,000 notifications for everyone, each with its own 2 KB PNG avatar,
// published through the centre and shown through the D-Bus backend against
// our own server on a private bus: how many avatar files the cache keeps,
// how many toasts the backend tracks, how much resident memory the run grows
// by once the caps are reached, and how many threads it takes. Paced (every
// toast shown) and as one burst (the oldest waiting toasts dropped).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bindings/events.hpp"
#include "platform/os/notifications/dbus/dbus_backend.hpp"
#include "platform/os/notifications/testing/bus/notification_server.hpp"
#include "platform/os/notifications/testing/bus/private_bus.hpp"
#include "platform/shell/app.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/image_cache.hpp"
#include "plugins/notifications/services.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "runtime/runtime.hpp"
#include "util/base64.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace nt = bc::platform::os::notifications;
namespace notifications = bc::plugins::notifications;

constexpr int publications = 10000;
constexpr int settled_at = 2048;
constexpr int sample_every = 50;
constexpr std::size_t avatar_bytes = 2048;
// The store whose prune is the run's last (prunes come on stores 1, 33, 65, ...).
constexpr int last_prune_at = (publications - 1) / 32 * 32 + 1;
// Paced: a publication waits while this many shows wait for the toast
// thread, so every toast goes through; a burst publishes as fast as the
// centre returns and the toast thread drops the oldest it cannot keep up with.
constexpr std::size_t paced_waiting = 64;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A PNG signature and then bytes that differ for each index, 2 KB in all:
// the cache judges the type by the signature and names the file by content.
std::string avatar_icon(int index) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    const std::string mark = fmt::format("avatar-{:08}", index);
    while (bytes.size() < avatar_bytes) bytes += mark;
    bytes.resize(avatar_bytes);
    return "data:image/png;base64," + bc::util::base64::encode(bytes);
}

std::size_t images_in(const fs::path& folder) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".png") ++count;
    }
    return count;
}

// Threads of the process now (/proc/self/status).
std::size_t threads_now() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    std::size_t threads = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Threads: %zu", &threads) == 1) break;
    }
    std::fclose(status);
    return threads;
}

// Anonymous resident memory in KiB (/proc/self/smaps_rollup): the heaps and
// stacks, without the mapped program.
double anonymous_kib() {
    std::FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r");
    if (rollup == nullptr) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, rollup) != nullptr) {
        if (std::sscanf(line, "Anonymous: %lf kB", &kib) == 1) break;
    }
    std::fclose(rollup);
    return kib;
}

template <class F>
bool wait_until(F&& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The toast jobs ended, no prune runs and the backend's queue is empty.
bool settle(const bc::platform::shell::AppHandle& app, const nt::DbusBackend& backend) {
    const auto& images = notifications::services_of(app).images;
    return wait_until(
        [&] {
            const auto stats = backend.stats();
            return notifications::system_toast::testing::shows_in_jobs(app) == 0 && !images.prune_running() &&
                   stats.queued_shows == 0 && stats.notify_in_flight == 0;
        },
        60s);
}

// The server in a child of its own, as the desktop's is: what it records of
// every call is not our memory. Forked before any thread of ours starts.
struct ServerProcess {
    pid_t pid = -1;
    int answers = -1;  // the child's count of answered Notify calls, at the end
    int stop = -1;     // closed to end the child
};

ServerProcess start_server(const std::string& address) {
    int to_parent[2];
    int to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) fail("no pipe");
    const pid_t pid = ::fork();
    if (pid < 0) fail("no fork");
    if (pid == 0) {
        ::close(to_parent[0]);
        ::close(to_child[1]);
        auto server = nt::testing::NotificationServer::start(address, {"body", "body-markup"});
        if (!server) {
            std::fprintf(stderr, "no test server: %s\n", server.error().to_string().c_str());
            ::_exit(1);
        }
        const char ready = 'r';
        if (::write(to_parent[1], &ready, 1) != 1) ::_exit(1);
        char byte = 0;
        while (::read(to_child[0], &byte, 1) > 0) {}
        const std::uint64_t answered = (*server)->answered_notifies();
        if (::write(to_parent[1], &answered, sizeof answered) != sizeof answered) ::_exit(1);
        server->reset();
        ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    char ready = 0;
    if (::read(to_parent[0], &ready, 1) != 1) fail("the test server did not start");
    return {pid, to_parent[0], to_child[1]};
}

std::uint64_t stop_server(ServerProcess& server) {
    ::close(server.stop);
    std::uint64_t answered = 0;
    if (::read(server.answers, &answered, sizeof answered) != sizeof answered) answered = 0;
    ::close(server.answers);
    ::waitpid(server.pid, nullptr, 0);
    return answered;
}

void BM_TenThousandAvatarNotifications(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    char pattern[] = "/tmp/bench-notifications-memory-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary folder");
    const fs::path data_home = pattern;
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);

    auto bus = nt::testing::PrivateBus::start();
    if (!bus) fail("no test bus: " + bus.error().to_string());
    ServerProcess server = start_server((*bus)->address());
    nt::DbusOptions options;
    options.address = (*bus)->address();
    options.app_name = "Brindlecourt";
    options.desktop_entry = "com.brindlecourt.desktop.core";
    auto started = nt::DbusBackend::start(options);
    if (!started) fail("no backend: " + started.error().to_string());
    std::shared_ptr<nt::DbusBackend> backend = std::move(*started);
    if (!wait_until([&] { return backend->available() && backend->stats().server_ready; }, 10s)) {
        fail("the backend did not find the server");
    }
    nt::install(backend);

    bc::plugins::db::active_context::testing::reset();
    bc::platform::shell::Builder builder;
    auto built = builder.build({});
    if (!built) fail("no application: " + built.error().to_string());
    std::optional<bc::platform::shell::App> app(std::move(*built));
    auto registry = bc::bindings::build_event_registry();
    if (!registry) fail("no event registry");
    for (const auto& entry : registry->entries()) {
        if (!app->handle().event_registry().insert(entry.type_name, entry.event_name)) fail("event registry insert");
    }
    (void)bc::plugins::db::active_context::replace(bc::plugins::db::active_context::None{});

    const auto folder = notifications::image_cache::path_for(app->handle(), {"avatars", "x", "png"});
    if (!folder) fail("no avatar folder");
    const fs::path avatars = folder->parent_path();

    std::size_t highest = 0;
    // Shows waiting in their jobs, each holding its envelope and icon.
    std::size_t jobs_highest = 0;
    double resident_at_settled = 0;
    double resident_at_end = 0;
    double anonymous_at_settled = 0;
    double anonymous_at_end = 0;
    std::size_t threads_highest = 0;
    std::size_t after_last_prune = 0;
    std::size_t at_end = 0;
    std::size_t tracked = 0;
    const std::uint64_t dropped_before = notifications::system_toast::testing::dropped_shows(app->handle());
    for (auto _ : state) {
        for (int i = 0; i < publications; ++i) {
            while (paced && notifications::system_toast::testing::shows_in_jobs(app->handle()) >= paced_waiting) {
                std::this_thread::sleep_for(20us);
            }
            notifications::envelope::NotificationEnvelope envelope;
            envelope.id = fmt::format("avatar:{}", i);
            envelope.kind = notifications::envelope::NotificationKind::Messenger;
            envelope.audience = notifications::envelope::Audience::everyone();
            envelope.content.source = {"messenger", "Messenger"};
            envelope.content.title = fmt::format("Sender {}", i);
            envelope.content.body = "A message with an avatar";
            envelope.content.icon = avatar_icon(i);
            envelope.origin = notifications::envelope::Origin::App;
            notifications::center::publish(app->handle(), std::move(envelope));
            if ((i + 1) % sample_every == 0) {
                highest = std::max(highest, images_in(avatars));
                jobs_highest =
                    std::max(jobs_highest, notifications::system_toast::testing::shows_in_jobs(app->handle()));
                threads_highest = std::max(threads_highest, threads_now());
            }
            if (i + 1 == settled_at) {
                if (!settle(app->handle(), *backend)) state.SkipWithError("the toasts did not settle");
                highest = std::max(highest, images_in(avatars));
                resident_at_settled = bc::bench::resident_kib();
                anonymous_at_settled = anonymous_kib();
            }
            if (paced && i + 1 == last_prune_at) {
                if (!settle(app->handle(), *backend)) state.SkipWithError("the toasts did not settle");
                after_last_prune = images_in(avatars);
                highest = std::max(highest, after_last_prune);
            }
        }
        if (!settle(app->handle(), *backend)) state.SkipWithError("the toasts did not settle");
        at_end = images_in(avatars);
        highest = std::max(highest, at_end);
        tracked = backend->stats().tracked;
        resident_at_end = bc::bench::resident_kib();
        anonymous_at_end = anonymous_kib();
    }
    state.counters["images_highest"] = static_cast<double>(highest);
    // Paced only: a burst's drops leave the last prune's store unknown.
    if (paced) state.counters["images_after_last_prune"] = static_cast<double>(after_last_prune);
    state.counters["images_at_end"] = static_cast<double>(at_end);
    state.counters["show_jobs_highest"] = static_cast<double>(jobs_highest);
    state.counters["tracked_toasts"] = static_cast<double>(tracked);
    state.counters["resident_growth_kib"] = resident_at_end - resident_at_settled;
    state.counters["anonymous_growth_kib"] = anonymous_at_end - anonymous_at_settled;
    state.counters["threads_highest"] = static_cast<double>(threads_highest);
    state.counters["blocking_threads_peak"] =
        static_cast<double>(bc::runtime::Runtime::global().blocking_stats().peak_threads);
    state.counters["answered_notifies"] = static_cast<double>(stop_server(server));
    state.counters["dropped_shows"] = static_cast<double>(backend->stats().dropped_shows);
    state.counters["dropped_waiting"] =
        static_cast<double>(notifications::system_toast::testing::dropped_shows(app->handle()) - dropped_before);

    nt::install(nullptr);
    app.reset();
    backend.reset();
    bus->reset();
    std::error_code ec;
    fs::remove_all(data_home, ec);
    ::unsetenv("XDG_DATA_HOME");
}
BENCHMARK(BM_TenThousandAvatarNotifications)
    ->ArgName("paced")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
