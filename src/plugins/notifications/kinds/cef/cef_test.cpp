#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "plugins/notifications/kinds/cef/lifecycle.hpp"
#include "plugins/notifications/kinds/query/testing_query_server.hpp"
#include "plugins/notifications/testing_app.hpp"
#include "runtime/runtime.hpp"

namespace bc::plugins::notifications::kinds::cef {
namespace {

using types::CefNotification;
using types::InContext;
using types::MessengerTab;

constexpr std::int64_t now = 1700000000000;
constexpr const char* ctx = "0b5c1e7a-3d2f-4a61-8e9b-7c4d2a1f0e36";

CefNotification page_notification(std::optional<types::CefNotificationOwner> owner) {
    return CefNotification{.timestamp = now - 5000,
                           .page_owner = std::move(owner),
                           .notification_id = "n1",
                           .page_origin = "https://mail.example.org",
                           .document_url = "https://mail.example.org/inbox?id=7",
                           .title = "New mail",
                           .body = "From Ada"};
}

// The envelope's fields that vary, as compact JSON.
std::string varying(const envelope::NotificationEnvelope& built) {
    const Json all = envelope::write_json(built);
    Json out = Json::object();
    for (const char* key : {"id", "audience", "receivedAt", "content", "route"}) out[key] = all[key];
    return out.dump();
}

db::connection::testing::TestServer* server = db::migrations::testing::add_schema_test_server("kinds-cef");

constexpr const char* user = "a2000000-0000-4000-8000-000000000001";
constexpr const char* chat_row = "d2000000-0000-4000-8000-000000000001";
constexpr const char* lifecycle_target = "brindlecourt_lib::plugins::notifications::kinds::cef";

using QueryAnswer = std::optional<std::optional<Result<query::Rows>>>;

QueryAnswer no_rows() { return std::optional<Result<query::Rows>>(Result<query::Rows>(query::Rows{})); }

// The centre's test application; open_database adds a real server with the
// user's context, active, and the messenger tab "tab-chat" added to it as an
// external chat.
class CefKind : public testing::NotificationsTest {
protected:
    void TearDown() override {
        // The chat worker ends before the database it reads goes.
        lifecycle::testing::reset(app());
        m_db.stop();
        NotificationsTest::TearDown();
    }

    // The tests that reach the database start with this.
    void open_database() {
        m_db.start(server);
        if (HasFatalFailure()) return;
        m_db.exec(fmt::format(
            "INSERT INTO cef_profile (name, user_id) VALUES ('Default', '{0}');"
            "INSERT INTO context (id, title, color, user_id, cef_profile_id) "
            "SELECT '{1}', 'C', '#112233', '{0}', id FROM cef_profile WHERE user_id = '{0}';"
            "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) "
            "VALUES ('{2}', 'External', '', 'tab-chat', '{{\"title\": \"Team\"}}');"
            "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) "
            "VALUES (gen_random_uuid(), '{1}', '{2}', 'External', '', 'tab-chat', 'Team');"
            "UPDATE app_state SET last_authenticated_user_id = '{0}';",
            user, ctx, chat_row));
        set_context(db::active_context::Context{ctx});
        take_logs();
    }

    // The published and updated events as "published <id> <audience> <route>" and "updated <id>".
    std::vector<std::string> short_events() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : take_parsed_events()) {
            if (name == "notification-published-event") {
                const Json& e = payload["envelope"];
                out.push_back("published " + e["id"].get<std::string>() + " " + e["audience"].dump() + " " +
                              e["route"].dump());
            } else if (name == "notification-updated-event") {
                out.push_back("updated " + payload["id"].get<std::string>());
            } else {
                out.push_back(name + " " + payload.dump());
            }
        }
        return out;
    }
    // Waits (30 s at most) until `count` events arrived; keeps them.
    std::size_t events_after(std::size_t count) {
        std::vector<std::string> all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
            for (auto& e : short_events()) all.push_back(std::move(e));
            if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        m_seen.insert(m_seen.end(), all.begin(), all.end());
        return all.size();
    }

