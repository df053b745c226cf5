// The two commands end to end: the shell's invoke, the dispatcher, DbState,
// the database thread with the production handlers and the usage listener,
// and the events the main window receives.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/open/open.hpp"
#include "plugins/db/queries/canvas_usage/canvas_usage.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/handle.hpp"

namespace bc::plugins::db::queries::canvas_usage {
namespace {

using connection::EmbeddedDbConnection;
using platform::shell::InvokeOutcome;
using OutcomeKind = InvokeOutcome::Kind;

// Shared by the tests in this file; SetUp asks it for a fresh database each time, so one test's
// writes do not reach another.
connection::testing::TestServer* e2e_test_server = migrations::testing::add_schema_test_server("canvas-usage-e2e");

// Holds all three seeded apps and all seeded events. The ids are repeated as literals in the seed
// SQL, which cannot use these constants.
constexpr const char* e2e_ctx_x = "c3000000-0000-4000-8000-00000000000a";
// Starts without apps or events; the write test adds an entry and an app and moves another app
// into it.
constexpr const char* e2e_ctx_y = "c3000000-0000-4000-8000-00000000000b";
// Exists but belongs to another user, so refusing it shows the owner check at work and not a
// missing row.
constexpr const char* e2e_ctx_foreign = "c3000000-0000-4000-8000-0000000000f0";
constexpr const char* e2e_app_a = "a4000000-0000-4000-8000-00000000000a";  // X, with calls
constexpr const char* e2e_app_b = "a4000000-0000-4000-8000-00000000000b";  // X, no calls
constexpr const char* e2e_app_c = "a4000000-0000-4000-8000-00000000000c";  // X, moves to Y

// Times relative to the server's now, with margins far wider than a test run.
constexpr const char* e2e_seed = R"(
INSERT INTO cef_profile (id, name, user_id, is_default)
  VALUES ('bbbbbbbb-0000-4000-8000-000000000009', 'Other', 'aaaaaaaa-0000-4000-8000-000000000009', true);
INSERT INTO context (id, title, color, user_id, cef_profile_id)
SELECT v.id::uuid, v.title, '#111111', v.user_id::uuid,
       coalesce(v.profile::uuid, (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default))
FROM (VALUES ('c3000000-0000-4000-8000-00000000000a', 'X', NULL, NULL),
             ('c3000000-0000-4000-8000-00000000000b', 'Y', NULL, NULL),
             ('c3000000-0000-4000-8000-0000000000f0', 'Foreign', 'aaaaaaaa-0000-4000-8000-000000000009',
              'bbbbbbbb-0000-4000-8000-000000000009')) AS v (id, title, user_id, profile);
INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, icon, created_at, last_activated_at)
VALUES ('a4000000-0000-4000-8000-00000000000a', 'c3000000-0000-4000-8000-00000000000a', 'A', 'https://a.test', 0, 0,
        'a.png', now() - interval '30 days', now() - interval '1 day'),
       ('a4000000-0000-4000-8000-00000000000b', 'c3000000-0000-4000-8000-00000000000a', 'B', 'https://b.test', 0, 0,
        NULL, now() - interval '30 days', now() - interval '2 days'),
       ('a4000000-0000-4000-8000-00000000000c', 'c3000000-0000-4000-8000-00000000000a', 'C', 'https://c.test', 0, 0,
        'c.png', now() - interval '30 days', now() - interval '3 days');
INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at)
SELECT gen_random_uuid(), 'c3000000-0000-4000-8000-00000000000a', 'context', 'c3000000-0000-4000-8000-00000000000a',
       'open', now() - d * interval '1 day'
FROM generate_series(1, 6) AS d;
INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at)
SELECT gen_random_uuid(), 'c3000000-0000-4000-8000-00000000000a', 'canvas_app', 'a4000000-0000-4000-8000-00000000000a',
       'open', now() - h * interval '1 hour'
FROM generate_series(1, 6) AS h;
)";

// One event as a window received it. The label is part of the comparison, so an event that reached
// the side window would make a test fail.
struct E2eDelivery {
    std::string label;
    std::string event;
    Json payload;
    friend bool operator==(const E2eDelivery&, const E2eDelivery&) = default;
};

// Lets GoogleTest print the window, the event name and the payload when two lists differ.
void PrintTo(const E2eDelivery& d, std::ostream* os) { *os << d.label << " " << d.event << " " << d.payload.dump(); }

// Filled by the harness's event callback and emptied by the test; the mutex covers the case where
// these run on different threads.
struct E2eJournal {
    std::mutex mutex;
    std::vector<E2eDelivery> deliveries;
    // Returns the list and leaves an empty one behind under a single lock, so no delivery can slip
    // in between reading and clearing.
    std::vector<E2eDelivery> take() {
        std::lock_guard lock(mutex);
        return std::exchange(deliveries, {});
    }
};

