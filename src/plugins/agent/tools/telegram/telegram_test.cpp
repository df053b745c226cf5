// The messenger tools against the agent bridge, with a scripted page script
// in place of the messenger tab.

#include "plugins/agent/tools/telegram/telegram.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/telegram/testing_messenger_page.hpp"
#include "plugins/agent/tools/testing_tools.hpp"

namespace bc::plugins::agent::tools::telegram {
namespace {

using namespace std::chrono_literals;

using testing::PageAnswer;
using testing::ScriptedMessengerPage;

class TelegramToolsTest : public agent::testing::AgentFixture {
protected:
    std::string extra_seed() const override { return tools::testing::chats_seed(); }
    AgentToolContext context() const { return AgentToolContext(m_harness.app(), m_bridge, db(), "chat-1"); }
    TelegramChatsTool tool(ChatsRead read) { return TelegramChatsTool(read, context(), m_page.start()); }
    // The tool result text as the model gets it, or the failure's text.
    std::string answer(ChatsRead read, const Json& arguments = Json::object()) {
        auto read_args = tool(read).read_arguments(arguments);
        if (!read_args) return "reader: " + read_args.error().to_string();
        auto result = tool(read).call(*read_args);
        return result ? result_text(*result) : result.error().message;
    }
    std::vector<std::string> telegram_log() {
        std::vector<std::string> lines;
        for (auto& line : tools::testing::captured_log()->take()) {
            if (line.find("agent::telegram") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    static AgentBridge bridge_with_limit(std::chrono::milliseconds limit) {
        bridge::AgentBridgeOptions options;
        options.telegram_limit = limit;
        return AgentBridge::create(std::move(options));
    }
    // Answers come well within the limit even on a loaded machine; the
    // cases that must time out switch to a short one.
    void use_short_limit() {
        m_bridge = bridge_with_limit(400ms);
        m_page.answer_through(m_bridge);
    }
    AgentBridge m_bridge = bridge_with_limit(20s);
    ScriptedMessengerPage m_page{m_bridge};
};

constexpr const char* added_chats =
    R"([{"authId":"acc-1","chatId":"chat-alpha","title":"Alpha"},{"authId":"acc-1","chatId":"chat-untitled","title":""}])";

TEST_F(TelegramToolsTest, DefinitionsAndArgumentsAreExact) {
    struct Case {
        ChatsRead read;
        const char* name;
        const char* parameters;
    };
    for (const Case c : {Case{ChatsRead::ListChats, "telegram_list_chats",
                              R"({"additionalProperties":false,"properties":{},"type":"object"})"},
                         Case{ChatsRead::ListUnreadChats, "telegram_list_unread_chats",
                              R"({"additionalProperties":false,"properties":{},"type":"object"})"},
                         Case{ChatsRead::UnreadMessages, "telegram_get_unread_messages",
                              R"({"additionalProperties":false,"properties":{"cursor":{"description":"Opaque )"
                              R"(nextCursor from the preceding call.","type":"string"}},"type":"object"})"}}) {
        SCOPED_TRACE(c.name);
        const auto definition = tool(c.read).definition("any");
        EXPECT_EQ(definition.name, c.name);
        EXPECT_EQ(tool(c.read).name(), c.name);
        EXPECT_EQ(definition.parameters.dump(), c.parameters);
        EXPECT_TRUE(tool(c.read).read_arguments(Json::array()));
        EXPECT_TRUE(tool(c.read).read_arguments(json::parse(R"({"anything":1,"anything":2})").value()));
    }
    EXPECT_TRUE(tool(ChatsRead::ListChats).definition("").description.starts_with("List all Telegram chats added"));
    // Through the framework's entry, as the model's text arrives.
    const auto entry = [&](ChatsRead read, std::string_view text) {
        auto result = ToolEntry(std::make_shared<TelegramChatsTool>(tool(read))).call(text);
        return result ? std::string("ran") : result.error().to_string();
    };
    EXPECT_EQ(entry(ChatsRead::ListChats, R"("x")"), "invalid type: string \"x\", expected struct EmptyArgs");
    EXPECT_EQ(entry(ChatsRead::UnreadMessages, R"({"cursor":"a","cursor":"b"})"), "duplicate field `cursor`");
    EXPECT_EQ(entry(ChatsRead::UnreadMessages, R"({"cursor":5})"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(entry(ChatsRead::UnreadMessages, " null "), "ran");
    EXPECT_EQ(entry(ChatsRead::UnreadMessages, R"({"cursor":null})"), "ran");
    EXPECT_EQ(entry(ChatsRead::ListUnreadChats, "[]"), "ran");
    const auto seen = m_page.seen();
    ASSERT_EQ(seen.size(), 3u) << "a refused argument asks nobody";
    EXPECT_TRUE(seen[0]["args"]["cursor"].is_null());
}

TEST_F(TelegramToolsTest, EachWayThePageAnswersBecomesTheResultAndLeavesNoEntry) {
    using Kind = PageAnswer::Kind;
    struct Case {
        const char* name;
        PageAnswer page;
        std::string expected;
        bool times_out = false;
    };
    const std::vector<Case> cases{
        {"data", {Kind::Ok, Json::parse(R"({"total":0,"chats":[]})")}, R"({"chats":[],"total":0})"},
        {"a text", {Kind::Ok, Json("plain \"words\"")}, "plain \"words\""},
        {"signed out", {Kind::Error, nullptr, "Telegram is not authorized"}, "Telegram is not authorized"},
        {"an error without text", {Kind::Error}, "Telegram request failed"},
        {"twice", {Kind::Ok, Json(1), std::nullopt, 0ms, 2}, "1"},
        {"never", {Kind::Never}, "Telegram did not respond within 30 seconds", true},
        {"late", {Kind::Ok, Json(2), std::nullopt, 1500ms}, "Telegram did not respond within 30 seconds", true},
        {"no page call", {Kind::StartFails, nullptr, "no browser"}, "Telegram is unavailable: no browser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.times_out) use_short_limit();
        m_page.script({c.page});
        EXPECT_EQ(answer(ChatsRead::ListChats), c.expected);
        EXPECT_EQ(m_bridge.pending_count(), 0u);
    }
    const auto seen = m_page.seen();
    ASSERT_EQ(seen.size(), cases.size());
    EXPECT_EQ(seen[0]["name"], "agentListChats");
    EXPECT_EQ(json::dump(seen[0]["args"]["chats"]), added_chats);
}

TEST_F(TelegramToolsTest, TheUnreadPagesCarryTheCursorWhichIsNeverLogged) {
    log::set_max_level(log::Level::Trace);
    (void)telegram_log();
    EXPECT_EQ(answer(ChatsRead::UnreadMessages, json::parse(R"({"cursor":"secret-cursor-2"})").value()).substr(0, 6),
              R"({"for")");
    EXPECT_EQ(answer(ChatsRead::UnreadMessages, Json::object()).substr(0, 6), R"({"for")");
    EXPECT_EQ(answer(ChatsRead::ListUnreadChats).substr(0, 6), R"({"for")");
    const auto seen = m_page.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["name"], "agentUnreadMessages");
    EXPECT_EQ(seen[0]["args"]["cursor"], "secret-cursor-2");
    EXPECT_TRUE(seen[1]["args"]["cursor"].is_null());
    EXPECT_EQ(seen[2]["name"], "agentListUnreadChats");
    EXPECT_EQ(json::dump(seen[2]["args"]["chats"]), added_chats);
    EXPECT_EQ(telegram_log(), (std::vector<std::string>{
                                  "INFO brindlecourt_lib::plugins::agent::tools::telegram "
                                  "[agent::telegram_get_unread_messages] call cursor=true",
                                  "INFO brindlecourt_lib::plugins::agent::tools::telegram "
                                  "[agent::telegram_get_unread_messages] call cursor=false",
                                  "INFO brindlecourt_lib::plugins::agent::tools::telegram "
                                  "[agent::telegram_list_unread_chats] call",
                              }));
}

TEST_F(TelegramToolsTest, NoAddedChatsStillAskThePageWithAnEmptyList) {
    (void)m_harness.sql_rows("UPDATE app_state SET active_context_id = NULL");
    m_page.script({{PageAnswer::Kind::Ok, Json::parse(R"({"chats":[],"total":0})")}});
    EXPECT_EQ(answer(ChatsRead::ListChats), R"({"chats":[],"total":0})");
    ASSERT_EQ(m_page.seen().size(), 1u);
    EXPECT_EQ(json::dump(m_page.seen()[0]["args"]["chats"]), "[]");
}

TEST_F(TelegramToolsTest, TenCallsAtOnceGetTheirOwnAnswers) {
    std::vector<PageAnswer> script;
    for (int i = 0; i < 10; ++i) {
        script.push_back({PageAnswer::Kind::Ok, nullptr, std::nullopt, std::chrono::milliseconds((10 - i) * 15)});
    }
    m_page.script(script);  // the first asked answers last
    std::vector<std::future<std::pair<std::string, std::string>>> calls;
    for (int i = 0; i < 10; ++i) {
        calls.push_back(std::async(std::launch::async, [this, i] {
            const ChatsRead read = i % 2 ? ChatsRead::ListChats : ChatsRead::ListUnreadChats;
            auto result = tool(read).call(Json::object());
            return std::pair{result ? result_text(*result) : result.error().message, std::string()};
        }));
    }
    std::set<std::string> answers;
    for (auto& call : calls) answers.insert(call.get().first);
    EXPECT_EQ(answers.size(), 10u);
    std::set<std::string> asked;
    for (const auto& request : m_page.seen()) asked.insert(json::dump(Json{{"for", request["args"]["requestId"]}}));
    EXPECT_EQ(answers, asked) << "each call got the answer to its own request";
    EXPECT_EQ(m_bridge.pending_count(), 0u);
}

TEST_F(TelegramToolsTest, WithoutAMessengerTabTheRealRequestTimesOut) {
    use_short_limit();
    const TelegramChatsTool real(ChatsRead::ListChats, context());
    auto result = real.call(Json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Telegram did not respond within 30 seconds");
    EXPECT_EQ(m_bridge.pending_count(), 0u);
}

}  // namespace
}  // namespace bc::plugins::agent::tools::telegram
