// A chat turn asked over the real loopback bridge, as the front end asks it:
// the tool steps reach the socket as events before the reply.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/registry.hpp"
#include "plugins/browser/tabs/testing_tab_bridge.hpp"

namespace bc::plugins::agent {
namespace {

// A tool of the test that answers at once.
class EchoTool final : public tools::AgentTool {
public:
    // The scripted provider steps call the tool by this name, and the progress events repeat it.
    std::string name() const override { return "test_echo"; }
    llm::ToolDefinition definition(std::string_view) const override {
        return {name(), "Echoes.", {{"type", "object"}, {"properties", nlohmann::json::object()}}};
    }
    // Takes whatever arguments arrive, so a call cannot fail before it reaches the tool.
    Result<Json> read_arguments(const Json& arguments) const override { return arguments; }
    tools::ToolResult<Json> call(const Json&) const override { return Json("echoed"); }
};

// Runs the agent fixture's app behind a real socket bridge, with EchoTool added to the tools of a
// turn. Each test scripts the provider peer, sends a command as JSON over the socket and reads
// messages until the reply with its id.
class BridgeTurnTest : public testing::AgentFixture {
protected:
    std::string extra_seed() const override { return testing::turn_chat_seed(); }
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped()) return;
        // The hook outlives the fixture, so TearDown sets it back to an empty function; otherwise
        // later tests would be offered the tool too.
        tools::testing::set_extra_tools([](const tools::AgentToolContext&) {
            return std::vector<std::shared_ptr<const tools::AgentTool>>{std::make_shared<EchoTool>()};
        });
        m_bridge.start(m_harness.app());
    }
    void TearDown() override {
        // The bridge serves the harness's app, so it stops before the base fixture takes that
        // down.
        m_bridge.stop();
        tools::testing::set_extra_tools({});
        AgentFixture::TearDown();
    }
    Json ask(const std::string& prompt) const {
        return Json{{"agentId", testing::agent_ok},
                    {"chatId", testing::turn_chat},
                    {"prompt", prompt},
                    {"history", Json::array()},
                    {"attachments", Json::array()}};
    }
    // The messages up to and including the reply of `id`.
    static std::vector<Json> until_reply(platform::shell::bridge::testing::BridgeSocket& ws, std::uint64_t id) {
        std::vector<Json> seen;
        // The bound ends the loop when the reply does not come among the first 1000 receives. The
        // last message is then not the reply, and the caller's check on seen.back() fails.
        for (int i = 0; i < 1000; ++i) {
            const std::string message = ws.receive();
            if (message.empty() || ws.got_binary()) continue;
            seen.push_back(Json::parse(message));
            // Events carry no id and read as 0, so a request must use an id other than 0 to be
            // told apart from them.
            if (seen.back().value("id", std::uint64_t{0}) == id) break;
        }
        return seen;
    }

    browser::testing::TabBridge m_bridge;
};

TEST_F(BridgeTurnTest, TheToolStepsArriveAsEventsAndThenTheAnswer) {
    // One provider step asks for the tool twice; the second step is the text that ends the turn.
    const Json two_calls{{"calls", Json::array({{{"name", "test_echo"}, {"arguments", "{}"}},
                                                {{"name", "test_echo"}, {"arguments", "{}"}}})}};
    ASSERT_TRUE(peer().script(Json::array({two_calls, {{"text", "Both echoed."}}}), testing::stored_key));
    auto ws = m_bridge.connect();
    ws.send(json::dump(Json{{"id", 5}, {"cmd", "agent_ask_for_chat"}, {"args", ask("echo twice")}}));
    const auto seen = until_reply(ws, 5);

    const auto step = [](const char* status) {
        return Json{{"event", "agent-tool-progress-event"},
                    {"payload", {{"chatId", testing::turn_chat}, {"toolName", "test_echo"}, {"status", status}}}};
    };
    std::vector<Json> progress;
    for (const auto& message : seen) {
        if (message.value("event", "") == "agent-tool-progress-event") progress.push_back(message);
    }
    // A started and finished pair for each call, not two starts in a row: the calls of one step
    // run one after the other.
    EXPECT_EQ(Json(progress), Json::array({step("started"), step("finished"), step("started"), step("finished")}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Json{{"id", 5}, {"ok", "Both echoed."}}));
    // The turn has given back its place in the count of running requests by the time the reply is
    // read.
    EXPECT_EQ(runtime().in_flight->load(), 0u);
}

TEST_F(BridgeTurnTest, AProviderKilledMidAnswerIsTheSocketsErrorReply) {
    // 400 characters in 200 pieces with 20 ms for each take about four seconds, which leaves ample
    // time to kill the peer in the middle.
    ASSERT_TRUE(peer().script(Json::array({{{"text", std::string(400, 'k')}, {"deltas", 200}, {"delayMs", 20}}}),
                              testing::stored_key));
    auto ws = m_bridge.connect();
    ws.send(json::dump(Json{{"id", 6}, {"cmd", "agent_ask_for_chat"}, {"args", ask("hello")}}));
    // Some of the answer has gone out before the peer dies.
    for (int i = 0; i < 1000 && peer().requests().value().empty(); ++i) {
        // Polls for up to about ten seconds until the peer has recorded the request.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // At 20 ms a piece, this lets roughly ten pieces through, so the failure falls inside the
    // answer and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer().kill();
    const auto seen = until_reply(ws, 6);
    ASSERT_FALSE(seen.empty());
    // The text already received is dropped: the caller gets the error alone, not a partial answer.
    EXPECT_EQ(seen.back(), (Json{{"id", 6},
                                 {"err",
                                  {{"code", 4614},
                                   {"message", "OpenAI request failed: the answer ended before it was complete"}}}}));
    EXPECT_EQ(runtime().in_flight->load(), 0u);
}

}  // namespace
}  // namespace bc::plugins::agent