// Runs commands through the whole path on a seeded database, and records the events that writes
// set off. Requests go in through call; write changes data behind the commands' back and reports
// what the windows were told.
class CanvasUsageCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::testing::HarnessOptions options;
        options.root_name = "canvas-usage-e2e-root";
        options.seed_sql = e2e_seed;
        // The second window is there to be left alone: with it, an event sent to main only can be
        // told from one sent to all windows.
        options.windows = {"main", "side"};
        // Captures the shared journal and not the fixture, so the journal stays alive for as long
        // as the callback does.
        options.on_event = [journal = m_journal](const platform::shell::Webview& target, std::string_view event,
                                                 const Json& payload) {
            std::lock_guard lock(journal->mutex);
            journal->deliveries.push_back({target.label(), std::string(event), payload});
        };
        options.worker = [](const platform::shell::AppHandle& handle, const std::string& conninfo) {
            worker::DbWorkerOptions w;
            // Listening starts before the connection is handed out, so no write made through it
            // can come before the listener. If either step fails, the open fails. The connection
            // text and the app handle are captured by value because this runs after the enclosing
            // function has returned.
            w.open = [conninfo, handle]() -> Result<EmbeddedDbConnection> {
                auto conn = BC_TRY(EmbeddedDbConnection::connect(conninfo));
                BC_TRY(open::listen_for_canvas_app_usage_stats(conn, handle));
                return conn;
            };
            // The same handlers as in production, so the commands under test run the real queries.
            install_canvas_app_read_handlers(w.handlers);
            // Test writes: the request's statements in one transaction on
            // the worker's own connection, as a mutation would run them.
            w.handlers.set<worker::ReadonlyQuery>(
                [](worker::DbWorkerContext& context, worker::ReadonlyQuery& request) -> Result<connection::Rows> {
                    // One transaction per request matters to the write test, which expects a
                    // single event per context for all the statements in it.
                    BC_TRY(context.connection.transaction(
                        [&](connection::EmbeddedDbTransaction& tx) { return tx.execute_batch(request.sql); }));
                    // The request's reply type is rows, but these statements are run for their
                    // effect, so an empty set is returned.
                    return connection::Rows{};
                });
            return w;
        };
        // Stops the setup when the start hits a fatal assertion, which would otherwise only return
        // from the start itself.
        ASSERT_NO_FATAL_FAILURE(m_e2e.start(e2e_test_server->fresh_database(), std::move(options)));
    }

    // Shuts the harness down while the fixture and its journal still exist.
    void TearDown() override { m_e2e.stop(); }

    const platform::shell::AppHandle& app() const { return m_e2e.app(); }
    const state::DbState& db() const { return m_e2e.db(); }

    InvokeOutcome call(std::string command, Json payload) { return m_e2e.call(std::move(command), std::move(payload)); }

    // Runs `sql` in one transaction on the database thread; the events it
    // caused, in order.
    std::vector<E2eDelivery> write(const std::string& sql) {
        // Throws away events left from earlier steps, so the list returned at the end belongs to
        // this SQL alone.
        m_journal->take();
        // There is no wait after this call: the events must have been delivered by the time it
        // returns, or the take below would miss them.
        auto done = db().readonly_query_on_database_thread_for_testing(sql);
        // The error is read only when the check fails, since GoogleTest evaluates the streamed
        // part just then.
        EXPECT_TRUE(done.has_value()) << done.error().to_string();
        return m_journal->take();
    }

    // The delivery expected for a changed context. The payload names the context and carries no
    // figures, so a window has to ask for the new ones.
    static E2eDelivery invalidated(const char* context) {
        return {"main", "canvas-app-usage-stats-invalidated-event", Json{{"contextId", context}}};
    }

    // Created before SetUp runs, which copies the pointer into the event callback, and declared
    // before the harness so that the harness is destroyed first.
    std::shared_ptr<E2eJournal> m_journal = std::make_shared<E2eJournal>();
    commands::testing::CommandsHarness m_e2e;
};

