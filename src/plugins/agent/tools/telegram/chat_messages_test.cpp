// telegram_get_chat_messages on the real database, the LLM peer as the chat
// matcher, the bridge's chat choice answered through its commands, and the
// scripted messenger page.

#include "plugins/agent/tools/telegram/chat_messages.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/telegram/testing_messenger_page.hpp"
#include "plugins/agent/tools/testing_tools.hpp"

namespace bc::plugins::agent::tools::telegram {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const util::rfc3339::Instant fixed_now = sys_days(2024y / May / 10) + 12h + 500ms;
constexpr std::int64_t fixed_seconds = 1715342400;  // 2024-05-10T12:00:00Z

class ChatMessagesTest : public agent::testing::AgentFixture {
protected:
    std::string extra_seed() const override { return tools::testing::chats_seed(); }
    const AgentBridge& bridge() const { return m_harness.app().state<AgentBridge>(); }
    TelegramGetChatMessagesTool tool(std::optional<AgentBridge> with = std::nullopt) {
        m_page.answer_through(with.value_or(bridge()));
        return TelegramGetChatMessagesTool(
            AgentToolContext(m_harness.app(), with.value_or(bridge()), db(), "chat-1"),
            {llm::ProviderClient::make(peer().base(), llm::SecretBuffer("test-key")).value(), "m"}, m_page.start(),
            [] { return fixed_now; });
    }
    // The result text as the model gets it through the framework.
    std::string run(std::string_view arguments, std::optional<AgentBridge> with = std::nullopt) {
        auto result = ToolEntry(std::make_shared<TelegramGetChatMessagesTool>(tool(with))).call(arguments);
        return result ? *result : result.error().to_string();
    }
    std::future<std::string> start(std::string arguments, std::optional<AgentBridge> with = std::nullopt) {
        return std::async(std::launch::async, [this, arguments, with] { return run(arguments, with); });
    }
    void matcher(std::string reply) const { ASSERT_TRUE(peer().script(Json::array({Json{{"text", reply}}}))); }
    // The n-th choice shown to the user, once it came.
    Json choice(std::size_t n) {
        for (int i = 0; i < 6000; ++i) {
            std::size_t seen = 0;
            for (const auto& event : events()) {
                if (event["event"] != "agent-operation-request-event") continue;
                if (seen++ == n) return event["payload"];
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no choice was shown";
        return nullptr;
    }
    Json pick(const std::string& id, Json chat) {
        return call("agent_bridge_resolve",
                    {{"requestId", id}, {"result", {{"type", "telegramChatChoice"}, {"data", {{"chatId", chat}}}}}});
    }

    testing::ScriptedMessengerPage m_page{AgentBridge{}};
};

TEST_F(ChatMessagesTest, TheArgumentReaderRefusesWhatIsNoU32) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"chatIds":["a"],"query":"q","days":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"chatIds":["a"],"query":"q","days":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"chatIds":["a"],"query":"q","days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"chatIds":["a"],"query":"q","query":"r"})", "duplicate field `query`"},
        {R"({"chatIds":["a"]})", "missing field `query`"},
        {R"({"query":"q"})", "missing field `chatIds`"},
        {R"({"chatIds":[1],"query":"q"})", "invalid type: integer `1`, expected a string"},
        {"[]", "invalid type: sequence, expected struct GetChatMessagesArgs"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(text), expected);
    }
    EXPECT_TRUE(peer().requests().value().empty()) << "a refused argument asks nobody";
    const auto read = tool().read_arguments(json::parse(R"({"chatIds":[],"query":"q","days":4294967295})").value());
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(json::dump(*read), R"({"chatIds":[],"query":"q","days":4294967295})");
    EXPECT_EQ(tool().definition("").parameters["required"].dump(), R"(["chatIds","query"])");
}

TEST_F(ChatMessagesTest, TheStartOfThePeriod) {
    struct Case {
        std::optional<std::uint32_t> days;
        std::optional<std::string> since;
        std::variant<std::int64_t, std::string> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, fixed_seconds - 86400},
        {5, "2024-05-01T10:00:00Z", fixed_seconds - 5 * 86400},
        {3650, std::nullopt, fixed_seconds - 3650LL * 86400},
        {0, std::nullopt, std::string("days must be between 1 and 3650")},
        {3651, std::nullopt, std::string("days must be between 1 and 3650")},
        {std::nullopt, "2024-05-01T10:00:00+03:00", std::int64_t{1714546800}},
        {std::nullopt, "2024-05-01T10:00:00.999Z", std::int64_t{1714557600}},
        {std::nullopt, "2024-05-01T10:00:00",
         std::string("since must be an ISO-8601 date-time with a timezone offset")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since.value_or("-") + " " + std::to_string(c.days.value_or(0)));
        auto start = parse_since(c.days, c.since, fixed_now);
        if (std::holds_alternative<std::string>(c.expected)) {
            EXPECT_EQ(start.error().message, std::get<std::string>(c.expected));
        } else {
            EXPECT_EQ(start.value(), std::get<std::int64_t>(c.expected));
        }
    }
}

