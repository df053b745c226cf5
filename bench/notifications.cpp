// A toast through the backend, and a publication through the centre, until
// our server has answered its Notify, against the same Notify as a plain
// blocking sd_bus_call on a second connection.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/events.hpp"
#include "platform/os/notifications/dbus/dbus_backend.hpp"
#include "platform/os/notifications/testing/bus/notification_server.hpp"
#include "platform/os/notifications/testing/bus/private_bus.hpp"
#include "platform/shell/app.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/store.hpp"

namespace {

using namespace std::chrono_literals;
namespace nt = bc::platform::os::notifications;
namespace notifications = bc::plugins::notifications;

struct Setting {
    std::unique_ptr<nt::testing::PrivateBus> bus;
    std::unique_ptr<nt::testing::NotificationServer> server;
    std::shared_ptr<nt::DbusBackend> backend;
    // The second connection, for the raw calls.
    sd_bus* raw = nullptr;
};

sd_bus* second_connection(const std::string& address);

Setting& setting() {
    static Setting s = [] {
        Setting made;
        auto bus = nt::testing::PrivateBus::start();
        if (!bus) {
            std::fprintf(stderr, "no test bus: %s\n", bus.error().to_string().c_str());
            std::exit(1);
        }
        made.bus = std::move(*bus);
        auto server = nt::testing::NotificationServer::start(made.bus->address(), {"body", "body-markup"});
        if (!server) {
            std::fprintf(stderr, "no test server: %s\n", server.error().to_string().c_str());
            std::exit(1);
        }
        made.server = std::move(*server);
        nt::DbusOptions options;
        options.address = made.bus->address();
        options.app_name = "Brindlecourt";
        options.desktop_entry = "com.brindlecourt.desktop.core";
        auto backend = nt::DbusBackend::start(options);
        if (!backend) std::exit(1);
        made.backend = std::move(*backend);
        made.raw = second_connection(made.bus->address());
        if (made.raw == nullptr) {
            std::fprintf(stderr, "no second connection\n");
            std::exit(1);
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(made.backend->available() && made.backend->stats().server_ready)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "the backend did not find the server\n");
                std::exit(1);
            }
        }
        return made;
    }();
    return s;
}

void BM_BackendShowUntilAnswered(benchmark::State& state) {
    auto& s = setting();
    std::uint64_t answered = s.server->answered_notifies();
    std::uint64_t n = 0;
    for (auto _ : state) {
        s.backend->show(
            nt::Toast{"Anna", "A message from Anna", std::nullopt, fmt::format("bench-{}", n++), "everyone"});
        if (!s.server->wait_answered_notifies(++answered, 5s)) state.SkipWithError("the server did not answer");
    }
}
BENCHMARK(BM_BackendShowUntilAnswered)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

sd_bus* second_connection(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// The backend's Notify, as one blocking call.
bool raw_notify(sd_bus* bus) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                     "Brindlecourt", 0u, "", "Anna", "A message from Anna", 0, 1, "desktop-entry", "s",
                                     "com.brindlecourt.desktop.core", -1);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0;
}

void BM_RawNotifyCall(benchmark::State& state) {
    auto& s = setting();
    for (auto _ : state) {
        if (!raw_notify(s.raw)) state.SkipWithError("Notify failed");
    }
}
BENCHMARK(BM_RawNotifyCall)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Time the hypervisor took from the CPUs this process may run on, in ms
// (the steal column of /proc/stat): a run on a virtual machine whose CPUs
// were taken away says little about the code, as every thread hop then waits.
double stolen_ms() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    std::FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr) return 0;
    char line[512];
    unsigned long long stolen = 0;
    while (std::fgets(line, sizeof line, stat) != nullptr) {
        int cpu = 0;
        unsigned long long v[8] = {};
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7]) == 9 &&
            cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) {
            stolen += v[7];
        }
    }
    std::fclose(stat);
    return static_cast<double>(stolen) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A post (`post(n)` for the n-th) until our server answered its Notify, and
