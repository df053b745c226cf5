/*
 * Plays both sides of the bridge in one thread: begins a request, hands in an answer read from
 * JSON and looks at the receiver, the pending count and the captured log. A table covers how
 * status, data and error become an outcome. The other tests cover answers that nobody waits for
 * and requests that were given up.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/agent/runtime_state.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<log::testing::CaptureLogger> capture() { return log::testing::process_capture(); }

// Reads the answer through the JSON reader, so its handling of left-out members is tested as well.
// The id is set afterwards because the bridge makes it at run time and the table cannot name it.
TelegramAgentResponse response_from(const std::string& id, const std::string& text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed);
    TelegramAgentResponse response;
    auto read = json::read_into(*parsed, response, {});
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    response.request_id = id;
    return response;
}

TEST(AgentBridge, AnswersResolveOrRejectTheirRequest) {
    struct Case {
        std::string name, answer;
        TelegramAgentOutcome want;
    };
    // An ok answer without data still succeeds, with a null value.
    const std::vector<Case> cases = {
        {"ok with data", R"({"requestId":"","status":"ok","data":{"chats":[],"total":0}})",
         Json::parse(R"({"chats":[],"total":0})")},
        {"ok without data", R"({"requestId":"","status":"ok"})", Json()},
        {"error with text", R"({"requestId":"","status":"error","data":null,"error":"Telegram is not authorized"})",
         std::unexpected(std::string("Telegram is not authorized"))},
        {"error without text", R"({"requestId":"","status":"error"})",
         std::unexpected(std::string("Telegram request failed"))},
        // Only exactly "ok" resolves.
        {"status OK", R"({"requestId":"","status":"OK","data":1})",
         std::unexpected(std::string("Telegram request failed"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bridge for each case, so the count at the end concerns this request alone.
        AgentBridge bridge;
        auto request = bridge.begin_request();
        EXPECT_EQ(request.id.size(), 36u);
        // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a hyphen),
        // which is the version.
        EXPECT_EQ(request.id[14], '4');
        bridge.resolve_telegram(response_from(request.id, c.answer));
        // The answer was sent before this wait, so the second is only a bound for the failing
        // case.
        auto got = request.receiver.wait_for(1s);
        // ASSERT, because the next line dereferences `got`.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(bridge.pending_count(), 0u);
    }
}

TEST(AgentBridge, ResponseWithoutPendingRequestIsLoggedAndDropped) {
    auto log = capture();
    AgentBridge bridge;
    const AgentBridge copy = bridge;  // the managed state is a copy
    auto first = bridge.begin_request();
    auto second = bridge.begin_request();
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(copy.pending_count(), 2u);

    // Takes out earlier lines so that the comparison below sees only the three warnings that
    // follow.
    log->take();
    copy.resolve_telegram(response_from("not-registered", R"({"requestId":"","status":"ok"})"));
    // Answered once; a repeat finds nothing.
    copy.resolve_telegram(response_from(first.id, R"({"requestId":"","status":"ok","data":1})"));
    // The first answer erased the entry, so data 2 cannot replace the 1 that is read below.
    copy.resolve_telegram(response_from(first.id, R"({"requestId":"","status":"ok","data":2})"));
    // The waiter gave up: its late answer goes nowhere.
    second.receiver = {};
    // The entry is still in the map, but its sender is closed: it is erased and logged with the
    // same words as an unknown id.
    copy.resolve_telegram(response_from(second.id, R"({"requestId":"","status":"ok"})"));

    EXPECT_EQ(*first.receiver.wait_for(1s), Json(1));
    const std::string head = "WARN brindlecourt_lib::plugins::agent::bridge [agent::telegram] Failed to resolve response: ";
    EXPECT_EQ(log->take(), (std::vector<std::string>{head + "no pending request 'not-registered'",
                                                     head + "no pending request '" + first.id + "'",
                                                     head + "no pending request '" + second.id + "'"}));
    EXPECT_EQ(bridge.pending_count(), 0u);
}

TEST(AgentBridge, GivenUpRequestsDoNotAccumulate) {
    AgentBridge bridge;
    auto kept = bridge.begin_request();
    for (int i = 0; i < 1000; ++i) (void)bridge.begin_request();  // each receiver dropped at once
    // Each begin_request sweeps the ones dropped before it, so after the loop the map holds `kept`
    // and the last dropped one; the sweep in pending_count removes the latter.
    EXPECT_EQ(bridge.pending_count(), 1u);
    auto waiting = bridge.begin_request();
    // This receiver is still alive, so a sweep would keep the entry and only forget() accounts for
    // the count of 1.
    bridge.forget(waiting.id);
    EXPECT_EQ(bridge.pending_count(), 1u);
    bridge.resolve_telegram(response_from(kept.id, R"({"requestId":"","status":"ok"})"));
    EXPECT_TRUE(kept.receiver.wait_for(1s));
}

}  // namespace
}  // namespace bc::plugins::agent
