// The user's answers reach a waiting tool through agent_bridge_resolve and
// agent_bridge_reject, during a real chat turn against the LLM peer: through
// the dispatcher, and over the real loopback bridge as the front end sends them.

#include <gtest/gtest.h>

#include <map>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/registry.hpp"
#include "plugins/browser/tabs/testing_tab_bridge.hpp"
#include "util/text.hpp"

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
        auto answer =
            m_context.bridge().request_fs_approval(m_context.app(), m_context.chat_id(), bridge::AgentFsOperation::Read,
                                                   "/outside/a.txt", std::nullopt, "need it");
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
        return Json{{"agentId", agent::testing::agent_ok},
                    {"chatId", agent::testing::turn_chat},
                    {"prompt", "read it"},
                    {"history", Json::array()},
                    {"attachments", Json::array()}};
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
              "{\"type\":\"fsApproval\",\"id\":\"" + id +
                  "\",\"operation\":\"read\",\"path\":\"/outside/a.txt\","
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
    for (const std::string& unknown : {std::string(), std::string("not-a-uuid"), std::string(256, 'a')}) {
        SCOPED_TRACE(unknown.size());
        EXPECT_EQ(call("agent_bridge_reject", {{"requestId", unknown}, {"message", "m"}}),
                  error(4613, "Agent bridge request was not found: " + unknown));
    }
    // Past the id bound the call is refused while its arguments are read.
    EXPECT_EQ(call("agent_bridge_reject", {{"requestId", std::string(1 << 20, 'a')}, {"message", "m"}}),
              (Json{{"err",
                     "invalid args `requestId` for command `agent_bridge_reject`: an id has at most 256 bytes, "
                     "this one has 1048576"}}));
    EXPECT_EQ(m_harness.app().state<AgentBridge>().pending_count(), 0u);
}

// The front end's road: the turn asked, the request event received and the
// answer sent, all over one WebSocket of the loopback bridge.
class BridgeSocketTest : public BridgeCommandsTest {
protected:
    void SetUp() override {
        BridgeCommandsTest::SetUp();
        if (IsSkipped()) return;
        m_socket_bridge.start(m_harness.app());
    }
    void TearDown() override {
        m_socket_bridge.stop();
        BridgeCommandsTest::TearDown();
    }
    browser::testing::TabBridge m_socket_bridge;
};

// A page's socket as these tests read it: events in the order they come, and
// replies by their id. Replies of separate calls come in no fixed order (a
// turn may end before the answer that let it go on has its own reply), so a
// reply that comes while another is awaited is kept for its own wait. Reads
// never throw: a failed read or a frame that is neither an event nor a reply
// is a test failure that names it.
class PageSocket {
public:
    explicit PageSocket(platform::shell::bridge::testing::BridgeSocket ws) : m_ws(std::move(ws)) {}

    void send(std::uint64_t id, std::string_view command, const Json& args) {
        const auto sent = m_ws.try_send(json::dump(Json{{"id", id}, {"cmd", command}, {"args", args}}));
        EXPECT_TRUE(sent) << command << ": " << sent.error();
    }
    // The reply of `id`.
    Json reply(std::uint64_t id) { return next("", id); }
    // The next event named `event`, or the reply of `id` when that comes first.
    Json event_or_reply(std::string_view event, std::uint64_t id) { return next(event, id); }
    // Replies that came and were not awaited, by id.
    const std::map<std::uint64_t, Json>& unclaimed() const { return m_replies; }

private:
    Json next(std::string_view event, std::uint64_t id) {
        const std::string awaited =
            (event.empty() ? "" : "event " + std::string(event) + " or ") + "reply " + std::to_string(id);
        for (int i = 0; i < 1000; ++i) {
            if (const auto kept = m_replies.find(id); kept != m_replies.end()) {
                Json reply = std::move(kept->second);
                m_replies.erase(kept);
                return reply;
            }
            const auto message = m_ws.try_receive();
            if (!message) {
                ADD_FAILURE() << "the socket failed while awaiting " << awaited << ": " << message.error();
                return {};
            }
            if (message->empty() || m_ws.got_binary()) continue;
            auto parsed = json::parse(*message);
            if (!parsed || !parsed->is_object()) {
                ADD_FAILURE() << "not a JSON object: " << util::text::log_excerpt(*message);
                continue;
            }
            if (const auto name = parsed->find("event"); name != parsed->end()) {
                if (!event.empty() && name->is_string() && name->get_ref<const std::string&>() == event) {
                    return std::move(*parsed);
                }
                continue;
            }
            const auto of = parsed->find("id");
            if (of == parsed->end() || !of->is_number_unsigned()) {
                ADD_FAILURE() << "neither an event nor a reply: " << util::text::log_excerpt(*message);
                continue;
            }
            const auto reply_id = of->get<std::uint64_t>();
            EXPECT_TRUE(m_replies.emplace(reply_id, std::move(*parsed)).second) << "a second reply for " << reply_id;
        }
        ADD_FAILURE() << "no " << awaited << " in 1000 messages";
        return {};
    }