    query::testing::QueryServer m_db;
    std::vector<std::string> m_seen;
};

CefNotification from_messenger_tab(std::string tab, std::string id, std::string title = "Ping") {
    auto n = page_notification(MessengerTab{std::move(tab)});
    n.notification_id = std::move(id);
    n.title = std::move(title);
    return n;
}

TEST_F(CefKind, ToEnvelopeTable) {
    struct Case {
        std::string name;
        CefNotification notification;
        std::string expected;
    };
    const auto with = [](CefNotification n, auto change) {
        change(n);
        return n;
    };
    const InContext tab{ctx, "tab-1"};
    const std::string site_route =
        std::string(R"("route":{"contextId":")") + ctx + R"(","target":{"type":"site","tabId":"tab-1","url":)";
    const std::string to_ctx = std::string(R"("audience":{"type":"context","contextId":")") + ctx + R"("})";
    const std::string mail_content =
        R"("content":{"source":{"key":"https://mail.example.org","name":"mail.example.org"},"title":"New mail","body":"From Ada","icon":null})";
    const std::string url_512 = "https://mail.example.org/" + std::string(512 - 25, 'a');
    const Case cases[] = {
        {"a tab of a context routes to the document", page_notification(tab),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             "," + site_route + R"("https://mail.example.org/inbox?id=7"}}})"},
        {"a context without a tab: addressed, no route", page_notification(InContext{ctx, std::nullopt}),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             R"(,"route":null})"},
        {"the messenger tab: unaddressed until the chat worker", page_notification(MessengerTab{"telegram"}),
         R"({"id":"cef:https://mail.example.org:n1","audience":{"type":"unaddressed"},"receivedAt":1699999995000,)" +
             mail_content + R"(,"route":null})"},
        {"no owner", page_notification(std::nullopt),
         R"({"id":"cef:https://mail.example.org:n1","audience":{"type":"unaddressed"},"receivedAt":1699999995000,)" +
             mail_content + R"(,"route":null})"},
        {"a future timestamp gives now, texts trimmed, blank title absent",
         with(page_notification(std::nullopt),
              [](CefNotification& n) {
                  n.timestamp = now + 60000;
                  n.title = " \t\u3000 ";
                  n.body = "\n From Ada \u00a0";
              }),
         R"({"id":"cef:https://mail.example.org:n1","audience":{"type":"unaddressed"},"receivedAt":1700000000000,)"
         R"("content":{"source":{"key":"https://mail.example.org","name":"mail.example.org"},"title":null,"body":"From Ada","icon":null},"route":null})"},
        {"timestamp 0: no receivedAt",
         with(page_notification(std::nullopt), [](CefNotification& n) { n.timestamp = 0; }),
         R"({"id":"cef:https://mail.example.org:n1","audience":{"type":"unaddressed"},"receivedAt":null,)" +
             mail_content + R"(,"route":null})"},
        {"a negative timestamp: no receivedAt",
         with(page_notification(std::nullopt), [](CefNotification& n) { n.timestamp = -1; }),
         R"({"id":"cef:https://mail.example.org:n1","audience":{"type":"unaddressed"},"receivedAt":null,)" +
             mail_content + R"(,"route":null})"},
        {"no timestamp", with(page_notification(std::nullopt), [](CefNotification& n) { n.timestamp.reset(); }),
         R"({"id":"cef:https://mail.example.org:n1","audience":{"type":"unaddressed"},"receivedAt":null,)" +
             mail_content + R"(,"route":null})"},
        {"an origin that is no URL is key and name; the route falls back to it",
         with(page_notification(tab),
              [](CefNotification& n) {
                  n.page_origin = "null";
                  n.document_url = "inbox.html";
                  n.body = "";
              }),
         R"({"id":"cef:null:n1",)" + to_ctx +
             R"(,"receivedAt":1699999995000,)"
             R"("content":{"source":{"key":"null","name":"null"},"title":"New mail","body":null,"icon":null},)" +
             site_route + R"("null"}}})"},
        {"an origin with a port names its host",
         with(page_notification(std::nullopt), [](CefNotification& n) { n.page_origin = "http://127.0.0.1:8080"; }),
         R"({"id":"cef:http://127.0.0.1:8080:n1","audience":{"type":"unaddressed"},"receivedAt":1699999995000,)"
         R"("content":{"source":{"key":"http://127.0.0.1:8080","name":"127.0.0.1"},"title":"New mail","body":"From Ada","icon":null},"route":null})"},
        {"an IPv6 origin names its bracketed host",
         with(page_notification(std::nullopt), [](CefNotification& n) { n.page_origin = "http://[::1]:8080"; }),
         R"({"id":"cef:http://[::1]:8080:n1","audience":{"type":"unaddressed"},"receivedAt":1699999995000,)"
         R"("content":{"source":{"key":"http://[::1]:8080","name":"[::1]"},"title":"New mail","body":"From Ada","icon":null},"route":null})"},
        {"an address a browser takes routes as written, not normalised",
         with(page_notification(tab),
              [](CefNotification& n) { n.document_url = "HTTPS://mail.example.org/a b/\u00fc?q=\"x\"#f#g"; }),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             "," + site_route + "\"HTTPS://mail.example.org/a b/\u00fc?q=\\\"x\\\"#f#g\"}}}"},
        {"an address with a port and an escape routes as written",
         with(page_notification(tab),
              [](CefNotification& n) { n.document_url = "https://mail.example.org:8443/a%20b?x=1#top"; }),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             "," + site_route + R"("https://mail.example.org:8443/a%20b?x=1#top"}}})"},
        {"a document URL of 512 bytes routes, trimmed",
         with(page_notification(tab), [&](CefNotification& n) { n.document_url = "  " + url_512 + "\n"; }),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             "," + site_route + "\"" + url_512 + R"("}}})"},
        {"one of 513 bytes routes to the origin",
         with(page_notification(tab), [&](CefNotification& n) { n.document_url = url_512 + "b"; }),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             "," + site_route + R"("https://mail.example.org"}}})"},
        {"a relative document URL routes to the origin",
         with(page_notification(tab), [](CefNotification& n) { n.document_url = "/inbox?id=7"; }),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             "," + site_route + R"("https://mail.example.org"}}})"},
        {"an empty document URL routes to the origin",
         with(page_notification(tab), [](CefNotification& n) { n.document_url = " "; }),
         R"({"id":"cef:https://mail.example.org:n1",)" + to_ctx + R"(,"receivedAt":1699999995000,)" + mail_content +
             "," + site_route + R"("https://mail.example.org"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = conversions::to_envelope(c.notification, now);
        EXPECT_EQ(varying(built), c.expected);
        EXPECT_EQ(built.kind, envelope::NotificationKind::Cef);
        EXPECT_EQ(built.payload, std::nullopt);
        EXPECT_EQ(built.origin, envelope::Origin::App);
        EXPECT_EQ(built.dedup, envelope::Dedup::Replace);
        EXPECT_EQ(built.deferral, envelope::Deferral::Discard);
    }
}

TEST_F(CefKind, TitleAndBodyAreCutAfterTrimming) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const std::string e_1024 = [] {
        std::string out;
        for (int i = 0; i < 1024; ++i) out += "\u00e9";
        return out;
    }();
    const Case cases[] = {
        {"1,024 characters stay whole", "  " + e_1024 + "  ", e_1024},
        {"1,025 keep 1,024 and an ellipsis", e_1024 + "xyz", e_1024 + "\u2026"},
        {"a megabyte keeps 1,024 and an ellipsis", std::string(1 << 20, 'm'), std::string(1024, 'm') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CefNotification n = page_notification(std::nullopt);
        n.title = c.text;
        n.body = c.text;
        const auto built = conversions::to_envelope(n, now);
        EXPECT_EQ(built.content.title, c.expected);
        EXPECT_EQ(built.content.body, c.expected);
    }
}

TEST_F(CefKind, WithRouteAddressesTheRoutesContext) {
    auto built = conversions::to_envelope(page_notification(MessengerTab{"telegram"}), now);
    const route::NotificationRoute to_chat{ctx, route::RouteTarget(route::Chat{"chat-key"})};
    const auto routed = lifecycle::with_route(built, to_chat);
    EXPECT_EQ(routed.audience, envelope::Audience::context(ctx));
    EXPECT_EQ(routed.route, to_chat);
    // A route outside contexts keeps the audience.
    const route::NotificationRoute outside{std::nullopt, route::RouteTarget(route::AppUpdate{})};
    const auto kept = lifecycle::with_route(built, outside);
    EXPECT_EQ(kept.audience, envelope::Audience::unaddressed());
    EXPECT_EQ(kept.route, outside);
}

TEST_F(CefKind, ARepeatedIdReplacesTheJournalEntry) {
    set_context(db::active_context::Context{ctx});
    auto first = page_notification(InContext{ctx, "tab-1"});
    lifecycle::publish(app(), first);
    auto second = first;
    second.title = "Newer mail";
    lifecycle::publish(app(), second);
    const std::string route =
        std::string(R"({"contextId":")") + ctx +
        R"(","target":{"type":"site","tabId":"tab-1","url":"https://mail.example.org/inbox?id=7"}})";
    EXPECT_EQ(short_events(), (std::vector<std::string>{std::string("published cef:https://mail.example.org:n1 "
                                                                    R"({"type":"context","contextId":")") +
                                                            ctx + R"("} )" + route,
                                                        "updated cef:https://mail.example.org:n1"}));
    const auto listed = center::list(app());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].content.title, "Newer mail");
    // Another origin with the same engine id is another notification.
    auto elsewhere = first;
    elsewhere.page_origin = "https://chat.example.org";
    lifecycle::publish(app(), elsewhere);
    EXPECT_EQ(center::list(app()).size(), 2u);
}

TEST_F(CefKind, TheMessengerTabIsRoutedToItsChatOrDropped) {
    open_database();
    ASSERT_FALSE(HasFatalFailure());
    lifecycle::publish(app(), from_messenger_tab("tab-none", "n1"));
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "n2"));
    ASSERT_EQ(events_after(1), 1u);
    EXPECT_EQ(m_seen, (std::vector<std::string>{std::string("published cef:https://mail.example.org:n2 "
                                                            R"({"type":"context","contextId":")") +
                                                ctx + R"("} {"contextId":")" + ctx +
                                                R"(","target":{"type":"chat","chatKey":")" + chat_row + R"("}})"}));
    // In queue order: the tab without a chat was handled first.
    EXPECT_EQ(take_logs(lifecycle_target),
              std::vector<std::string>{
                  "DEBUG [publish_to_chat] tab tab-none, has no chat in the user's contexts, dropped"});
    EXPECT_EQ(center::list(app()).size(), 1u);
}