// Arguments are decoded before a request is made. The messages name the command and the argument,
// and they are compared in full as the front end receives them.
TEST_F(CanvasUsageCommandsTest, PreviewsArgumentErrorsAreRefusedBeforeTheDatabase) {
    const std::string prefix = "invalid args `input` for command `db_query_canvas_app_previews_by_context`: ";
    struct Case {
        Json payload;
        std::string error;
    };
    // One case each for no input at all, a fractional limit, a limit given as text and an input
    // without its context id. Numbers are not rounded and text is not converted.
    const std::vector<Case> cases = {
        {Json::object(), prefix + "command db_query_canvas_app_previews_by_context missing required key input"},
        {Json{{"input", Json{{"contextId", e2e_ctx_x}, {"limit", 2.5}}}},
         prefix + "invalid type: floating point `2.5`, expected i64"},
        {Json{{"input", Json{{"contextId", e2e_ctx_x}, {"limit", "3"}}}},
         prefix + "invalid type: string \"3\", expected i64"},
        {Json{{"input", Json{{"limit", 3}}}}, prefix + "missing field `contextId`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto outcome = call("db_query_canvas_app_previews_by_context", c.payload);
        EXPECT_EQ(outcome.kind, OutcomeKind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.error));
    }
    const auto missing = call("db_query_canvas_app_usage_stats", Json::object());
    EXPECT_EQ(missing.kind, OutcomeKind::Rejected);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(missing.value.get<std::string>().rfind("invalid args `contextId` for command "
                                                     "`db_query_canvas_app_usage_stats`: ",
                                                     0),
              0u)
        << missing.value;
    // Depends on the worker being started by the first request that needs it; a call in this test
    // that got past the argument check would break it.
    EXPECT_FALSE(db().worker_running()) << "nothing may reach the database";
}

TEST_F(CanvasUsageCommandsTest, PreviewsAnswerThroughTheCommandAndFailuresAreRemembered) {
    // A string is all the argument check asks for, so this one passes it and fails in the
    // database, at the uuid cast.
    const auto bad = call("db_query_canvas_app_previews_by_context", Json{{"input", Json{{"contextId", "x"}}}});
    EXPECT_EQ(bad.kind, OutcomeKind::Rejected);
    const Json bad_text = "failed to query canvas app previews: invalid input syntax for type uuid: \"x\"";
    EXPECT_EQ(bad.value, bad_text);
    // The remembered error is the same text the caller was given.
    EXPECT_EQ(db().last_error(), bad_text.get<std::string>());

    // The input may also be an array, read by position: the context id, then the limit. A limit of
    // 1 leaves only A, activated one day ago.
    const auto one = call("db_query_canvas_app_previews_by_context", Json{{"input", Json::array({e2e_ctx_x, 1})}});
    ASSERT_EQ(one.kind, OutcomeKind::Resolved) << one.value;
    EXPECT_EQ(one.value.dump(), fmt::format(R"({{"previewApps":[{{"contextId":"{}","appId":"{}","icon":"a.png"}}]}})",
                                            e2e_ctx_x, e2e_app_a));
    // Means something only after the failed call above, which set the error.
    EXPECT_EQ(db().last_error(), std::nullopt) << "a success clears the last error";

    // A null limit counts as none and gives the default of five, enough for all three apps. They
    // come as A, B, C, activated one, two and three days ago.
    const auto all = call("db_query_canvas_app_previews_by_context",
                          Json{{"input", Json{{"contextId", e2e_ctx_x}, {"limit", nullptr}}}});
    ASSERT_EQ(all.kind, OutcomeKind::Resolved) << all.value;
    ASSERT_EQ(all.value["previewApps"].size(), 3u);
    // B, the second newest, was seeded with a NULL icon; the reply still has a string there and
    // not null.
    EXPECT_EQ(all.value["previewApps"][1]["icon"], "");
    EXPECT_EQ(all.value["previewApps"][2]["appId"], e2e_app_c);
}

TEST_F(CanvasUsageCommandsTest, UsageStatsAnswerThroughTheCommand) {
    std::string upper = e2e_ctx_x;
    // Changes the c at the start and the a at the end of the id; the reply below must show the
    // lower-case form again.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto stats = call("db_query_canvas_app_usage_stats", Json{{"contextId", upper}});
    ASSERT_EQ(stats.kind, OutcomeKind::Resolved) << stats.value;
    // Six entries over six days, six calls of A in the last hours: A has
    // all the calls, B and C none; both are old and never called.
    EXPECT_EQ(stats.value["contextId"], e2e_ctx_x);
    // Six calls over three apps make 2.0, and A's share is 6*3/6 = 3.0. The history is ready
    // because it has six entries, the first about 144 h old against the 120 h needed.
    EXPECT_EQ(stats.value["averageCallCount"], 2.0);
    ASSERT_EQ(stats.value["apps"].size(), 3u);
    // The lists are compared in order, so this fixes the sequence of the keys as well as their
    // names.
    const std::vector<std::string> keys = {"appId", "callCount", "lastCalledAt", "relativeUsage", "isStale"};
    std::vector<std::string> seen;
    for (const auto& [key, value] : stats.value["apps"][0].items()) seen.push_back(key);
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(stats.value["apps"][0]["appId"], e2e_app_a);
    EXPECT_EQ(stats.value["apps"][0]["callCount"], 6);
    EXPECT_TRUE(stats.value["apps"][0]["lastCalledAt"].is_string());
    EXPECT_EQ(stats.value["apps"][0]["relativeUsage"], 3.0);
    EXPECT_EQ(stats.value["apps"][0]["isStale"], false);
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stats.value["apps"][i]["callCount"], 0);
        // The key is present with null, not left out, for an app that was not called.
        EXPECT_EQ(stats.value["apps"][i]["lastCalledAt"], nullptr);
        // Zero and not null, because the context as a whole has calls.
        EXPECT_EQ(stats.value["apps"][i]["relativeUsage"], 0.0);
        // Both apps are 30 days old, have no recent call and satisfy 2*0*3 <= 6.
        EXPECT_EQ(stats.value["apps"][i]["isStale"], true);
    }

    // The read is refused before its query, with an error where the previews command would give an
    // empty list.
    const auto foreign = call("db_query_canvas_app_usage_stats", Json{{"contextId", e2e_ctx_foreign}});
    EXPECT_EQ(foreign.kind, OutcomeKind::Rejected);
    const std::string refused = fmt::format("context {} is missing or unavailable", e2e_ctx_foreign);
    EXPECT_EQ(foreign.value, Json(refused));
    EXPECT_EQ(db().last_error(), refused);
    // The usage command parses the id itself, so the error is the parser's own text without the
    // query's prefix. Four hex digits are read as the form without dashes and found too short.
    const auto not_uuid = call("db_query_canvas_app_usage_stats", Json{{"contextId", "abcd"}});
    EXPECT_EQ(not_uuid.value, Json("invalid length: expected length 32 for simple format, found 4"));
}