    platform::shell::bridge::testing::BridgeSocket m_ws;
    std::map<std::uint64_t, Json> m_replies;
};

TEST_F(BridgeSocketTest, TheApprovalIsAskedAndAnsweredOverTheSocket) {
    struct Case {
        const char* name;
        const char* command;
        Json answer;  // the arguments but "requestId"
        const char* tool_output;
    };
    const std::vector<Case> cases{
        {"approved", "agent_bridge_resolve", Json{{"result", {{"type", "fsApproval"}, {"data", {{"approved", true}}}}}},
         R"(["{\"approved\":true}"])"},
        {"refused", "agent_bridge_resolve", Json{{"result", Json::array({"fsApproval", {{"approved", false}}})}},
         R"(["{\"approved\":false}"])"},
        {"rejected", "agent_bridge_reject", Json{{"message", "Not that file"}}, R"(["Error: Not that file"])"},
    };
    PageSocket page(m_socket_bridge.connect());
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer().script(steps(), agent::testing::stored_key));
        const std::uint64_t turn_id = ++id;
        page.send(turn_id, "agent_ask_for_chat", turn());
        const Json request = page.event_or_reply("agent-operation-request-event", turn_id);
        ASSERT_EQ(request.value("event", ""), "agent-operation-request-event") << request.dump();
        const std::string request_id = request["payload"]["id"].get<std::string>();
        EXPECT_EQ(json::dump(request["payload"]),
                  "{\"type\":\"fsApproval\",\"id\":\"" + request_id +
                      "\",\"operation\":\"read\",\"path\":\"/outside/a.txt\",\"contextRelativePath\":null,"
                      "\"reason\":\"need it\",\"sourceChatId\":\"" +
                      std::string(agent::testing::turn_chat) + "\"}");
        EXPECT_TRUE(m_harness.app().state<AgentBridge>().is_pending(request_id));

        Json answer = c.answer;
        answer["requestId"] = request_id;
        const std::uint64_t answer_id = ++id;
        page.send(answer_id, c.command, answer);
        // The answer lets the turn go on, so the two replies may come either way round.
        EXPECT_EQ(page.reply(answer_id), (Json{{"id", answer_id}, {"ok", nullptr}}));
        EXPECT_EQ(page.reply(turn_id), (Json{{"id", turn_id}, {"ok", "done"}}));
        EXPECT_EQ(json::dump(tool_outputs()), c.tool_output);

        // The same answer again finds nothing to answer.
        const std::uint64_t again_id = ++id;
        page.send(again_id, c.command, answer);
        EXPECT_EQ(page.reply(again_id),
                  (Json{{"id", again_id},
                        {"err", {{"code", 4613}, {"message", "Agent bridge request was not found: " + request_id}}}}));
        EXPECT_EQ(m_harness.app().state<AgentBridge>().pending_count(), 0u);
        EXPECT_TRUE(page.unclaimed().empty()) << Json(page.unclaimed()).dump();
    }
}

}  // namespace
}  // namespace bc::plugins::agent::tools