TEST_F(CefKind, TemporaryAgentTabsAndOversizedKeysAreDropped) {
    set_context(db::active_context::Context{ctx});
    struct Case {
        const char* name;
        CefNotification notification;
        std::vector<std::string> logs;
    };
    const auto sized = [](std::size_t id_bytes, std::size_t origin_bytes) {
        auto n = page_notification(InContext{ctx, "tab-1"});
        n.notification_id = std::string(id_bytes, 'i');
        n.page_origin = "https://" + std::string(origin_bytes - 8, 'o');
        return n;
    };
    const std::string agent_tab = "agent-read:0d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const Case cases[] = {
        {"an agent-read tab",
         page_notification(InContext{ctx, agent_tab}),
         {"DEBUG [publish] tab " + agent_tab + " is a temporary agent tab, dropped"}},
        {"an id of 2,049 bytes",
         sized(2049, 20),
         {"WARN [publish] web notification id or origin over 2048 bytes, dropped"}},
        {"an origin of 2,049 bytes",
         sized(10, 2049),
         {"WARN [publish] web notification id or origin over 2048 bytes, dropped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lifecycle::publish(app(), c.notification);
        EXPECT_EQ(take_logs(lifecycle_target), c.logs);
        EXPECT_TRUE(take_events().empty());
    }
    EXPECT_TRUE(center::list(app()).empty());
    // At the bounds: published.
    lifecycle::publish(app(), sized(2048, 2048));
    auto context_tab = page_notification(InContext{ctx, "agent-reader"});
    context_tab.notification_id = "n9";
    lifecycle::publish(app(), context_tab);
    EXPECT_EQ(center::list(app()).size(), 2u);
    EXPECT_TRUE(take_logs(lifecycle_target).empty());
}

TEST_F(CefKind, AFullChatQueueDropsNewItemsAndSaysSoTwice) {
    open_database();
    ASSERT_FALSE(HasFatalFailure());
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    m_db.set_hook([&](std::string_view, const query::Params& params) -> QueryAnswer {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        if (params.at(2) == Json("tab-chat")) return std::nullopt;  // the database answers
        return no_rows();
    });
    lifecycle::publish(app(), from_messenger_tab("tab-held", "held"));
    entered.get_future().wait();
    for (std::size_t i = 0; i < lifecycle::chat_queue_capacity; ++i) {
        lifecycle::publish(app(), from_messenger_tab("tab-none", "q" + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) lifecycle::publish(app(), from_messenger_tab("tab-chat", "over" + std::to_string(i)));
    EXPECT_EQ(take_logs(lifecycle_target),
              std::vector<std::string>{"WARN [enqueue] chat queue is full, dropping notifications"});
    release.set_value();
    // Once the worker took the next item there is room again.
    wait_for([&] { return m_db.queries() >= 2; });
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "last"));
    ASSERT_EQ(events_after(1), 1u);
    EXPECT_TRUE(m_seen.at(0).starts_with("published cef:https://mail.example.org:last ")) << m_seen.at(0);
    std::vector<std::string> warnings;
    std::size_t dropped_lines = 0;
    for (const auto& line : take_logs(lifecycle_target)) {
        if (line.starts_with("DEBUG [publish_to_chat] tab tab-")) {
            ++dropped_lines;
        } else {
            warnings.push_back(line);
        }
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"WARN [enqueue] dropped 3 event(s) while the queue was full"});
    EXPECT_EQ(dropped_lines, lifecycle::chat_queue_capacity + 1) << "the held item and the queued ones";
    EXPECT_EQ(center::list(app()).size(), 1u);
}

TEST_F(CefKind, TheChatWorkerOutlivesAnExceptionInOneItem) {
    open_database();
    ASSERT_FALSE(HasFatalFailure());
    m_db.set_hook([](std::string_view, const query::Params& params) -> QueryAnswer {
        if (params.at(2) == Json("tab-boom")) throw std::runtime_error("the query exploded");
        return std::nullopt;
    });
    lifecycle::publish(app(), from_messenger_tab("tab-boom", "n1"));
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "n2"));
    ASSERT_EQ(events_after(1), 1u);
    EXPECT_TRUE(m_seen.at(0).starts_with("published cef:https://mail.example.org:n2 ")) << m_seen.at(0);
    EXPECT_EQ(take_logs(lifecycle_target), std::vector<std::string>{"ERROR [process] the query exploded"});
}

TEST_F(CefKind, ASlowOrFailingDatabaseHoldsOnlyTheChatWorker) {
    open_database();
    ASSERT_FALSE(HasFatalFailure());
    // Four seconds on the database in front of the first lookup.
    std::atomic<bool> slow{true};
    m_db.set_hook([this, &slow](std::string_view, const query::Params&) -> QueryAnswer {
        if (slow.exchange(false)) {
            EXPECT_EQ(m_db.rows("SELECT pg_sleep(4)::text AS slept"), R"([{"slept":""}])");
        }
        return std::nullopt;
    });
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "slow"));
    auto page = page_notification(InContext{ctx, "tab-1"});
    lifecycle::publish(app(), page);
    // The ordinary tab's went to the centre while the chat worker waits.
    EXPECT_EQ(short_events().size(), 1u);
    ASSERT_EQ(events_after(1), 1u);
    EXPECT_TRUE(m_seen.at(0).starts_with("published cef:https://mail.example.org:slow ")) << m_seen.at(0);

    // The reader may no longer read the added chats: one warning a notification, none published.
    m_db.exec("REVOKE SELECT ON messenger_added_chat FROM brindlecourt_reader");
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "refused-1"));
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "refused-2"));
    wait_for([this] {
        std::size_t dropped = 0;
        for (const auto& record : logs->records()) dropped += record.message.starts_with("[publish_to_chat]");
        return dropped == 2;
    });
    m_db.exec("GRANT SELECT ON messenger_added_chat TO brindlecourt_reader");
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "again"));
    m_seen.clear();
    ASSERT_EQ(events_after(1), 1u);
    EXPECT_TRUE(m_seen.at(0).starts_with("published cef:https://mail.example.org:again ")) << m_seen.at(0);
    const std::string refused =
        "WARN [resolve] failed to resolve target: the read-only query was refused: permission "
        "denied for table messenger_added_chat";
    EXPECT_EQ(take_logs("brindlecourt_lib::plugins::notifications::kinds"),
              (std::vector<std::string>{
                  refused, "DEBUG [publish_to_chat] tab tab-chat, has no chat in the user's contexts, dropped", refused,
                  "DEBUG [publish_to_chat] tab tab-chat, has no chat in the user's contexts, dropped"}));
}

