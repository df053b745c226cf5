// Hostile JSON over the loopback bridge: bodies and frames nested far past the
// bound, wide objects, repeated keys, and where they are read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "runtime/thread_name.hpp"
#include "util/json_record.hpp"

namespace bc::platform::shell::bridge {
namespace {

constexpr std::string_view k_json_token = "jsonTOKEN0123456789abcdefghijklmnopqrstuvwxy";
constexpr std::string_view k_json_deep = "JSON nested deeper than 512 levels";

// A record argument, read by its field table as the dispatcher reads one.
struct JsonTestBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

constexpr auto json_record(json::Tag<JsonTestBounds>) {
    using namespace bc::json;
    return record<JsonTestBounds>("JsonTestBounds", Unknown::Deny, field("x", &JsonTestBounds::x),
                                  field("y", &JsonTestBounds::y), field("width", &JsonTestBounds::width),
                                  field("height", &JsonTestBounds::height));
}

// "count" answers how many keys its arguments have, "ping" answers "pong",
// "area" reads its argument "bounds" as a record and answers width times
// height; every call notes the thread it came on.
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
        } else if (command == "area") {
            const auto found = args.find("bounds");
            if (found == args.end()) {
                reply({false, Json("missing bounds")});
                return;
            }
            auto bounds = json::read<JsonTestBounds>(*found);
            if (!bounds) {
                reply({false, Json("invalid args `bounds` for command `area`: " + bounds.error().to_string())});
                return;
            }
            reply({true, Json(bounds->width * bounds->height)});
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

testing::Reply json_post(std::uint16_t port, std::string_view command, std::string body) {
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
            const std::string args =
                command == "count" ? R"({"input":{"args":{"positionX":)" + deep + "}}}" : R"({"ignored":)" + deep + "}";
            const auto res = json_post(port, command, args);
            EXPECT_EQ(res.status, 400);
            EXPECT_EQ(res.body, "invalid JSON body: " + std::string(k_json_deep));

            socket.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + command + R"(","args":)" + args + "}");
            EXPECT_EQ(socket.receive(), (Json{{"error", "invalid JSON: " + std::string(k_json_deep)}}));

            socket.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"count","args":{"a":1,"b":[[2]]}})");
            EXPECT_EQ(socket.receive(), (Json{{"id", id}, {"ok", 2}}));
            const auto after = json_post(port, "ping", "");
            EXPECT_EQ(after.status, 200);
            EXPECT_EQ(after.body, R"({"ok":"pong"})");
        }
    }
    // Only the well-formed calls reached the host.
    EXPECT_EQ(host.invoke_calls.load(), 8);
}

// A small message is read on its I/O thread (a worker would cost two
// wake-ups a message); a larger one, and every body, on a worker; the replies
// come in order across the two.
TEST(BridgeJsonFrames, BodiesAndLargeFramesAreReadOffTheIoThreadsAndFramesInOrder) {
    JsonHost host;
    constexpr std::size_t inline_bytes = 120;
    Bridge bridge(BridgeOptions{.inline_frame_bytes = inline_bytes});
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value()) << port.error().to_string();
    ASSERT_EQ(json_post(*port, "ping", "{}").body, R"({"ok":"pong"})");
    JsonSocket socket(*port);
    constexpr std::uint64_t frames = 20;
    std::vector<bool> inline_frame;
    for (std::uint64_t id = 1; id <= frames; ++id) {
        Json args = Json::object();
        // Sizes up and down across the inline bound.
        const std::uint64_t keys = id % 2 == 0 ? id : frames - id;
        for (std::uint64_t k = 0; k < keys; ++k) args["k" + std::to_string(k)] = k;
        const std::string frame = json::dump(Json{{"id", id}, {"cmd", "count"}, {"args", args}});
        inline_frame.push_back(frame.size() <= inline_bytes);
        socket.send(frame);
    }
    ASSERT_NE(std::count(inline_frame.begin(), inline_frame.end(), true), 0);
    ASSERT_NE(std::count(inline_frame.begin(), inline_frame.end(), false), 0);
    for (std::uint64_t id = 1; id <= frames; ++id) {
        const std::uint64_t keys = id % 2 == 0 ? id : frames - id;
        EXPECT_EQ(socket.receive(), (Json{{"id", id}, {"ok", keys}}));
    }
    const auto threads = host.threads();
    ASSERT_EQ(threads.size(), frames + 1);
    EXPECT_FALSE(threads[0].starts_with("bridge-io")) << threads[0];
    for (std::size_t i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1) + " on " + threads[i + 1]);
        EXPECT_EQ(threads[i + 1].starts_with("bridge-io"), inline_frame[i]);
    }
    bridge.stop();
}

