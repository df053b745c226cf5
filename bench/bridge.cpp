// Round trip of a trivial command over the bridge's WebSocket, against a bare
// Beast WebSocket echo server in the same process. BM_BridgeVersusEcho runs
// both in alternation and reports each and their ratio (target: at most 1.5),
// for a bridge with one and with two I/O threads.
//
// The process keeps to the CPU it starts on, so that what is compared is the
// work each side does per message rather than where the scheduler puts the
// threads: on a shared VM, cross-CPU wake-ups alone swing the unpinned ratio
// between 1.1 and 2.4 from run to run. BENCH_BRIDGE_UNPINNED=1 lifts that.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_server.hpp"
#include "platform/shell/bridge/bridge.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace bridge = bc::platform::shell::bridge;

constexpr std::string_view k_token = "benchTOKEN0123456789abcdefghijklmnopqrstuvw";

class PingHost : public bridge::BridgeHost {
public:
    std::optional<bridge::WebviewIdentity> identity_for_token(std::string_view token) override {
        if (token == k_token) return bridge::WebviewIdentity{"main", "main"};
        return std::nullopt;
    }
    void invoke(const bridge::WebviewIdentity&, std::string, bc::Json,
                std::function<void(bridge::InvokeReply)> reply) override {
        reply({true, bc::Json("pong")});
    }
    std::optional<bridge::Asset> asset(const bridge::WebviewIdentity&, std::string_view) override {
        return std::nullopt;
    }
    std::string init_script(const bridge::WebviewIdentity&) override { return {}; }
};

// A bare WebSocket echo: what the bridge would cost with nothing of its own.
class EchoServer {
public:
    EchoServer() : m_server([](tcp::socket socket) { std::make_shared<Session>(std::move(socket))->start(); }) {}
    std::uint16_t port() const { return m_server.port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
        void start() {
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->ws.text(self->ws.got_text());
                self->ws.async_write(self->buffer.data(), [self](beast::error_code wec, std::size_t) {
                    if (wec) return;
                    self->buffer.consume(self->buffer.size());
                    self->read();
                });
            });
        }
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
    };

    bc::bench::LoopbackServer m_server;
};

using Client = bc::bench::LoopbackClient;

constexpr std::string_view k_frame = R"({"id":1,"cmd":"ping","args":{}})";

// Before any thread starts: threads inherit the mask.
void pin_once() {
    static const bool pinned = [] {
        if (const char* unpinned = std::getenv("BENCH_BRIDGE_UNPINNED"); unpinned && *unpinned == '1') return false;
        const int cpu = sched_getcpu();
        if (cpu < 0) return false;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }();
    (void)pinned;
}

// A bridge with the given number of I/O threads, a bare echo server, and a
// connected client for each.
struct Setup {
    PingHost host;
    bridge::Bridge bridge;
    EchoServer echo;
    std::unique_ptr<Client> bridge_client;
    std::unique_ptr<Client> echo_client;

    explicit Setup(int io_threads) : bridge((pin_once(), bridge::BridgeOptions{.io_threads = io_threads})) {
        const auto port = bridge.start(host);
        if (!port) {
            std::fprintf(stderr, "bench_bridge: %s\n", port.error().to_string().c_str());
            std::abort();
        }
        bridge_client = std::make_unique<Client>(*port, "/w/" + std::string(k_token) + "/bridge");
        echo_client = std::make_unique<Client>(echo.port(), "/");
        bridge_client->round_trip(k_frame);
        echo_client->round_trip(k_frame);
    }
};

Setup& setup(std::int64_t io_threads) {
    static Setup one(1);
    static Setup two(2);
    return io_threads == 1 ? one : two;
}

void BM_EchoRoundTrip(benchmark::State& state) {
    auto& client = *setup(2).echo_client;
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip(k_frame));
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

void BM_BridgeRoundTrip(benchmark::State& state) {
    auto& client = *setup(state.range(0)).bridge_client;
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip(k_frame));
}
BENCHMARK(BM_BridgeRoundTrip)->ArgName("io_threads")->Arg(1)->Arg(2)->UseRealTime();

// Both in alternating blocks, so that both see the same machine at the same
// time (single trips in alternation would measure mostly the wake-up of the
// other side's sleeping thread); medians, since a busy machine gives long
// tails to either side. One iteration is k_block trips of each.
constexpr int k_block = 32;
void BM_BridgeVersusEcho(benchmark::State& state) {
    auto& s = setup(state.range(0));
    using clock = std::chrono::steady_clock;
    std::vector<double> bridge_us;
    std::vector<double> echo_us;
    const auto block = [](Client& client, std::vector<double>& out) {
        for (int i = 0; i < k_block; ++i) {
            const auto t0 = clock::now();
            benchmark::DoNotOptimize(client.round_trip(k_frame));
            out.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
        }
    };
    for (auto _ : state) {
        block(*s.bridge_client, bridge_us);
        block(*s.echo_client, echo_us);
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double bridge_median = median(bridge_us);
    const double echo_median = median(echo_us);
    state.counters["bridge_us"] = bridge_median;
    state.counters["echo_us"] = echo_median;
    state.counters["ratio"] = bridge_median / echo_median;
}
BENCHMARK(BM_BridgeVersusEcho)->ArgName("io_threads")->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
