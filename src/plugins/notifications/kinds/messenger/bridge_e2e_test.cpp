// The messenger kind as the application runs it: page records read as the
// page-event handler reads them, the worker, the database state's own query
// function over the real server, the centre, the dispatcher and the
// loopback bridge, watched by a page's WebSocket on 127.0.0.1.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/testing_messenger.hpp"
#include "plugins/notifications/kinds/query/query.hpp"
#include "util/json_record.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::notifications::kinds::messenger {
namespace {

namespace fs = std::filesystem;
using platform::shell::bridge::testing::BridgeSocket;

// These two ids go into the inserted rows and into the expected JSON, so both sides have to use
// the same constants.
constexpr const char* e2e_ctx = "10000000-0000-4000-8000-000000000001";
constexpr const char* e2e_chat = "c0000000-0000-4000-8000-00000000000a";

// Builds a complete application for each test, with its own database, bridge port and window. The
// test's socket takes the place of the page, while m_admin is a second connection for writing rows
// behind the application's back.
class MessengerWorkerBridge : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Info);
        // The active context is reset without naming an application, so it could outlive one. It
        // is cleared here and again in TearDown to keep tests independent.
        db::active_context::testing::reset();

        platform::shell::Builder builder;
        // The dispatcher goes into the builder, so it has to be installed before build is called.
        dispatch::install(builder);
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        // app() dereferences m_app, so nothing may call it before this line.
        m_app.emplace(std::move(*built));
        platform::shell::WindowConfig config;
        // The test later looks up the webview by this label and connects with its token.
        config.label = "main";
        config.focus = false;
        ASSERT_TRUE(app().create_window(config));
        auto registry = bindings::build_event_registry();
        ASSERT_TRUE(registry);
        // Maps each event type to its wire name, such as "notification-published-event", which the
        // test looks for in the frames.
        for (const auto& entry : registry->entries()) {
            ASSERT_TRUE(app().event_registry().insert(entry.type_name, entry.event_name));
        }

        m_conninfo = testing::messenger_test_server->fresh_database();
        auto admin = db::connection::EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(admin) << admin.error().to_string();
        m_admin.emplace(std::move(*admin));
        m_root = db::connection::testing::temp_server_folder("messenger-e2e-root");
        // The application's own wiring: the kinds' query installed and DbState registered.
        notifications::install_database_hooks();
        // Comes after the database exists and the hooks are installed, and uses the same
        // connection string as m_admin, so rows written through exec are visible to the
        // application.
        db::state::init_db_state(app(), db::state::testing::write_state_options(m_root, m_conninfo));

        // The bridge runs on this host, so the host is made first and released only after the
        // bridge has stopped. The sink is attached last, once the bridge has a port.
        m_host = platform::shell::make_bridge_host(app());
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
        app().set_frontend_sink(platform::shell::bridge_sink(m_bridge));
    }
    void TearDown() override {
        // The worker is stopped first, so that no item is still being handled while the bridge and
        // the database go down. The checks on m_app cover a SetUp that failed before the
        // application was built.
        if (m_app) lifecycle::testing::reset(app());
        m_bridge.stop();
        if (m_app) app().state<db::state::DbState>().shutdown();
        // Replaces the query that install_database_hooks put in place with an empty one, so it
        // does not carry over into the next test.
        query::install({});
        m_app.reset();
        m_host.reset();
        m_admin.reset();
        db::active_context::testing::reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }

    void exec(const std::string& sql) {
        // A failed ASSERT leaves only this helper; the calling test carries on with the failure
        // recorded.
        auto r = m_admin->execute_batch(sql);
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }

    // A page record as the page script sends it, read as the handler reads it.
    static types::MessengerNotificationInput page_input(const std::string& text) {
        // Repeated members survive this parse, so read_input sees the record as it was sent, not
        // one with duplicates already merged.
        auto parsed = json::parse_keep_duplicates(text);
        EXPECT_TRUE(parsed) << text;
        auto input = types::read_input(parsed ? *parsed : Json());
        // EXPECT is used because ASSERT cannot return from a function with a result. A record that
        // does not read gives a default input and a recorded failure.
        EXPECT_TRUE(input) << input.error().to_string();
        return input ? *input : types::MessengerNotificationInput{};
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    std::optional<db::connection::EmbeddedDbConnection> m_admin;
    fs::path m_root;
    std::shared_ptr<platform::shell::bridge::BridgeHost> m_host;
    platform::shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
};

// The frames up to the first one that `last` accepts, as parsed JSON.
template <class Last>
std::vector<Json> frames_until(BridgeSocket& page, Last last) {
    // Replies and events share one socket, so frames of the other sort are collected on the way to
    // the wanted one. A frame that is not JSON ends the loop early with a test failure, and the
    // last element is then not a match.
    std::vector<Json> out;
    for (;;) {
        auto frame = json::parse(page.receive());
        if (!frame) {
            ADD_FAILURE() << frame.error().to_string();
            return out;
        }
        out.push_back(std::move(*frame));
        if (last(out.back())) return out;
    }
}

// Frames that arrive before the event are read and thrown away, so callers must ask for events in
// the order they expect them.
Json next_event(BridgeSocket& page) {
    auto frames = frames_until(page, [](const Json& f) { return f.contains("event"); });
    return frames.empty() ? Json() : frames.back();
}