TEST_F(BridgeJsonTest, AWideObjectUnderTheCapIsReadWhole) {
    constexpr std::size_t keys = 1'000'000;
    std::string body = "{";
    for (std::size_t i = 0; i < keys; ++i) {
        body += "\"k" + std::to_string(i) + "\":1,";
    }
    // The repeated key at the end reaches the host as written.
    body += R"("k0":2})";
    const auto res = json_post(port, "count", body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"ok":1000001})");

    JsonSocket socket(port);
    socket.send(R"({"id":1,"cmd":"count","args":)" + body + "}");
    EXPECT_EQ(socket.receive(), (Json{{"id", 1}, {"ok", keys + 1}}));
}

// A key written twice inside a record is refused by the record's reader over
// HTTP and WebSocket with the answer the same arguments get in-process, where
// they are a value that keeps both keys.
TEST_F(BridgeJsonTest, ARepeatedKeyInARecordGetsTheInProcessAnswer) {
    struct Case {
        const char* name;
        std::string args;
        InvokeReply answer;
    };
    const Case cases[] = {
        {"each key once", R"({"bounds":{"x":1,"y":2,"width":3,"height":4}})", {true, Json(12.0)}},
        {"a repeated key in the record",
         R"({"bounds":{"x":1,"y":2,"width":3,"height":4,"width":5}})",
         {false, Json("invalid args `bounds` for command `area`: duplicate field `width`")}},
        {"a repeated key at the start of the record",
         R"({"bounds":{"x":1,"x":1,"y":2,"width":3,"height":4}})",
         {false, Json("invalid args `bounds` for command `area`: duplicate field `x`")}},
        {"arrays and whitespace around it",
         R"( {"bounds" : {"x":1,"y":2,"width":3,"height":4,"y" : [0]} } )",
         {false, Json("invalid args `bounds` for command `area`: duplicate field `y`")}},
    };
    JsonSocket socket(port);
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = json::parse_keep_duplicates(c.args);
        ASSERT_TRUE(value) << value.error().to_string();
        std::optional<InvokeReply> in_process;
        host.invoke(WebviewIdentity{"main", "main"}, "area", std::move(*value),
                    [&](InvokeReply reply) { in_process = std::move(reply); });
        ASSERT_TRUE(in_process);
        EXPECT_EQ(in_process->ok, c.answer.ok);
        EXPECT_EQ(in_process->value, c.answer.value);

        const auto res = json_post(port, "area", c.args);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, wire::reply_body(*in_process));

        socket.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"area","args":)" + c.args + "}");
        EXPECT_EQ(socket.receive(), Json::parse(wire::reply_frame(id, *in_process)));
    }
    // A key repeated in the frame itself is the frame's error, under its id.
    socket.send(R"({"id":9,"cmd":"area","cmd":"ping"})");
    EXPECT_EQ(socket.receive(), (Json{{"id", 9}, {"error", "invalid frame: duplicate field `cmd`"}}));
    socket.send(R"({"id":10,"cmd":"ping","args":{},"args":{}})");
    EXPECT_EQ(socket.receive(), (Json{{"id", 10}, {"error", "invalid frame: duplicate field `args`"}}));
    socket.send(R"({"id":11,"cmd":"ping"})");
    EXPECT_EQ(socket.receive(), (Json{{"id", 11}, {"ok", "pong"}}));
}

}  // namespace
}  // namespace bc::platform::shell::bridge