// the raw call, one after the other in each iteration, so that the machine's
// load weighs on both alike; the counters give each side's mean, the ratio of
// the means and that of the medians.
template <class Post>
void paired(benchmark::State& state, Post&& post) {
    auto& s = setting();
    std::uint64_t answered = s.server->answered_notifies();
    std::uint64_t n = 0;
    std::chrono::nanoseconds backend{0}, raw{0};
    std::vector<std::chrono::nanoseconds> backend_runs, raw_runs;
    backend_runs.reserve(1000);
    raw_runs.reserve(1000);
    const double stolen_before = stolen_ms();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        post(n++);
        if (!s.server->wait_answered_notifies(++answered, 5s)) state.SkipWithError("the server did not answer");
        const auto t1 = std::chrono::steady_clock::now();
        if (!raw_notify(s.raw)) state.SkipWithError("Notify failed");
        ++answered;
        const auto t2 = std::chrono::steady_clock::now();
        backend += t1 - t0;
        raw += t2 - t1;
        backend_runs.push_back(t1 - t0);
        raw_runs.push_back(t2 - t1);
    }
    state.counters["stolen_ms"] = stolen_ms() - stolen_before;
    const double runs = static_cast<double>(state.iterations());
    state.counters["backend_us"] = std::chrono::duration<double, std::micro>(backend).count() / runs;
    state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / runs;
    state.counters["ratio"] = static_cast<double>(backend.count()) / static_cast<double>(raw.count());
    // The medians, for a run on a loaded machine: a few pre-empted calls
    // move a mean of 1,000 but not them.
    const auto median = [](std::vector<std::chrono::nanoseconds>& runs) {
        std::nth_element(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2), runs.end());
        return static_cast<double>(runs[runs.size() / 2].count());
    };
    if (!backend_runs.empty()) state.counters["median_ratio"] = median(backend_runs) / median(raw_runs);
}

// The backend's show alone: what the queue, the eventfd and the bus thread add.
void BM_ShowAgainstRawNotify(benchmark::State& state) {
    auto& s = setting();
    paired(state, [&](std::uint64_t n) {
        s.backend->show(nt::Toast{"Anna", "A message from Anna", std::nullopt, fmt::format("pair-{}", n), "everyone"});
    });
}
BENCHMARK(BM_ShowAgainstRawNotify)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A publication for everyone through the centre: the journal, the events and
// the toast on top.
void BM_PublishAgainstRawNotify(benchmark::State& state) {
    auto& s = setting();
    bc::plugins::db::active_context::testing::reset();
    bc::platform::shell::Builder builder;
    auto built = builder.build({});
    if (!built) {
        state.SkipWithError("no application");
        return;
    }
    std::optional<bc::platform::shell::App> app(std::move(*built));
    auto registry = bc::bindings::build_event_registry();
    if (!registry) {
        state.SkipWithError("no event registry");
        return;
    }
    for (const auto& entry : registry->entries()) {
        (void)app->handle().event_registry().insert(entry.type_name, entry.event_name);
    }
    (void)bc::plugins::db::active_context::replace(bc::plugins::db::active_context::None{});
    nt::install(s.backend);
    paired(state, [&](std::uint64_t n) {
        notifications::envelope::NotificationEnvelope envelope;
        envelope.id = fmt::format("publish-{}", n);
        envelope.kind = notifications::envelope::NotificationKind::Messenger;
        envelope.audience = notifications::envelope::Audience::everyone();
        envelope.content.source = {"messenger", "Messenger"};
        envelope.content.title = "Anna";
        envelope.content.body = "A message from Anna";
        envelope.origin = notifications::envelope::Origin::App;
        notifications::center::publish(app->handle(), std::move(envelope));
    });
    nt::install(nullptr);
    app.reset();
}
BENCHMARK(BM_PublishAgainstRawNotify)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