TEST_F(MessengerWorkerBridge, AMessageItsEditAndItsDeletionReachThePageAndTheList) {
    // The rows are written in order of dependence: the context, then the chat, then the
    // messenger_added_chat row that names both and so places the chat in the context.
    exec(
        fmt::format("INSERT INTO context (id, title, color, cef_profile_id) SELECT '{}', 'Work', '#112233', id "
                    "FROM cef_profile WHERE is_default AND user_id IS NULL LIMIT 1",
                    e2e_ctx));
    // fmt reads single braces as placeholders, so the braces of the JSON value are doubled.
    exec(fmt::format(R"(INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES
                        ('{}', 'Telegram', '777', '-1001', '{{"title":"Team","chatType":"group"}}'))",
                     e2e_chat));
    exec(
        fmt::format("INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) "
                    "VALUES (gen_random_uuid(), '{}', '{}', 'Telegram', '777', '-1001', 'Team')",
                    e2e_ctx, e2e_chat));
    // The active context is held in the app_state row and in process memory. Both are set to the
    // same id so that they agree.
    exec(fmt::format("UPDATE app_state SET active_context_id = '{}' WHERE id = 1", e2e_ctx));
    (void)db::active_context::replace(db::active_context::Context{e2e_ctx});

    // Connected before anything is enqueued, so that the first event has a listener.
    BridgeSocket page(m_port, app().webview("main")->token());
    std::uint64_t id = 0;
    // Each command gets the next id, starting at 1, and its reply is recognised by that id. Events
    // read while waiting are discarded.
    auto call = [&](std::string_view command) {
        page.send(json::dump(Json{{"id", ++id}, {"cmd", command}, {"args", Json::object()}}));
        auto frames = frames_until(page, [&](const Json& f) { return f.contains("id") && f["id"] == id; });
        return frames.empty() ? Json() : frames.back();
    };

    // Made of the account 777, the peer -1001 and the message 42. The deletion further down
    // carries only those three values, and must lead back to this same key.
    const std::string key = "msg:777:-1001:42";
    // The page script's record of message 42 with its text.
    const auto record = [](const std::string& text) {
        // The text is spliced into the JSON without escaping, so it must not contain quotes or
        // backslashes.
        return page_input(R"({"key":"msg:777:-1001:42","peerId":"-1001","authId":"777","kind":"message",)"
                          R"("messageId":42,"notification":{"displayBody":{"text":")" +
                          text + R"("},"sender":" Ann ","isAction":false}})");
    };
    // enqueue only queues the record; reading the next event is what waits for the worker to
    // finish with it.
    lifecycle::enqueue(app(), lifecycle::Notification{record("Lunch at one?")});
    const Json published = next_event(page);
    ASSERT_EQ(published.value("event", ""), "notification-published-event") << published;
    Json envelope = published["payload"]["envelope"];
    ASSERT_TRUE(envelope["receivedAt"].is_number_integer());
    // The time comes from the clock, so it is checked for type and then zeroed to let the whole
    // envelope be compared as text.
    envelope["receivedAt"] = 0;
    // The arguments are numbered because the context id is used twice and the chat id three times.
    // The sender is trimmed in the body, "Ann: Lunch at one?", while the payload keeps " Ann " as
    // received.
    const std::string written = fmt::format(
        R"({{"id":"{0}","kind":"messenger","audience":{{"type":"context","contextId":"{1}"}},)"
        R"("receivedAt":0,"content":{{"source":{{"key":"{2}","name":"Team"}},"title":"Team",)"
        R"("body":"Ann: Lunch at one?","icon":null}},"payload":{{"avatarUrl":null,)"
        R"("chat":{{"title":"Team","chatType":"group","dbKey":"{2}"}},"kind":"message",)"
        R"("notification":{{"displayBody":{{"text":"Lunch at one?"}},"sender":" Ann ","isAction":false}}}},)"
        R"("route":{{"contextId":"{1}","target":{{"type":"chat","chatKey":"{2}"}}}},"origin":"app",)"
        R"("dedup":"once","deferral":"discard"}})",
        key, e2e_ctx, e2e_chat);
    EXPECT_EQ(json::dump(envelope), written);
    EXPECT_EQ(published["payload"]["systemDelivery"], "withheld") << "no toast server in this test";

    // The same key with new text has to arrive as an update of the existing entry, not as a second
    // publication.
    lifecycle::enqueue(app(), lifecycle::NotificationEdited{record("Lunch at two?")});
    const Json updated = next_event(page);
    ASSERT_EQ(updated.value("event", ""), "notification-updated-event") << updated;
    EXPECT_EQ(updated["payload"]["id"], key);
    EXPECT_EQ(updated["payload"]["content"]["body"], "Ann: Lunch at two?");

    // Reads the stored entry back: still one, with the new text in the displayed content and in
    // the raw payload alike.
    const Json listed = call("list_notifications");
    ASSERT_TRUE(listed.contains("ok")) << listed;
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["id"], key);
    EXPECT_EQ(listed["ok"][0]["content"]["body"], "Ann: Lunch at two?");
    EXPECT_EQ(listed["ok"][0]["payload"]["notification"]["displayBody"]["text"], "Lunch at two?");

    auto deleted = types::read_deleted(Json::parse(R"({"peerId":"-1001","authId":"777","messageIds":[42]})"));
    ASSERT_TRUE(deleted);
    lifecycle::enqueue(app(), lifecycle::NotificationsDeleted{*deleted});
    const Json removed = next_event(page);
    EXPECT_EQ(json::dump(removed), R"({"event":"notification-removed-event","payload":["msg:777:-1001:42"]})");
    // This is the second call, so the expected reply is {"id":2,"ok":[]}. The exact comparison
    // also proves that no further member was sent.
    const Json emptied = call("list_notifications");
    EXPECT_EQ(json::dump(emptied), fmt::format(R"({{"id":{},"ok":[]}})", id));
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger
