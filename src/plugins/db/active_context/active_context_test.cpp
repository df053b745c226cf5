/*
 * Checks the active-context value, the database reads behind it, the consent update and the
 * profile-binding updates against a test server, with recorders in place of the logger and the
 * toast backend. The active context, the consent and the recorded calls belong to the process, so
 * the fixture resets them before a test body runs. A test that needs stored data takes a fresh
 * database from connect(), changes it with plain SQL, calls the function and compares both the
 * result and the process-wide values. Toast and tab-store effects arrive from other threads, so
 * those tests poll with a time limit instead of reading once.
 */
#include "plugins/db/active_context/active_context.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/consent.hpp"
#include "analytics/state.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/profiles/database_hooks.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "platform/os/notifications/testing/recording.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::active_context {
namespace {

using connection::EmbeddedDbConnection;
using migrations::testing::sql_outcome;

// Runs during static initialisation, so the server is added before a test body can ask it for a
// database through connect().
connection::testing::TestServer* active_test_server = migrations::testing::add_schema_test_server("active-context");

// Lower-case, hyphenated uuids, the form PostgreSQL prints, so an id read back as text equals the
// constant byte for byte.
constexpr const char* active_ctx_a = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* active_ctx_b = "b0000000-0000-4000-8000-00000000000b";
constexpr const char* active_profile_work = "c0000000-0000-4000-8000-00000000000c";
constexpr const char* active_user = "d0000000-0000-4000-8000-00000000000d";

// Process values start as in a fresh process; a real shell with analytics.
class ActiveContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level is Trace because the switch line is logged at debug; a higher threshold would
        // leave debug_lines() empty.
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Trace);
        // Puts the active context back to Unknown, the state before a first opening, which the
        // first test and the failed-opening test both expect.
        testing::reset();
        // The consent is put back before the recorded notifications are cleared, so whatever the
        // reset itself may record does not end up in a test's list.
        analytics::consent::set(analytics::consent::Consent::Undecided);
        analytics::testing::clear_consent_notifications();
        browser::store::testing::clear_calls();
        // The plugins above follow the active context as the application wires them.
        browser::install_database_hooks();
        notifications::install_database_hooks();
        m_toasts = std::make_shared<platform::os::notifications::testing::RecordingBackend>();
        // The recorder goes in before the application is built, so a toast job started by a test
        // reaches it and not a real desktop.
        platform::os::notifications::install(m_toasts);

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        // From here on app() is valid, as it dereferences m_app. A failed build returns from SetUp
        // earlier; GoogleTest then skips the test body but still runs TearDown.
        m_app.emplace(std::move(*built));
        analytics::init_analytics_state(app());
    }
    void TearDown() override {
        // Takes the recorders out of their process-wide slots, so that nothing after this test
        // writes into them.
        platform::os::notifications::install(nullptr);
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // The retains the toast jobs asked for, once `count` of them arrived (or
    // after 5 s).
    std::vector<std::vector<std::string>> retained(std::size_t count) {
        // A steady clock keeps the limit at 5 s even if the system time is changed. On timeout the
        // caller gets whatever has arrived, so a missing retain shows up as a failed comparison
        // and not as a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_toasts->calls().retained.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return m_toasts->calls().retained;
    }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }

    EmbeddedDbConnection connect() {
        // Each call asks for a new database, which lets tests drop or rename tables without
        // touching one another.
        auto conn = EmbeddedDbConnection::connect(active_test_server->fresh_database());
        EXPECT_TRUE(conn.has_value()) << conn.error().to_string();
        return std::move(*conn);
    }

    // Two contexts of the anonymous owner on its default profile, and a
    // second profile "Work".
    static void seed(EmbeddedDbConnection& db) {
        // The contexts take their profile id from a SELECT on the default profile, because that id
        // comes from the schema and is not a constant here. Without a default profile the SELECT
        // would give no row and no context would be inserted.
        ASSERT_EQ(sql_outcome(db, std::string("INSERT INTO cef_profile (id, name) VALUES ('") + active_profile_work +
                                      "', 'Work');"
                                      "INSERT INTO context (id, title, color, cef_profile_id) SELECT '" +
                                      active_ctx_a + "', 'A', '#112233', id FROM cef_profile WHERE is_default;" +
                                      "INSERT INTO context (id, title, color, cef_profile_id) SELECT '" + active_ctx_b +
                                      "', 'B', '#112233', id FROM cef_profile WHERE is_default;"),
                  "OK");
    }

    static std::string default_profile(EmbeddedDbConnection& db) {
        auto id = db.query_optional_string("SELECT id::text AS id FROM cef_profile WHERE is_default");
        // The outer value is absent when the query failed, the inner one when there was no row;
        // both give an empty string. EXPECT is used because ASSERT cannot return from a function
        // with a result.
        EXPECT_TRUE(id.has_value() && id->has_value());
        return id && *id ? **id : std::string();
    }

    std::vector<std::string> debug_lines() {
        std::vector<std::string> out;
        for (const auto& r : m_logs->records()) {
            // Other parts of the application log to the same capture at Trace, so both the level
            // and the target are needed to single out the switch lines.
            if (r.level == log::Level::Debug && r.target == log_target) out.push_back(r.message);
        }
        return out;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::shared_ptr<platform::os::notifications::testing::RecordingBackend> m_toasts;
    std::optional<platform::shell::App> m_app;
};

