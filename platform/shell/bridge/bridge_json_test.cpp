// Hostile JSON over the loopback bridge: bodies and frames nested far past the
// bound, wide objects, and where they are read.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing_client.hpp"
#include "runtime/thread_name.hpp"

namespace bc::platform::shell::bridge {
namespace {

namespace http = boost::beast::http;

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

http::response<http::string_body> json_post(std::uint16_t port, std::string_view command, std::string body) {
    return testing::post_invoke(port, k_json_token, command, std::move(body));
}

// Frames out, answers in as JSON.
class JsonSocket {
public:
    explicit JsonSocket(std::uint16_t port) : m_socket(port, k_json_token) {}
    void send(std::string_view text) { m_socket.send(text); }
    Json receive() { return Json::parse(m_socket.receive()); }

private:
    testing::BridgeSocket m_socket;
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
