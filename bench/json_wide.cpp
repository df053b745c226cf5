// A 16 MiB body of one wide object (about 1.3 million keys): parsed alone by
// bc::json::parse, and answered over the loopback bridge by a host that
// counts the keys (POST, parse on a runtime worker, reply). Target: the
// answer in under 1 s.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

#include "platform/shell/bridge/bridge.hpp"
#include "util/json.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
namespace bridge = bc::platform::shell::bridge;

// The request path in the bridge benchmark carries this token, and CountHost accepts no other.
constexpr std::string_view k_wide_token = "wideTOKEN0123456789abcdefghijklmnopqrstuvwxy";
constexpr std::size_t k_wide_cap = 16 * 1024 * 1024;

// One object whose text fills the body cap to the byte.
const std::string& wide_text() {
    // Built once and shared by both benchmarks, so they parse the same bytes.
    static const std::string text = [] {
        std::string t = "{";
        for (std::size_t i = 0;; ++i) {
            std::string member = "\"key" + std::to_string(i) + "\":" + std::to_string(i % 1000) + ",";
            // The 16 bytes kept free hold the 12 of the closing member and brace. At least 4 are
            // then left to pad, so the subtraction below cannot wrap around.
            if (t.size() + member.size() + 16 > k_wide_cap) break;
            t += member;
        }
        // Each member above ends in a comma, so one without a comma has to close the object. It
        // adds one to the key count.
        t += "\"last\":true}";
        // Trailing spaces are valid JSON whitespace: they bring the text to the cap without
        // changing the object.
        t.append(k_wide_cap - t.size(), ' ');
        return t;
    }();
    return text;
}

// Answers each invoke with the number of members in its arguments, whatever the command, and does
// so before invoke returns. The body must therefore have been parsed in full by then, while the
// host itself adds next to no work.
class CountHost : public bridge::BridgeHost {
public:
    std::optional<bridge::WebviewIdentity> identity_for_token(std::string_view token) override {
        if (token == k_wide_token) return bridge::WebviewIdentity{"main", "main"};
        return std::nullopt;
    }
    void invoke(const bridge::WebviewIdentity&, std::string, bc::Json args,
                std::function<void(bridge::InvokeReply)> reply) override {
        reply({true, bc::Json(args.size())});
    }
    std::optional<bridge::Asset> asset(const bridge::WebviewIdentity&, std::string_view) override {
        return std::nullopt;
    }
    std::string init_script(const bridge::WebviewIdentity&) override { return {}; }
};

void BM_ParseWideObject16MiB(benchmark::State& state) {
    const std::string& text = wide_text();
    std::size_t keys = 0;
    for (auto _ : state) {
        // The parsed value is destroyed at the end of each pass, so the time covers freeing the
        // tree as well as building it.
        auto parsed = bc::json::parse(text);
        if (!parsed) {
            state.SkipWithError(parsed.error().to_string().c_str());
            return;
        }
        keys = parsed->size();
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["keys"] = static_cast<double>(keys);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject16MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BridgeAnswersWideBody16MiB(benchmark::State& state) {
    // Declared before the server, so the host outlives the bridge that calls it.
    CountHost host;
    bridge::Bridge server;
    auto port = server.start(host);
    if (!port) {
        state.SkipWithError(port.error().to_string().c_str());
        return;
    }
    http::request<http::string_body> req{http::verb::post, "/w/" + std::string(k_wide_token) + "/invoke/count", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(*port));
    req.body() = wide_text();
    // Sets Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    net::io_context io;
    tcp::socket socket(io);
    // One connection serves all passes: HTTP/1.1 keeps it open, and connecting stays outside the
    // timed loop.
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), *port));
    std::string answer;
    for (auto _ : state) {
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        if (res.result() != http::status::ok) {
            state.SkipWithError(res.body().c_str());
            // A break and not a return, so that server.stop() is still reached.
            break;
        }
        answer = res.body();
    }
    // The label shows the last good answer, which lets a reader compare its count with the keys
    // counter of the parse benchmark.
    state.SetLabel(answer);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_wide_cap));
    server.stop();
}
// Real time, because the parse runs on the bridge's side and the CPU time of this thread would
// miss it.
BENCHMARK(BM_BridgeAnswersWideBody16MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