// Six calls make three real changes: Unknown to None, None to ctx-1, ctx-1 to CTX-1. Each of them
// returns false and logs one line; the three repeats return true and log nothing.
TEST_F(ActiveContextTest, SwitchReportsWhetherNothingChangedAndLogsOnlyChanges) {
    EXPECT_EQ(current(), ActiveContext(Unknown{})) << "unread before the first opening";

    EXPECT_FALSE(switch_to(std::nullopt)) << "Unknown never equals None";
    EXPECT_EQ(current(), ActiveContext(None{}));
    EXPECT_TRUE(switch_to(std::nullopt));
    EXPECT_FALSE(switch_to(std::string("ctx-1")));
    EXPECT_TRUE(switch_to(std::string("ctx-1")));
    EXPECT_FALSE(switch_to(std::string("CTX-1"))) << "ids compare byte for byte";
    EXPECT_EQ(current(), ActiveContext(Context{"CTX-1"}));

    EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                                 "[switch] active context is now None",
                                 "[switch] active context is now Context(\"ctx-1\")",
                                 "[switch] active context is now Context(\"CTX-1\")",
                             }));
}

TEST_F(ActiveContextTest, ReadActiveContextIdFollowsAppState) {
    auto db = connect();
    seed(db);
    auto none = read_active_context_id(db);
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_EQ(*none, std::nullopt);

    // The UPDATE needs no insert before it: a new schema already has its app_state row, with a
    // NULL id, which is why the first read gave none.
    ASSERT_EQ(sql_outcome(db, std::string("UPDATE app_state SET active_context_id = '") + active_ctx_a + "'"), "OK");
    auto set = read_active_context_id(db);
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
    EXPECT_EQ(*set, std::optional<std::string>(active_ctx_a));

    // Removing the row checks the other way to get none: a missing row is a normal result and not
    // an error.
    ASSERT_EQ(sql_outcome(db, "DELETE FROM app_state"), "OK");
    auto no_row = read_active_context_id(db);
    ASSERT_TRUE(no_row.has_value()) << no_row.error().to_string();
    EXPECT_EQ(*no_row, std::nullopt);
}

