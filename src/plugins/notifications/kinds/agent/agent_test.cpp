/*
 * Exercises the agent notifications from the database lookup of a chat to the toast the user sees.
 * The fixture fills a test database with contexts and chats of several owners, and each test then
 * sets the signed-in user, the active context and the templates it needs. Some tests call
 * target::resolve or the envelope builders directly, others publish and read back the center's
 * list, the events and the toasts. Logs and events are taken out of shared buffers, so a check
 * covers what has gathered since the last take.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/agent/lifecycle.hpp"
#include "plugins/notifications/kinds/agent/target.hpp"
#include "plugins/notifications/kinds/query/testing_query_server.hpp"
#include "plugins/notifications/templates.hpp"
#include "plugins/notifications/testing_app.hpp"

namespace bc::plugins::notifications::kinds::agent {
namespace {

using target::ChatTarget;

// One server serves the whole file; SetUp starts m_db on it and TearDown stops m_db again.
db::connection::testing::TestServer* server = db::migrations::testing::add_schema_test_server("kinds-agent");

// The endings pair chats with contexts: a for the user's live context, b for the deleted one, c
// for the other user's and d for the anonymous one. chat_blank (a2) also lies in ctx_a, and
// chat_unknown is never inserted.
constexpr const char* user = "a1000000-0000-4000-8000-000000000001";
constexpr const char* other_user = "a1000000-0000-4000-8000-000000000002";
constexpr const char* ctx_a = "c1000000-0000-4000-8000-00000000000a";
constexpr const char* ctx_deleted = "c1000000-0000-4000-8000-00000000000b";
constexpr const char* ctx_other = "c1000000-0000-4000-8000-00000000000c";
constexpr const char* ctx_anon = "c1000000-0000-4000-8000-00000000000d";
constexpr const char* agent_id = "e1000000-0000-4000-8000-000000000001";
constexpr const char* chat_a = "f1000000-0000-4000-8000-00000000000a";
constexpr const char* chat_blank = "f1000000-0000-4000-8000-0000000000a2";
constexpr const char* chat_deleted = "f1000000-0000-4000-8000-00000000000b";
constexpr const char* chat_other = "f1000000-0000-4000-8000-00000000000c";
constexpr const char* chat_anon = "f1000000-0000-4000-8000-00000000000d";
constexpr const char* chat_unknown = "f1000000-0000-4000-8000-0000000000ff";

class AgentKind : public testing::NotificationsTest {
protected:
    void SetUp() override {
        NotificationsTest::SetUp();
        m_db.start(server);
        // A fatal failure inside start only leaves that function, so it has to be checked here
        // before the inserts run.
        if (HasFatalFailure()) return;
        add_context(ctx_a, user, false);
        add_context(ctx_deleted, user, true);
        add_context(ctx_other, other_user, false);
        add_context(ctx_anon, nullptr, false);
        // The contexts must exist by now, because the chats refer to them. agent_id doubles as the
        // id of the provider, so '{0}' fills both tables. The title of chat_a has outer spaces and
        // that of chat_blank is only white space, to show where trimming happens.
        m_db.exec(fmt::format(
            "INSERT INTO llm_provider (id, name, endpoint) VALUES ('{0}', 'Local', 'http://127.0.0.1:1');"
            "INSERT INTO ai_agent (id, provider_id, name) VALUES ('{0}', '{0}', 'Scout');"
            "INSERT INTO ai_chat (id, context_id, agent_id, title) VALUES ('{1}', '{2}', '{0}', ' Trip plans '),"
            " ('{3}', '{2}', '{0}', ' \t '), ('{4}', '{5}', '{0}', 'Old'), ('{6}', '{7}', '{0}', 'Theirs'),"
            " ('{8}', '{9}', '{0}', 'Anonymous');",
            agent_id, chat_a, ctx_a, chat_blank, chat_deleted, ctx_deleted, chat_other, ctx_other, chat_anon,
            ctx_anon));
        // Tests start with `user` signed in; those that need another owner call set_owner
        // themselves.
        set_owner(user);
        // Drops whatever the setup logged, since tests compare the complete log afterwards.
        take_logs();
    }
    void TearDown() override {
        m_db.stop();
        NotificationsTest::TearDown();
    }

    // A context of `owner` (null: anonymous) with a browser profile of the same owner.
    void add_context(const char* id, const char* owner, bool deleted) {
        // The cast gives NULL a type, so the same SQL text works for an anonymous owner and a
        // named one.
        const std::string who = owner ? fmt::format("'{}'::uuid", owner) : "NULL::uuid";
        // IS NOT DISTINCT FROM treats two NULLs as equal; a plain = would never find the anonymous
        // profile. The first statement adds a profile only if the owner has no live one, so
        // ctx_deleted shares the profile made for ctx_a. The second takes the profile's id through
        // its SELECT.
        m_db.exec(fmt::format(
            "INSERT INTO cef_profile (name, user_id) SELECT 'Default', {0} WHERE NOT EXISTS "
            "(SELECT 1 FROM cef_profile WHERE user_id IS NOT DISTINCT FROM {0} AND NOT deleted);"
            "INSERT INTO context (id, title, color, user_id, cef_profile_id, deleted) SELECT '{1}', 'C', '#112233', "
            "{0}, id, {2} FROM cef_profile WHERE user_id IS NOT DISTINCT FROM {0} AND NOT deleted LIMIT 1;",
            who, id, deleted ? "true" : "false"));
    }
    void set_owner(const char* owner) {
        m_db.exec(owner ? fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}'", owner)
                        : std::string("UPDATE app_state SET last_authenticated_user_id = NULL"));
    }

    // The parameter exists for the one test that needs an empty file_read text. The ask texts
    // stand in the order of the request kinds 0 to 6, and ARequestAsksWithTheTemplateOfItsKind
    // depends on that order.
    void set_templates(std::string file_read = "Read file?") {
        templates::NotificationTemplates set;
        set.agent.replied = "Replied to you";
        set.agent.ask = {"Search files?", std::move(file_read), "Write file?", "Copy file?",
                         "Move file?",    "Delete file?",       "Choose chat:"};
        texts().set(set);
    }

    // The published envelopes, with the random part of a reply's id and the
    // time replaced by fixed values.
    std::vector<std::string> published() {
        std::vector<std::string> out;
        for (auto& [name, payload] : take_parsed_events()) {
            // Other events stay in the result with their name, so an unexpected one makes the
            // comparison fail instead of vanishing.
            if (name != "notification-published-event") {
                out.push_back(name + " " + payload.dump());
                continue;
            }
            Json envelope = std::move(payload["envelope"]);
            EXPECT_TRUE(envelope["receivedAt"].is_number_integer());
            envelope["receivedAt"] = 0;
            auto id = envelope["id"].get<std::string>();
            if (id.starts_with("agent:reply:")) {
                // The prefix has 12 characters and a UUID in text form 36, so a whole id has 48.
                // The length is checked before the id is overwritten, as the fixed value would
                // hide a malformed one.
                EXPECT_EQ(id.size(), std::string("agent:reply:").size() + 36) << id;
                envelope["id"] = "agent:reply:<uuid>";
            }
            out.push_back(envelope.dump());
        }
        return out;
    }

    // Equal to what target::resolve gives for chat_a, title untrimmed, so the envelope builders
    // can be tested without a lookup.
    ChatTarget chat_a_target() const { return ChatTarget{chat_a, ctx_a, agent_id, "Scout", " Trip plans "}; }

    query::testing::QueryServer m_db;
};

// Walks through the ownership rules of target::resolve by changing the signed-in user from case to
// case. The titles are expected exactly as stored, because trimming is left to system_text. For
// the id in upper case the result keeps the spelling of the caller, not the one in the database.
TEST_F(AgentKind, ResolveFindsOnlyLiveChatsOfTheSignedInUser) {
    struct Case {
        const char* name;
        const char* owner;
        std::string chat_id;
        std::optional<ChatTarget> expected;
    };
    const Case cases[] = {
        {"a chat of the user's context", user, chat_a, ChatTarget{chat_a, ctx_a, agent_id, "Scout", " Trip plans "}},
        {"a blank title is still a text", user, chat_blank, ChatTarget{chat_blank, ctx_a, agent_id, "Scout", " \t "}},
        {"a chat of a deleted context", user, chat_deleted, std::nullopt},
        {"a chat of another user's context", user, chat_other, std::nullopt},
        {"an anonymous context while someone is signed in", user, chat_anon, std::nullopt},
        {"an unknown chat", user, chat_unknown, std::nullopt},
        {"an id in upper case is the same UUID", user, "F1000000-0000-4000-8000-00000000000A",
         ChatTarget{"F1000000-0000-4000-8000-00000000000A", ctx_a, agent_id, "Scout", " Trip plans "}},
        {"an anonymous context while nobody is signed in", nullptr, chat_anon,
         ChatTarget{chat_anon, ctx_anon, agent_id, "Scout", "Anonymous"}},
        {"the user's chat while nobody is signed in", nullptr, chat_a, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The owner is part of the case: chat_a resolves for `user` but not once nobody is signed
        // in, and chat_anon does the reverse.
        set_owner(c.owner);
        EXPECT_EQ(target::resolve(app(), c.chat_id), c.expected);
    }
    // A chat that is not found is an ordinary result and leaves no warning.
    EXPECT_TRUE(take_logs().empty());
}

// Uses the query hook first to watch the real query and then to replace its rows, which reaches
// results the schema would hardly produce.
TEST_F(AgentKind, ResolveTakesTheChatIdAsItsOneParameterAndWarnsOnlyWhenTheQueryFails) {
    std::vector<std::string> seen;
    m_db.set_hook([&seen](std::string_view sql,
                          const query::Params& params) -> std::optional<std::optional<Result<query::Rows>>> {
        seen.push_back(std::string(sql) + "\n" + Json(params).dump());
        // The outer nullopt lets the query go on to the database, so the resolve below still finds
        // chat_a while the hook only records.
        return std::nullopt;
    });
    ASSERT_TRUE(target::resolve(app(), chat_a));
    // One entry in the vector also proves that a single query ran; the id travels as a parameter
    // and not inside the SQL text.
    EXPECT_EQ(seen, std::vector<std::string>{std::string(target::resolve_sql) + "\n[\"" + chat_a + "\"]"});
    // Removes the recording hook, so that the next query meets the database's own uuid cast.
    m_db.set_hook({});

    // The cast refuses an id that is no UUID: the one failure that warns.
    EXPECT_EQ(target::resolve(app(), "chat-7"), std::nullopt);
    EXPECT_EQ(take_logs(),
              std::vector<std::string>{
                  "WARN [resolve] failed to resolve target: invalid input syntax for type uuid: \"chat-7\""});

    // Rows of the wrong shape give nothing, silently.
    struct Shape {
        const char* name;
        const char* rows;
    };
    const Shape shapes[] = {
        {"no context id", R"([{"context_id":null,"chat_title":"T","agent_id":"a","agent_name":"n"}])"},
        {"an agent name that is no text", R"([{"context_id":"c","chat_title":"T","agent_id":"a","agent_name":7}])"},
        {"no agent id", R"([{"context_id":"c","chat_title":"T","agent_name":"n"}])"},
        {"a row that is no object", R"([["c","T","a","n"]])"},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        m_db.set_hook(
            [&s](std::string_view, const query::Params&) -> std::optional<std::optional<Result<query::Rows>>> {
                // The filled outer optional answers the query with these rows, and the database
                // does not get to see it.
                return std::optional<Result<query::Rows>>(Result<query::Rows>(Json::parse(s.rows).get<query::Rows>()));
            });
        EXPECT_EQ(target::resolve(app(), chat_a), std::nullopt);
    }
    // A title that is no text is left out.
    m_db.set_hook([](std::string_view, const query::Params&) -> std::optional<std::optional<Result<query::Rows>>> {
        return std::optional<Result<query::Rows>>(
            Result<query::Rows>(Json::parse(R"([{"context_id":"c","chat_title":null,"agent_id":"a","agent_name":"n"}])")
                                    .get<query::Rows>()));
    });
    // Context id, agent id and agent name are required, the title is not: a null title still gives
    // a target, with chat_title absent.
    EXPECT_EQ(target::resolve(app(), chat_a), (ChatTarget{chat_a, "c", "a", "n", std::nullopt}));
    EXPECT_TRUE(take_logs().empty());

    // No database at all: nothing, silently.
    m_db.stop();
    EXPECT_EQ(target::resolve(app(), chat_a), std::nullopt);
    EXPECT_TRUE(take_logs().empty());
}

// Follows three answers through the event payload, the center's list and the toast. The answer
// text may appear in the payload only, while title and body come from the chat and the template.
TEST_F(AgentKind, AnAnswerIsANotificationOfTheChatsContextWhoseToastNeverShowsTheAnswer) {
    set_templates();
    // The chat's own context is active, so the notifications go out at once and are not deferred.
    set_context(db::active_context::Context{ctx_a});
    lifecycle::publish_reply(app(), chat_a, "  Here is the plan: leave at seven.  ");
    lifecycle::publish_reply(app(), chat_a, "Second answer");
    // A blank answer is still published; its reply is null in the payload.
    lifecycle::publish_reply(app(), chat_a, " \n\t ");
    // The comparison is on the dumped JSON text, so key order and the explicit "icon":null count
    // as well. The title is "Trip plans" without the outer spaces of the stored one.
    const std::string expected_head =
        std::string(R"({"id":"agent:reply:<uuid>","kind":"agentReply","audience":{"type":"context","contextId":")") +
        ctx_a + R"("},"receivedAt":0,"content":{"source":{"key":"agent:)" + agent_id +
        R"(","name":"Scout"},"title":"Trip plans","body":"Replied to you","icon":null},"payload":{"chatId":")" +
        chat_a + R"(","reply":)";
    const std::string expected_tail = std::string(R"(},"route":{"contextId":")") + ctx_a +
                                      R"(","target":{"type":"agentChat","chatId":")" + chat_a +
                                      R"("}},"origin":"app","dedup":"once","deferral":"untilContext"})";
    EXPECT_EQ(published(),
              (std::vector<std::string>{expected_head + R"("Here is the plan: leave at seven.")" + expected_tail,
                                        expected_head + R"("Second answer")" + expected_tail,
                                        expected_head + "null" + expected_tail}));
    // Notifications of their own, a blank answer too.
    const auto listed = center::list(app());
    ASSERT_EQ(listed.size(), 3u);
    // Deduplication is set to once, so the answers stay apart only because each has an id of its
    // own.
    EXPECT_NE(listed[0].id, listed[1].id);
    EXPECT_NE(listed[1].id, listed[2].id);
    const auto toasts = shown(3);
    ASSERT_EQ(toasts.size(), 3u);
    for (const auto& toast : toasts) {
        EXPECT_EQ(toast.title, "Trip plans");
        EXPECT_EQ(toast.body, "Replied to you");
    }
    EXPECT_TRUE(take_logs("brindlecourt_lib::plugins::notifications::kinds").empty());
}

// Calls reply_envelope directly, since the payload's reply depends on the answer alone and needs
// no publishing.
TEST_F(AgentKind, TheAnswerInThePayloadIsTrimmedAndCutTo280Characters) {
    set_templates();
    const auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        std::string answer;
        Json reply;
    };
    // The letter takes two bytes in UTF-8 and the emoji four, so 280 of them are 560 and 1120
    // bytes; a limit counted in bytes would cut too early. The first case has outer white space
    // that must not count towards the limit, and U+3000 is a space outside ASCII that trimming
    // must know.
    const Case cases[] = {
        {"280 characters stay whole", " " + repeat("\u00e9", 280) + "\n", repeat("\u00e9", 280)},
        {"281 keep 280 and an ellipsis", repeat("\u00e9", 281), repeat("\u00e9", 280) + "\u2026"},
        {"emoji count as one character each", repeat("\U0001F600", 300), repeat("\U0001F600", 280) + "\u2026"},
        {"only white space is null", " \t\u3000\n ", nullptr},
        {"empty is null", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = lifecycle::reply_envelope(texts(), chat_a_target(), c.answer);
        ASSERT_TRUE(built.payload);
        EXPECT_EQ(built.payload->dump(), (Json{{"chatId", chat_a}, {"reply", c.reply}}).dump());
        // The body stays the caption in all cases, the blank answers included.
        EXPECT_EQ(built.content.body, "Replied to you");
    }
    // A blank chat title leaves the title out.
    auto blank = chat_a_target();
    // A title of white space and a missing title must end the same way, as no title at all.
    blank.chat_title = " \t ";
    EXPECT_EQ(lifecycle::reply_envelope(texts(), blank, "x").content.title, std::nullopt);
    blank.chat_title.reset();
    EXPECT_EQ(lifecycle::reply_envelope(texts(), blank, "x").content.title, std::nullopt);
}

// Checks the wording for each kind and the fields a request shares with a reply, then the two
// edges: an empty template and kinds out of range.
TEST_F(AgentKind, ARequestAsksWithTheTemplateOfItsKind) {
    struct Case {
        std::uint8_t kind;
        const char* subject;
        const char* body;
    };
    // The last case shows trimming of the joined text: "Choose chat:", a space and "  Family  "
    // keep the three spaces in the middle and lose the two at the end.
    const Case cases[] = {
        {0, "*.pdf", "Search files? *.pdf"},        {1, "notes/plan.md", "Read file? notes/plan.md"},
        {2, "out.txt", "Write file? out.txt"},      {3, "a.txt", "Copy file? a.txt"},
        {4, "b.txt", "Move file? b.txt"},           {5, "/tmp/c.txt", "Delete file? /tmp/c.txt"},
        {6, "  Family  ", "Choose chat:   Family"},
    };
    set_templates();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto pending = lifecycle::PendingRequest::make("req-" + std::to_string(c.kind), chat_a, c.subject, c.kind);
        ASSERT_TRUE(pending) << pending.error().to_string();
        const auto built = lifecycle::request_envelope(texts(), *pending, chat_a_target());
        EXPECT_EQ(built.id, "agent:request:req-" + std::to_string(c.kind));
        EXPECT_EQ(built.kind, envelope::NotificationKind::AgentRequest);
        EXPECT_EQ(built.content.body, c.body);
        EXPECT_EQ(built.content.title, "Trip plans");
        ASSERT_TRUE(built.payload);
        // The payload carries the subject untouched, so "  Family  " keeps its spaces here
        // although the body is trimmed.
        EXPECT_EQ(
            built.payload->dump(),
            (Json{{"chatId", chat_a}, {"requestId", "req-" + std::to_string(c.kind)}, {"subject", c.subject}}).dump());
        EXPECT_EQ(built.audience, envelope::Audience::context(ctx_a));
        EXPECT_EQ(built.route, (route::NotificationRoute{ctx_a, route::RouteTarget(route::AgentChat{chat_a})}));
        EXPECT_EQ(built.dedup, envelope::Dedup::Once);
        EXPECT_EQ(built.deferral, envelope::Deferral::UntilContext);
    }
    // An empty fileRead text leaves the path alone.
    set_templates("");
    auto read = lifecycle::PendingRequest::make("r", chat_a, "notes/plan.md", 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(lifecycle::request_envelope(texts(), *read, chat_a_target()).content.body, "notes/plan.md");

    // 7 is the first number past the last kind, and 255 the largest a std::uint8_t holds.
    auto seven = lifecycle::PendingRequest::make("r", chat_a, "x", 7);
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().to_string(), "request kind 7 is not one of 0 to 6");
    EXPECT_FALSE(lifecycle::PendingRequest::make("r", chat_a, "x", 255));
}

// Leaves out set_templates on purpose: missing texts must not stop a notification.
TEST_F(AgentKind, WithoutTemplatesBothArePublishedAndEachTextWarnsOnce) {
    set_context(db::active_context::Context{ctx_a});
    lifecycle::publish_reply(app(), chat_a, "Done");
    auto pending = lifecycle::PendingRequest::make("req-1", chat_a, "notes/plan.md", 1);
    ASSERT_TRUE(pending);
    lifecycle::publish_request(app(), *pending);
    const auto listed = center::list(app());
    ASSERT_EQ(listed.size(), 2u);
    // The list has the newest first, so the request published second is at index 0.
    EXPECT_EQ(listed[0].id, "agent:request:req-1");
    EXPECT_EQ(listed[0].content.body, "notes/plan.md");
    // A reply has nothing to fall back on and loses its body, whereas the request above keeps its
    // subject.
    EXPECT_EQ(listed[1].content.body, std::nullopt);
    EXPECT_EQ(listed[1].payload->dump(), (Json{{"chatId", chat_a}, {"reply", "Done"}}).dump());
    // Two warnings for two notifications: the templates are looked up once per envelope.
    EXPECT_EQ(take_logs("brindlecourt_lib::plugins::notifications::kinds"),
              (std::vector<std::string>{"WARN [agent_templates] localized templates are not set yet",
                                        "WARN [agent_templates] localized templates are not set yet"}));
}

// Runs the refused chats through both publish functions, where an unresolved target has to end the
// call before anything reaches the center.
TEST_F(AgentKind, ChatsOutsideTheUsersContextsGiveNoNotification) {
    set_templates();
    set_context(db::active_context::Context{ctx_a});
    for (const char* chat : {chat_deleted, chat_other, chat_anon, chat_unknown}) {
        SCOPED_TRACE(chat);
        lifecycle::publish_reply(app(), chat, "Done");
        // The same request id can be used for all four chats because none of them gets as far as
        // being published.
        auto pending = lifecycle::PendingRequest::make("req", chat, "a.txt", 3);
        ASSERT_TRUE(pending);
        lifecycle::publish_request(app(), *pending);
    }
    EXPECT_TRUE(take_logs("brindlecourt_lib::plugins::notifications::kinds").empty());
    // A malformed id makes the query itself fail, which is logged, unlike the valid ids above that
    // merely match nothing.
    lifecycle::publish_reply(app(), "not-a-uuid", "Done");
    EXPECT_EQ(take_logs("brindlecourt_lib::plugins::notifications::kinds"),
              std::vector<std::string>{
                  "WARN [resolve] failed to resolve target: invalid input syntax for type uuid: \"not-a-uuid\""});
    // Both are checked, as a deferred notification would send no event yet.
    EXPECT_TRUE(center::list(app()).empty());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(AgentKind, ARequestInAnotherContextWaitsForIt) {
    set_templates();
    // Any context but ctx_a would do here; the request belongs to ctx_a and so has to wait.
    set_context(db::active_context::Context{ctx_anon});
    auto pending = lifecycle::PendingRequest::make("req-9", chat_a, "a.txt", 5);
    ASSERT_TRUE(pending);
    lifecycle::publish_request(app(), *pending);
    EXPECT_TRUE(take_events().empty());
    // The switch must come before deliver_deferred, which is what then releases the waiting
    // request.
    set_context(db::active_context::Context{ctx_a});
    center::deliver_deferred(app());
    const auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(R"("id":"agent:request:req-9")"), std::string::npos) << events[0];
    // at(0) throws on an empty list, so a missing toast fails the test instead of reading past the
    // end.
    EXPECT_EQ(shown(1).at(0).body, "Delete file? a.txt");
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::agent