// Each case is one transaction, and its list holds every event it may cause: a context touched
// several times appears once, and a change that does not matter gives an empty list.
TEST_F(CanvasUsageCommandsTest, WritesTellTheMainWindowOncePerContextAndTransaction) {
    // The database makes a new id for each insert, so the same text can be repeated within one
    // transaction without clashing keys.
    const std::string app_event = fmt::format(
        "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
        "VALUES (gen_random_uuid(), '{}', 'canvas_app', '{}', 'open', now());",
        e2e_ctx_x, e2e_app_a);
    // An entry is an open of the context itself, so the same id serves as both the context and the
    // entity.
    const std::string entry_y = fmt::format(
        "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
        "VALUES (gen_random_uuid(), '{0}', 'context', '{0}', 'open', now());",
        e2e_ctx_y);
    struct Case {
        std::string name;
        std::string sql;
        std::vector<E2eDelivery> events;
    };
    // The cases share one database and build on each other, so their order counts. B must be
    // hidden by one case before the next can show that a hidden app's change stays silent. Setting
    // watched columns to the values they already have is silent too, so it is the values that
    // decide and not the columns named. A move tells both the old and the new context. The last
    // case hides, shows and hides A again, and three changes still make one event.
    const std::vector<Case> cases = {
        {"three opens in one context", app_event + app_event + app_event, {invalidated(e2e_ctx_x)}},
        {"opens in two contexts", app_event + entry_y + app_event, {invalidated(e2e_ctx_x), invalidated(e2e_ctx_y)}},
        {"a new app",
         fmt::format("INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y) "
                     "VALUES ('a4000000-0000-4000-8000-0000000000d0', '{}', 'D', 'https://d.test', 0, 0);",
                     e2e_ctx_y),
         {invalidated(e2e_ctx_y)}},
        {"an unwatched column", fmt::format("UPDATE canvas_app SET name = 'A2' WHERE id = '{}';", e2e_app_a), {}},
        {"an unchanged watched set",
         fmt::format("UPDATE canvas_app SET context_id = context_id, visible_on_canvas = true WHERE id = '{}';",
                     e2e_app_b),
         {}},
        {"hiding an app",
         fmt::format("UPDATE canvas_app SET visible_on_canvas = false WHERE id = '{}';", e2e_app_b),
         {invalidated(e2e_ctx_x)}},
        {"a hidden app changing again",
         fmt::format("UPDATE canvas_app SET created_at = now() - interval '9 days' WHERE id = '{}';", e2e_app_b),
         {}},
        {"moving an app",
         fmt::format("UPDATE canvas_app SET context_id = '{}' WHERE id = '{}';", e2e_ctx_y, e2e_app_c),
         {invalidated(e2e_ctx_x), invalidated(e2e_ctx_y)}},
        {"the same change twice",
         fmt::format("UPDATE canvas_app SET visible_on_canvas = false WHERE id = '{0}';"
                     "UPDATE canvas_app SET visible_on_canvas = true WHERE id = '{0}';"
                     "UPDATE canvas_app SET visible_on_canvas = false WHERE id = '{0}';",
                     e2e_app_a),
         {invalidated(e2e_ctx_x)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Vectors compare in order, so X has to be reported before Y where both appear. A failed
        // case does not stop the loop, and the later cases still run on the data it left.
        EXPECT_EQ(write(c.sql), c.events);
    }
}

}  // namespace
}  // namespace bc::plugins::db::queries::canvas_usage