// An anonymous owner is stored as NULL, and in SQL NULL = NULL is not true. A plain equality would
// find no row and read 0 where the second case expects 1.
TEST_F(ActiveContextTest, ConsentIsTheStoredUsersRowMatchedWithNulls) {
    struct Case {
        const char* name;
        const char* sql;
        std::uint8_t expected;
    };
    const std::string user = active_user;
    // The cases share one database and build on each other: the third updates the row the second
    // inserted, so their order matters.
    const Case cases[] = {
        {"no consent row", "", 0},
        {"anonymous granted",
         "INSERT INTO statistics_consent (id, user_id, granted) VALUES (gen_random_uuid(), NULL, true)", 1},
        {"anonymous denied", "UPDATE statistics_consent SET granted = false WHERE user_id IS NULL", 2},
    };
    auto db = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.sql) {
            ASSERT_EQ(sql_outcome(db, c.sql), "OK");
        }
        auto consent = read_statistics_consent(db);
        ASSERT_TRUE(consent.has_value()) << consent.error().to_string();
        EXPECT_EQ(*consent, c.expected);
        // The write frame's one-statement read agrees with the two reads.
        auto both = read_active_context_and_consent(db);
        auto active = read_active_context_id(db);
        ASSERT_TRUE(both.has_value() && active.has_value());
        EXPECT_EQ(both->consent, c.expected);
        EXPECT_EQ(both->active_context_id, *active);
    }

    // A signed-in user reads their own row, not the anonymous one.
    ASSERT_EQ(sql_outcome(db, "UPDATE app_state SET last_authenticated_user_id = '" + user + "'"), "OK");
    // The only consent row now is the anonymous one, which reads as 2. Getting 0 shows that a user
    // without a row counts as undecided and does not inherit the anonymous answer.
    auto theirs = read_statistics_consent(db);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*theirs, 0);
    ASSERT_EQ(sql_outcome(db, "INSERT INTO statistics_consent (id, user_id, granted) VALUES (gen_random_uuid(), '" +
                                  user + "', true)"),
              "OK");
    theirs = read_statistics_consent(db);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*theirs, 1);
    // The anonymous denial is still stored beside the user's grant, so 1 shows that the combined
    // statement picks the row by user as well.
    auto both = read_active_context_and_consent(db);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->consent, 1);
}

TEST_F(ActiveContextTest, ReadsReturnTheExecutorsErrorUnchanged) {
    auto db = connect();
    // Both tables are out of reach, yet the consent read is expected to name app_state, since it
    // needs the stored user from there.
    ASSERT_EQ(sql_outcome(db, "DROP TABLE statistics_consent; ALTER TABLE app_state RENAME TO app_state_gone"), "OK");
    auto id = read_active_context_id(db);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().to_string(), "relation \"app_state\" does not exist");
    auto consent = read_statistics_consent(db);
    ASSERT_FALSE(consent.has_value());
    EXPECT_EQ(consent.error().to_string(), "relation \"app_state\" does not exist");
}