TEST_F(CefKind, ARuntimeThatShutsDownEndsTheChatWorker) {
    open_database();
    ASSERT_FALSE(HasFatalFailure());
    runtime::Runtime own(runtime::RuntimeOptions{.name = "cef-kind"});
    std::promise<void> handed;
    // The first messenger-tab notification starts the worker on the caller's runtime.
    ASSERT_TRUE(own.spawn([&] {
        lifecycle::publish(app(), from_messenger_tab("tab-chat", "n1"));
        handed.set_value();
    }));
    handed.get_future().wait();
    ASSERT_EQ(events_after(1), 1u);
    EXPECT_TRUE(own.shutdown(std::chrono::seconds(20))) << "the idle worker held the shutdown";
    lifecycle::publish(app(), from_messenger_tab("tab-chat", "n2"));
    EXPECT_EQ(take_logs(lifecycle_target), std::vector<std::string>{"WARN [enqueue] chat worker stopped"});
    EXPECT_EQ(center::list(app()).size(), 1u);
}

TEST_F(CefKind, EightPublishersKeepTheirOwnOrder) {
    open_database();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int threads = 8;
    constexpr int each = 50;
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; ++t) {
        publishers.emplace_back([this, t] {
            for (int i = 0; i < each; ++i) {
                const std::string id = fmt::format("t{}-{:02}", t, i);
                if (i % 2 == 0) {
                    lifecycle::publish(app(), from_messenger_tab("tab-chat", id));
                } else {
                    auto n = page_notification(InContext{ctx, "tab-1"});
                    n.notification_id = id;
                    lifecycle::publish(app(), n);
                }
            }
        });
    }
    for (auto& p : publishers) p.join();
    ASSERT_EQ(events_after(threads * each), static_cast<std::size_t>(threads * each));
    // Each thread's notifications, of either road, in the order it raised them.
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        const std::string prefix = fmt::format("published cef:https://mail.example.org:t{}-", t);
        std::vector<std::string> chat_road;
        std::vector<std::string> tab_road;
        for (const auto& line : m_seen) {
            if (!line.starts_with(prefix)) continue;
            const std::string index = line.substr(prefix.size(), 2);
            (std::stoi(index) % 2 == 0 ? chat_road : tab_road).push_back(index);
        }
        ASSERT_EQ(chat_road.size(), static_cast<std::size_t>(each / 2));
        ASSERT_EQ(tab_road.size(), static_cast<std::size_t>(each / 2));
        EXPECT_TRUE(std::is_sorted(chat_road.begin(), chat_road.end()));
        EXPECT_TRUE(std::is_sorted(tab_road.begin(), tab_road.end()));
    }
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::cef