TEST_F(ChatMessagesTest, TheMatchersChatIsOfferedAfterTheGivenOneAndTheChoiceIsRead) {
    (void)tools::testing::captured_log();
    log::set_max_level(log::Level::Trace);
    (void)tools::testing::captured_log()->take();
    matcher("Sure:\n```json\n{\"candidateIds\":[\"chat-untitled\",\"not-added\",\"chat-alpha\"]}\n```");
    auto reply = start(R"({"chatIds":["chat-alpha","chat-alpha"],"query":"альфа","days":2})");
    const Json shown = choice(0);
    const std::string id = shown["id"].get<std::string>();
    EXPECT_EQ(json::dump(shown), R"({"type":"telegramChatChoice","id":")" + id +
                                     R"(","query":"альфа","chats":[{"chatId":"chat-alpha","title":"Alpha"},)"
                                     R"({"chatId":"chat-untitled","title":""}],"sourceChatId":"chat-1"})");
    EXPECT_EQ(pick(id, "chat-untitled"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(reply.get().substr(0, 6), R"({"for")");
    ASSERT_EQ(m_page.seen().size(), 1u);
    EXPECT_EQ(json::dump(m_page.seen()[0]["args"]),
              fmt::format(R"({{"chat":{{"authId":"acc-1","chatId":"chat-untitled","title":""}},"cursor":null,)"
                          R"("requestId":"{}","since":{}}})",
                          m_page.seen()[0]["args"]["requestId"].get<std::string>(), fixed_seconds - 2 * 86400));
    EXPECT_EQ(bridge().pending_count(), 0u);

    // The matcher's one request: the added chats and the user's words.
    const Json requests = peer().requests().value();
    ASSERT_EQ(requests.size(), 1u);
    const Json body = json::parse(requests[0]["body"].get<std::string>()).value();
    EXPECT_EQ(body["instructions"], matcher_preamble);
    EXPECT_EQ(body["input"].back()["content"][0]["text"],
              R"({"availableChats":[{"authId":"acc-1","chatId":"chat-alpha","title":"Alpha"},)"
              R"({"authId":"acc-1","chatId":"chat-untitled","title":""}],"userChatReference":"альфа"})");
    std::vector<std::string> lines;
    for (auto& line : tools::testing::captured_log()->take()) {
        if (line.find("telegram_get_chat_messages") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"INFO brindlecourt_lib::plugins::agent::tools::telegram "
                                              "[agent::telegram_get_chat_messages] call chat_ids=[\"chat-alpha\", "
                                              "\"chat-alpha\"] days=Some(2) since=None cursor=false"});
}

TEST_F(ChatMessagesTest, EveryWayTheChoiceEndsIsItsOwnText) {
    struct Case {
        const char* name;
        std::function<Json(const std::string& id)> answer;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"cancelled", [&](const std::string& id) { return pick(id, nullptr); },
         "Telegram chat selection was cancelled"},
        {"not offered", [&](const std::string& id) { return pick(id, "chat-other"); },
         "Selected Telegram chat is not a candidate"},
        {"rejected",
         [&](const std::string& id) {
             return call("agent_bridge_reject", {{"requestId", id}, {"message", "Not now"}});
         },
         "Not now"},
        {"days checked after the choice", [&](const std::string& id) { return pick(id, "chat-alpha"); },
         "days must be between 1 and 3650"},
    };
    for (std::size_t at = 0; at < cases.size(); ++at) {
        SCOPED_TRACE(cases[at].name);
        matcher(R"({"candidateIds":["chat-untitled"]})");
        auto reply = start(R"({"chatIds":["chat-alpha"],"query":"a","days":3651})");
        const std::string id = choice(at)["id"].get<std::string>();
        EXPECT_EQ(cases[at].answer(id), (Json{{"ok", nullptr}}));
        EXPECT_EQ(reply.get(), cases[at].expected);
        EXPECT_EQ(bridge().pending_count(), 0u);
    }
    EXPECT_TRUE(m_page.seen().empty()) << "nothing was read";

    // Unanswered: the bridge's limit, its time-out event, nothing left.
    bridge::AgentBridgeOptions options;
    options.human_limit = 300ms;
    const AgentBridge hurried = AgentBridge::create(std::move(options));
    matcher(R"({"candidateIds":["chat-untitled"]})");
    EXPECT_EQ(run(R"({"chatIds":["chat-alpha"],"query":"a"})", hurried),
              "Telegram chat choice was not answered in time");
    EXPECT_EQ(hurried.pending_count(), 0u);
    const auto all = events();
    EXPECT_EQ(all.back()["event"], "agent-operation-timeout-event");
}

