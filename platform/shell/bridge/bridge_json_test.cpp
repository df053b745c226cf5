// Hostile JSON over the loopback bridge: bodies and frames nested far past the
// bound, wide objects, and where they are read.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/bridge/bridge.hpp"
#include "runtime/thread_name.hpp"

namespace bc::platform::shell::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view k_json_token = "jsonTOKEN0123456789abcdefghijklmnopqrstuvwxy";
constexpr std::string_view k_json_deep = "JSON nested deeper than 512 levels";

// "count" answers how many keys its arguments have, "ping" answers "pong";
// every call notes the thread it came on.
class JsonHost : public BridgeHost {
public:
    std::atomic<int> invoke_calls{0};

    std::optional<WebviewIdentity> identity_for_token(std::string_view token) override {
        if (token == k_json_token) return WebviewIdentity{"main", "main"};
        return std::nullopt;
    }

    void invoke(const WebviewIdentity&, std::string command, Json args,
                std::function<void(InvokeReply)> reply) override {
        ++invoke_calls;
        {
            std::lock_guard lock(m_mutex);
            m_threads.push_back(runtime::current_os_thread_name());
        }
        if (command == "count") {
            reply({true, Json(args.size())});
        } else if (command == "ping") {
            reply({true, Json("pong")});
        } else {
            reply({false, Json("Command " + command + " not found")});
        }
    }

    std::optional<Asset> asset(const WebviewIdentity&, std::string_view) override { return std::nullopt; }
    std::string init_script(const WebviewIdentity&) override { return {}; }

    std::vector<std::string> threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_threads;
};

void json_guard_reads(tcp::socket& socket) {
    timeval tv{};
    tv.tv_sec = 30;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string json_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

http::response<http::string_body> json_post(std::uint16_t port, std::string_view command, std::string body) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    json_guard_reads(socket);
    http::request<http::string_body> req{http::verb::post,
                                         "/w/" + std::string(k_json_token) + "/invoke/" + std::string(command), 11};
    req.set(http::field::host, json_host(port));
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
}

class JsonSocket {
public:
    explicit JsonSocket(std::uint16_t port) : m_ws(m_io) {
        m_ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        json_guard_reads(m_ws.next_layer());
        m_ws.read_message_max(64 * 1024 * 1024);
        m_ws.handshake(json_host(port), "/w/" + std::string(k_json_token) + "/bridge");
        m_ws.text(true);
    }
    void send(std::string_view text) { m_ws.write(net::buffer(text)); }
    Json receive() {
        beast::flat_buffer buffer;
        m_ws.read(buffer);
        return Json::parse(beast::buffers_to_string(buffer.data()));
    }

private:
    net::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
};

std::string json_nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class BridgeJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = bridge.start(host);
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        port = *started;
    }
    void TearDown() override { bridge.stop(); }

    JsonHost host;
    Bridge bridge;
    std::uint16_t port = 0;
};

TEST_F(BridgeJsonTest, DeepRequestsAreRefusedWithTheBoundAndTheBridgeKeepsServing) {
    JsonSocket socket(port);
    std::uint64_t id = 0;
    for (const std::size_t depth : {100'000u, 1'000'000u}) {
        const std::string deep = json_nested(depth);
        // A command that reads arguments and one that has none.
        for (const std::string command : {"count", "ping"}) {
            SCOPED_TRACE(command + " at " + std::to_string(depth));
            const std::string args = command == "count" ? R"({"input":{"args":{"positionX":)" + deep + "}}}"
                                                        : R"({"ignored":)" + deep + "}";
            const auto res = json_post(port, command, args);
            EXPECT_EQ(res.result(), http::status::bad_request);
            EXPECT_EQ(res.body(), "invalid JSON body: " + std::string(k_json_deep));

            socket.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + command + R"(","args":)" + args + "}");
            EXPECT_EQ(socket.receive(), (Json{{"error", "invalid JSON: " + std::string(k_json_deep)}}));

            socket.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"count","args":{"a":1,"b":[[2]]}})");
            EXPECT_EQ(socket.receive(), (Json{{"id", id}, {"ok", 2}}));
            const auto after = json_post(port, "ping", "");
            EXPECT_EQ(after.result(), http::status::ok);
            EXPECT_EQ(after.body(), R"({"ok":"pong"})");
        }
    }
    // Only the well-formed calls reached the host.
    EXPECT_EQ(host.invoke_calls.load(), 8);
}

TEST_F(BridgeJsonTest, BodiesAndFramesAreReadOffTheIoThreadsAndFramesInOrder) {
    ASSERT_EQ(json_post(port, "ping", "{}").body(), R"({"ok":"pong"})");
    JsonSocket socket(port);
    constexpr std::uint64_t frames = 20;
    for (std::uint64_t id = 1; id <= frames; ++id) {
        Json args = Json::object();
        for (std::uint64_t k = 0; k < id; ++k) args["k" + std::to_string(k)] = k;
        socket.send(json::dump(Json{{"id", id}, {"cmd", "count"}, {"args", args}}));
    }
    for (std::uint64_t id = 1; id <= frames; ++id) {
        EXPECT_EQ(socket.receive(), (Json{{"id", id}, {"ok", id}}));
    }
    const auto threads = host.threads();
    ASSERT_EQ(threads.size(), frames + 1);
    for (const auto& name : threads) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.starts_with("bridge-io"));
    }
}

TEST_F(BridgeJsonTest, AWideObjectUnderTheCapIsReadWhole) {
    constexpr std::size_t keys = 1'000'000;
    std::string body = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        body += "\"k" + std::to_string(i) + "\":1,";
    }
    body += R"("k0":2})";
    const auto res = json_post(port, "count", body);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), R"({"ok":1000000})");

    JsonSocket socket(port);
    socket.send(R"({"id":1,"cmd":"count","args":)" + body + "}");
    EXPECT_EQ(socket.receive(), (Json{{"id", 1}, {"ok", keys}}));
}

}  // namespace
}  // namespace bc::platform::shell::bridge
