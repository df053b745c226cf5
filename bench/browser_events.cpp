// Browser events on their way to the pages.
//
// BM_LoadingEventToListeningPages: one "browser-loading-event" emitted to 8
// loopback WebSockets of the main web view that listen to it, until each has
// read it, against the least any server could do: the frame dumped once and
// its one buffer written to 8 sockets of a bare Beast server. Target ratio:
// at most 1.5.
//
// BM_LoadingEventToNoListener: the same emission while the 8 sockets listen
// only to other names, against an in-process emit of the same payload in an
// application with no front end attached. Target ratio: at most 1.2.
//
// Both run their two sides in alternating blocks and report medians, so that
// both see the same machine at the same time.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/shell_bench_app.hpp"
#include "bench/loopback_server.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/browser/events/events.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace shell = bc::platform::shell;
namespace events = bc::plugins::browser::events;
using shell::bridge::testing::BridgeSocket;

constexpr int k_pages = 8;

events::BrowserLoadingEvent loading_event() {
    return events::ok_event<events::BrowserLoadingEvent>(events::EventBrowserLoadingData{"tab-0123456789", 42.5});
}

// A bare WebSocket server: every accepted socket gets each broadcast buffer.
class BroadcastServer {
public:
    BroadcastServer()
        : m_server([this](tcp::socket socket) {
              auto session = std::make_shared<Session>(std::move(socket));
              session->ws.async_accept([this, session](beast::error_code ec) {
                  if (!ec) m_sessions.push_back(session);
              });
          }) {}
    // The sessions' sockets belong to the server's io_context: they close
    // once its thread is joined, while that context still exists.
    ~BroadcastServer() {
        m_server.stop();
        m_sessions.clear();
    }
    BroadcastServer(const BroadcastServer&) = delete;
    BroadcastServer& operator=(const BroadcastServer&) = delete;
    std::uint16_t port() const { return m_server.port(); }

    void broadcast(std::shared_ptr<const std::string> message) {
        net::post(m_server.io(), [this, message = std::move(message)] {
            for (auto& session : m_sessions) session->send(message);
        });
    }

private:
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
        void send(std::shared_ptr<const std::string> message) {
            queue.push_back(std::move(message));
            if (queue.size() == 1) write_next();
        }
        void write_next() {
            ws.text(true);
            ws.async_write(net::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->queue.pop_front();
                if (!self->queue.empty()) self->write_next();
            });
        }
        websocket::stream<beast::tcp_stream> ws;
        std::deque<std::shared_ptr<const std::string>> queue;
    };

    std::vector<std::shared_ptr<Session>> m_sessions;  // the server thread's
    bc::bench::LoopbackServer m_server;
};

// The application with its bridge, 8 pages of "main" listening to `listen`,
// and an application without a front end for the in-process side.
struct Setup {
    explicit Setup(std::string_view listen) : app({"main"}), detached({"main"}) {
        if (!app.error.empty() || !detached.error.empty()) fail(app.error + detached.error);
        shell::testing::clear_global_app_handle();
        (void)shell::set_global_app_handle(*app.handle);
        host = shell::make_bridge_host(*app.handle);
        auto port = bridge.start(*host);
        if (!port) fail(port.error().to_string());
        app.handle->set_frontend_sink(shell::bridge_sink(bridge));
        const std::string token = app.handle->webview("main")->token();
        for (int i = 0; i < k_pages; ++i) {
            pages.push_back(std::make_unique<BridgeSocket>(*port, token));
            pages.back()->send(bc::json::dump(bc::Json{{"listen", listen}}));
            // The reply shows the listen frame was read.
            pages.back()->send(R"({"id":1,"cmd":"no-such-command"})");
            (void)pages.back()->receive();
        }
        for (int i = 0; i < k_pages; ++i)
            bare_pages.push_back(std::make_unique<bc::bench::LoopbackClient>(bare.port(), "/"));
        // The bare server has accepted all of them once each got a message.
        bare.broadcast(std::make_shared<const std::string>("{}"));
        for (auto& page : bare_pages) page->receive();
    }
    ~Setup() { bridge.stop(); }

    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "bench_browser_events: %s\n", why.c_str());
        std::abort();
    }

    bc::bench::ShellBenchApp app;
    bc::bench::ShellBenchApp detached;
    std::shared_ptr<shell::bridge::BridgeHost> host;
    shell::bridge::Bridge bridge;
    std::vector<std::unique_ptr<BridgeSocket>> pages;
    BroadcastServer bare;
    std::vector<std::unique_ptr<bc::bench::LoopbackClient>> bare_pages;
};

using Clock = std::chrono::steady_clock;
constexpr int k_block = 32;

double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Runs both sides in alternating blocks of k_block and reports each side's
// median in microseconds and their ratio.
void alternate(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& theirs,
               const char* our_name, const char* their_name) {
    std::vector<double> ours_us;
    std::vector<double> theirs_us;
    const auto block = [](const std::function<void()>& side, std::vector<double>& out) {
        for (int i = 0; i < k_block; ++i) {
            const auto t0 = Clock::now();
            side();
            out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    };
    for (auto _ : state) {
        block(ours, ours_us);
        block(theirs, theirs_us);
    }
    const double a = median(ours_us);
    const double b = median(theirs_us);
    state.counters[our_name] = a;
    state.counters[their_name] = b;
    state.counters["ratio"] = a / b;
}

void BM_LoadingEventToListeningPages(benchmark::State& state) {
    static Setup s("browser-loading-event");
    const auto ours = [] {
        if (!events::emit(s.app.handle, loading_event())) Setup::fail("the emission failed");
        for (auto& page : s.pages) benchmark::DoNotOptimize(page->receive());
    };
    const auto bare = [] {
        const auto event = loading_event();
        auto frame = std::make_shared<const std::string>(bc::json::dump(
            bc::Json{{"event", events::BrowserLoadingEvent::event_name}, {"payload", events::write_json(event)}}));
        s.bare.broadcast(std::move(frame));
        for (auto& page : s.bare_pages) benchmark::DoNotOptimize(page->receive());
    };
    alternate(state, ours, bare, "bridge_us", "bare_us");
}
BENCHMARK(BM_LoadingEventToListeningPages)->UseRealTime();

void BM_LoadingEventToNoListener(benchmark::State& state) {
    static Setup s("nav-state-event");
    const auto ours = [] { benchmark::DoNotOptimize(events::emit(s.app.handle, loading_event())); };
    const auto in_process = [] {
        const auto event = loading_event();
        benchmark::DoNotOptimize(
            s.detached.handle->emit(events::BrowserLoadingEvent::event_name, events::write_json(event)));
    };
    alternate(state, ours, in_process, "unwanted_us", "in_process_us");
}
BENCHMARK(BM_LoadingEventToNoListener)->UseRealTime();

}  // namespace
