// The user's answers reach a waiting tool through agent_bridge_resolve and
// agent_bridge_reject, during a real chat turn against the LLM peer.

#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/registry.hpp"

namespace bc::plugins::agent::tools {
namespace {

using namespace std::chrono_literals;

// Asks the user to approve reading a file outside the context.
class ApprovingTool final : public AgentTool {
public:
    explicit ApprovingTool(AgentToolContext context) : m_context(std::move(context)) {}
    std::string name() const override { return "test_approve"; }
    llm::ToolDefinition definition(std::string_view) const override {
        return {"test_approve", "Asks the user.", nlohmann::json{{"type", "object"}}};
    }
    Result<Json> read_arguments(const Json&) const override { return Json::object(); }
    ToolResult<Json> call(const Json&) const override {
        auto answer = m_context.bridge().request_fs_approval(m_context.app(), m_context.chat_id(),
                                                              bridge::AgentFsOperation::Read, "/outside/a.txt",
                                                              std::nullopt, "need it");
        if (!answer) return std::unexpected(AgentToolError{answer.error().message});
        return Json{{"approved", answer->approved}};
    }

private:
    AgentToolContext m_context;
};

class BridgeCommandsTest : public agent::testing::AgentFixture {
protected:
    std::string extra_seed() const override { return agent::testing::turn_chat_seed(); }
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped()) return;
        testing::set_extra_tools([](const AgentToolContext& context) {
            return std::vector<std::shared_ptr<const AgentTool>>{std::make_shared<ApprovingTool>(context)};
        });
    }
    void TearDown() override {
        testing::set_extra_tools({});
        AgentFixture::TearDown();
    }
    // The id of the n-th request event, once it came.
    std::string request_id(std::size_t n) {
        for (int i = 0; i < 3000; ++i) {
            std::size_t seen = 0;
            for (const auto& event : events()) {
                if (event["event"] != "agent-operation-request-event") continue;
                if (seen++ == n) return event["payload"]["id"].get<std::string>();
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no request event";
        return {};
    }
    // The tool outputs the peer received in the second request.
    Json tool_outputs() {
        const Json requests = peer().requests().value();
        Json outputs = Json::array();
        if (requests.size() < 2) return outputs;
        const Json body = json::parse(requests[1]["body"].get<std::string>()).value();
        for (const auto& item : body["input"]) {
            if (item.contains("output")) outputs.push_back(item["output"]);
        }
        return outputs;
    }
    static Json turn() {
        return Json{{"agentId", agent::testing::agent_ok}, {"chatId", agent::testing::turn_chat},
                    {"prompt", "read it"}, {"history", Json::array()}, {"attachments", Json::array()}};
    }
    static Json steps() {
        return Json::array({Json{{"calls", Json::array({Json{{"name", "test_approve"}, {"arguments", "{}"}}})}},
                            Json{{"text", "done"}}});
    }
};

TEST_F(BridgeCommandsTest, TheUsersAnswerFinishesTheTurn) {
    ASSERT_TRUE(peer().script(steps(), agent::testing::stored_key));
    auto turn_reply = m_harness.start_call("agent_ask_for_chat", turn());
    const std::string id = request_id(0);
    EXPECT_EQ(json::dump(events().back()["payload"]),
              "{\"type\":\"fsApproval\",\"id\":\"" + id + "\",\"operation\":\"read\",\"path\":\"/outside/a.txt\","
              "\"contextRelativePath\":null,\"reason\":\"need it\",\"sourceChatId\":\"" +
                  std::string(agent::testing::turn_chat) + "\"}");
    // A malformed answer is the shell's argument error and leaves the request waiting.
    const Json malformed = call("agent_bridge_resolve", {{"requestId", id}, {"result", {{"type", "fsApproval"}}}});
    EXPECT_EQ(malformed["err"], "invalid args `result` for command `agent_bridge_resolve`: missing field `data`")
        << malformed.dump();
    EXPECT_EQ(call("agent_bridge_resolve",
                   {{"requestId", id}, {"result", {{"data", {{"approved", true}}}, {"type", "fsApproval"}}}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(m_harness.await(turn_reply).value, Json("done"));
    EXPECT_EQ(json::dump(tool_outputs()), R"(["{\"approved\":true}"])");
    EXPECT_EQ(call("agent_bridge_resolve",
                   {{"requestId", id}, {"result", Json::array({"fsApproval", {{"approved", false}}})}}),
              error(4613, "Agent bridge request was not found: " + id));
    EXPECT_EQ(m_harness.app().state<AgentBridge>().pending_count(), 0u);
}

TEST_F(BridgeCommandsTest, ARejectionIsTheToolsError) {
    ASSERT_TRUE(peer().script(steps(), agent::testing::stored_key));
    auto turn_reply = m_harness.start_call("agent_ask_for_chat", turn());
    const std::string id = request_id(0);
    EXPECT_EQ(call("agent_bridge_reject", {{"requestId", id}, {"message", "Not that file"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(m_harness.await(turn_reply).value, Json("done"));
    EXPECT_EQ(json::dump(tool_outputs()), R"(["Error: Not that file"])");
    for (const std::string& unknown : {std::string(), std::string("not-a-uuid"), std::string(1 << 20, 'a')}) {
        SCOPED_TRACE(unknown.size());
        EXPECT_EQ(call("agent_bridge_reject", {{"requestId", unknown}, {"message", "m"}}),
                  error(4613, "Agent bridge request was not found: " + unknown));
    }
    EXPECT_EQ(m_harness.app().state<AgentBridge>().pending_count(), 0u);
}

}  // namespace
}  // namespace bc::plugins::agent::tools