TEST_F(ActiveContextTest, ConsentUpdateNotifiesOnlyOnChange) {
    // SetUp left the consent at 0, so this first call is a change. The repeat of 1 is dropped, 2
    // is passed on, and the final 0 still replaces the process-wide value.
    update_consent(app(), 1);
    EXPECT_EQ(analytics::consent::current(), analytics::consent::Consent::Granted);
    update_consent(app(), 1);
    update_consent(app(), 2);
    update_consent(app(), 0);
    EXPECT_EQ(analytics::consent::current(), analytics::consent::Consent::Undecided);
    // Undecided reaches analytics too; analytics ignores it.
    EXPECT_EQ(analytics::testing::consent_notifications(), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(ActiveContextTest, ProfileBindingsFollowTheTouchedContexts) {
    auto db = connect();
    seed(db);
    const std::string fallback = default_profile(db);
    ASSERT_EQ(sql_outcome(db, std::string("UPDATE context SET cef_profile_id = '") + active_profile_work +
                                  "' WHERE id = '" + active_ctx_b + "'"),
              "OK");
    // A well-formed id without a row: the query succeeds and finds nothing, which gives a binding
    // without a profile. A malformed id makes the query itself fail, as the end of this test
    // shows.
    const std::string gone = "e0000000-0000-4000-8000-00000000000e";
    // Five identities give four bindings. The canvas_note entry gives none although it names
    // context A, because only "context" rows count; the others keep their order.
    const std::vector<live::DirtyIdentity> touched = {
        {"canvas_note", "n1", active_ctx_a, false},         {"context", active_ctx_a, std::nullopt, false},
        {"context", "not even a uuid", std::nullopt, true},  // deleted: never queried
        {"context", active_ctx_b, std::nullopt, false},     {"context", gone, std::nullopt, false},
    };
    auto bindings = read_profile_binding_updates(db, touched);
    ASSERT_TRUE(bindings.has_value()) << bindings.error().to_string();
    EXPECT_EQ(*bindings, (std::vector<ProfileBinding>{
                             {active_ctx_a, fallback},
                             {"not even a uuid", std::nullopt},
                             {active_ctx_b, active_profile_work},
                             {gone, std::nullopt},
                         }));

    // Soft-deleted counts as gone.
    ASSERT_EQ(sql_outcome(db, std::string("UPDATE context SET deleted = true WHERE id = '") + active_ctx_a + "'"),
              "OK");
    // The identity itself says not deleted, so the missing profile must come from the stored
    // deleted column.
    bindings = read_profile_binding_updates(db, {{"context", active_ctx_a, std::nullopt, false}});
    ASSERT_TRUE(bindings.has_value()) << bindings.error().to_string();
    EXPECT_EQ(*bindings, (std::vector<ProfileBinding>{{active_ctx_a, std::nullopt}}));

    // With the deleted flag off, a malformed id does reach the database, and its uuid error ends
    // the read and comes back unchanged.
    auto failed = read_profile_binding_updates(db, {{"context", "not a uuid", std::nullopt, false}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "invalid input syntax for type uuid: \"not a uuid\"");
}

TEST_F(ActiveContextTest, EachBindingBecomesOneTabStoreCall) {
    // Returns without waiting for its tasks, so the calls have to be polled for below.
    apply_profile_binding_updates({{"ctx-1", "profile-1"}, {"ctx-2", std::nullopt}});
    std::vector<std::string> calls;
    // At most 500 waits of 10 ms, about 5 s; the loop ends early once both calls are recorded.
    for (int i = 0; i < 500 && calls.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        calls = browser::store::testing::calls();
    }
    std::sort(calls.begin(), calls.end());  // the tasks run in any order
    EXPECT_EQ(calls, (std::vector<std::string>{"close_context_tabs ctx-2", "switch_context_profile ctx-1 profile-1"}));
}

TEST_F(ActiveContextTest, OpeningPrimesTheActiveContextAndTheConsent) {
    auto db = connect();
    seed(db);
    ASSERT_EQ(sql_outcome(db, std::string("UPDATE app_state SET active_context_id = '") + active_ctx_b + "';" +
                                  "INSERT INTO statistics_consent (id, user_id, granted) "
                                  "VALUES (gen_random_uuid(), NULL, false)"),
              "OK");
    // The hooks only do their work when called with a connection. The first primes the active
    // context, the second the consent.
    auto hooks = opening_hooks(app());
    ASSERT_EQ(hooks.size(), 2u);
    for (auto& hook : hooks) {
        auto done = hook(db);
        EXPECT_TRUE(done.has_value()) << done.error().to_string();
    }
    EXPECT_EQ(current(), ActiveContext(Context{active_ctx_b}));
    // The toasts follow the opened context: its own and those for everyone stay.
    EXPECT_EQ(retained(1), (std::vector<std::vector<std::string>>{
                               {notifications::system_toast::toast_key(active_ctx_b), "everyone"}}));
    // The stored granted = false reads as 2, which differs from the Undecided set in SetUp, so
    // analytics is told exactly once.
    EXPECT_EQ(analytics::consent::current(), analytics::consent::Consent::Denied);
    EXPECT_EQ(analytics::testing::consent_notifications(), (std::vector<std::uint8_t>{2}));
}

TEST_F(ActiveContextTest, OpeningHookFailuresCarryTheirWarningTexts) {
    auto db = connect();
    ASSERT_EQ(sql_outcome(db, "ALTER TABLE app_state RENAME TO app_state_gone"), "OK");
    auto hooks = opening_hooks(app());
    ASSERT_EQ(hooks.size(), 2u);
    // Each hook puts its own tag and sentence before the executor's text, so the warning tells
    // which of the two reads failed.
    auto active = hooks[0](db);
    ASSERT_FALSE(active.has_value());
    EXPECT_EQ(active.error().to_string(),
              "[prime_active_context] failed to read active context: relation \"app_state\" does not exist");
    auto consent = hooks[1](db);
    ASSERT_FALSE(consent.has_value());
    EXPECT_EQ(consent.error().to_string(),
              "[prime_statistics_consent] failed to read statistics consent: relation \"app_state\" does not exist");
    // A failed read must not pass for "no context": the value stays Unknown, so a later successful
    // read still counts as a change.
    EXPECT_EQ(current(), ActiveContext(Unknown{}));
    // There is no event to wait for when nothing should happen, so a short pause gives a wrongly
    // started toast job time to show up in the recorder.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(m_toasts->calls().retained.empty());
    EXPECT_TRUE(analytics::testing::consent_notifications().empty());
}

}  // namespace
}  // namespace bc::plugins::db::active_context