TEST_F(ChatMessagesTest, ACursorPageAsksNobodyAndCandidatesAreChecked) {
    EXPECT_EQ(
        run(R"({"chatIds":["chat-alpha"],"query":"a","cursor":"page-2","since":"2024-05-01T10:00:00Z"})").substr(0, 6),
        R"({"for")");
    EXPECT_TRUE(peer().requests().value().empty()) << "no model request";
    EXPECT_EQ(m_page.seen().at(0)["args"]["cursor"], "page-2");
    EXPECT_EQ(m_page.seen().at(0)["args"]["since"], 1714557600);

    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"chatIds":["chat-other"],"query":"a","cursor":"c"})",
         "Telegram chat chat-other is not added to the active application context"},
        {R"({"chatIds":["chat-alpha","chat-deleted"],"query":"a","cursor":"c"})",
         "Telegram chat chat-deleted is not added to the active application context"},
        {R"({"chatIds":[],"query":"a","cursor":"c"})", "No Telegram chat candidates supplied"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(text), expected);
    }

    struct Matcher {
        const char* reply;
        std::string expected;
    };
    for (const Matcher& m :
         {Matcher{"no object here", "Telegram semantic matching returned no JSON object"},
          Matcher{"{\"candidateIds\":[", "Telegram semantic matching returned incomplete JSON"},
          Matcher{"} then {", "Telegram semantic matching returned incomplete JSON"},
          Matcher{"{\"candidateIds\":[]} and more }", "Invalid Telegram semantic match result: "},
          Matcher{"{\"candidateIds\":[],\"candidateIds\":[]}",
                  "Invalid Telegram semantic match result: duplicate field `candidateIds`"},
          Matcher{"{\"other\":1}", "Invalid Telegram semantic match result: missing field `candidateIds`"},
          Matcher{"{\"candidateIds\":[\"nobody\"]}", "No Telegram chat candidates supplied"}}) {
        SCOPED_TRACE(m.reply);
        matcher(m.reply);
        EXPECT_TRUE(run(R"({"chatIds":[],"query":"a"})").starts_with(m.expected));
    }
    ASSERT_TRUE(peer().script(Json::array({Json{{"status", 500}, {"body", R"({"error":{"message":"down"}})"}}})));
    EXPECT_EQ(run(R"({"chatIds":["chat-alpha"],"query":"a"})"),
              "Telegram semantic matching failed: provider answered 500: down");
}

TEST_F(ChatMessagesTest, TenThousandChatIdsAreAnswered) {
    const auto ids = [](std::size_t n, auto id_of) {
        Json list = Json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back(id_of(i));
        return list;
    };
    const auto arguments = [](Json list) {
        return json::dump(Json{{"chatIds", std::move(list)}, {"query", "a"}, {"cursor", "c"}});
    };
    Json one_late = ids(9999, [](std::size_t) { return "chat-alpha"; });
    one_late.push_back("chat-other");
    const std::vector<std::pair<std::string, std::string>> cases{
        {arguments(one_late), "Telegram chat chat-other is not added to the active application context"},
        {arguments(ids(10000, [](std::size_t i) { return fmt::format("chat-missing-{}", 9999 - i); })),
         "Telegram chat chat-missing-9999 is not added to the active application context"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(run(text), expected);
    }
    EXPECT_TRUE(m_page.seen().empty()) << "a refused call asks no page";

    EXPECT_TRUE(run(arguments(ids(10000, [](std::size_t) { return "chat-alpha"; }))).starts_with(R"({"for")"));
    ASSERT_EQ(m_page.seen().size(), 1u);
    EXPECT_EQ(m_page.seen().at(0)["args"]["chat"]["chatId"], "chat-alpha");
}

}  // namespace
}  // namespace bc::plugins::agent::tools::telegram
