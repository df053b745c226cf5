/*
 * Tests the write frame against a real database and application shell, from the order of its
 * effects to what a failure leaves behind. Several tests give run() their own SQL as the write,
 * with a mutation that merely labels it, and replace the effects with recorders that append to one
 * shared list, so order is checked by comparing lists. The two tests at the end go through the
 * worker's queue with the real handlers and effects, and look at events, the active context and
 * consent instead. The database and the process-wide values carry over between the cases inside a
 * test, so reordering a case table can change its expected values.
 */
#include "plugins/db/worker/mutation_frame.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analytics/consent.hpp"
#include "analytics/state.hpp"
#include "bindings/events.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/profiles/database_hooks.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/hooks/hooks.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::worker {
namespace {

namespace tm = types::mutation;
namespace are = mutations::agent_resource_embedding;
using connection::EmbeddedDbConnection;
using migrations::testing::sql_outcome;

// Set during static initialisation, before any test runs, so the pointer is ready when SetUp asks
// it for a database.
connection::testing::TestServer* frame_test_server = migrations::testing::add_schema_test_server("mutation-frame");

// The ids are pasted into SQL and cast to uuid, so they must stay well-formed uuids, and they must
// differ from one another.
constexpr const char* frame_ctx_a = "a1000000-0000-4000-8000-00000000000a";
constexpr const char* frame_ctx_b = "b1000000-0000-4000-8000-00000000000b";
constexpr const char* frame_note = "c1000000-0000-4000-8000-00000000000c";

std::string frame_sql_text(connection::DbExecutor& db, std::string_view sql) {
    auto value = db.query_optional_string(sql);
    if (!value) return "ERROR: " + value.error().to_string();
    return value->value_or("<none>");
}

// Passed to run() this is never executed: it tells the frame what the accompanying write stands
// for. The SQL that really sets the active context is in the test's write.
tm::DbMutationInput frame_set_active(std::string id) {
    return tm::DbMutationInput(tm::AppStateSetActive{{std::move(id)}});
}

// An empty target means that no context is active afterwards; the frame then records no visit.
tm::DbMutationInput frame_switch_active(std::string from, std::string to) {
    return tm::DbMutationInput(tm::ContextSwitchActive{{std::move(from), std::move(to)}});
}

// A mutation the frame gives no special meaning.
tm::DbMutationInput frame_plain_mutation() { return tm::DbMutationInput(tm::ContextUpdate{{frame_ctx_a, {}, {}, {}}}); }

// A real shell with analytics and the event names; a database with contexts A
// and B on the default profile; process values as in a fresh process.
class MutationFrameTest : public ::testing::Test {
protected:
    // A fatal assertion in here makes GoogleTest skip the test body, so tests may use m_app and
    // m_db without checking them.
    void SetUp() override {
        // Installed first, so warnings logged during the rest of the setup are captured too.
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Info);
        // The active context belongs to the process, not to the fixture, so a test run earlier in
        // the same process would leave its value behind. After the reset it is Unknown, which the
        // rollback test relies on.
        active_context::testing::reset();
        analytics::consent::set(analytics::consent::Consent::Undecided);
        // Comes after the consent reset, so nothing that the reset itself may record ends up in
        // the notification lists the consent test compares exactly.
        analytics::testing::clear_consent_notifications();

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        analytics::init_analytics_state(app());
        auto registry = bindings::build_event_registry();
        ASSERT_TRUE(registry.has_value());
        // Registers the names of the application's events with this shell; an insert that is
        // refused fails the setup.
        for (const auto& entry : registry->entries()) {
            ASSERT_TRUE(app().event_registry().insert(entry.type_name, entry.event_name));
        }
        // The snapshot event is listened for as well, so that the exact lists in the dispatcher
        // test also prove it was not emitted.
        for (const char* event :
             {"db-pool-changes-event", "db-pool-snapshot-event", "notifications-invalidated-event"}) {
            app().listen(event, [this](const platform::shell::EventDelivery& delivery) {
                // With the worker running, effects happen on the database thread while the test
                // reads from its own, hence the lock.
                std::lock_guard lock(m_mutex);
                m_events.emplace_back(delivery.name);
            });
        }

        // The connection string is kept because start_worker() opens a second connection to the
        // same database.
        m_conninfo = frame_test_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        // The profile id is looked up rather than written out, since it is whatever the schema
        // gave the default profile.
        ASSERT_EQ(sql_outcome(db(), fmt::format("INSERT INTO context (id, title, color, cef_profile_id) "
                                                "SELECT '{}', 'A', '#112233', id FROM cef_profile WHERE is_default;"
                                                "INSERT INTO context (id, title, color, cef_profile_id) "
                                                "SELECT '{}', 'B', '#112233', id FROM cef_profile WHERE is_default",
                                                frame_ctx_a, frame_ctx_b)),
                  "OK");
        // These inserts ran outside any frame, so nothing would collect log rows they leave. Tests
        // that expect an empty change log after a frame need it to start empty.
        ASSERT_EQ(sql_outcome(db(), "DELETE FROM meta.pool_change_log"), "OK");
    }
    // Takes the capture logger out of the global slot, so later log calls do not reach the records
    // of a finished test.
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }
    // The test's own connection. run() drives the frame over it directly; a started worker has a
    // separate one, so the worker sees what this connection has committed.
    EmbeddedDbConnection& db() { return *m_db; }

    // Effects that record their calls; the active-context switch is the real
    // one so that its answer decides the notification calls.
    WriteEffects recording_effects() {
        WriteEffects e;
        // Writes one line however many bindings arrive, in the form "profile bindings
        // <context>=<profile>", with "none" for a binding without a profile.
        e.apply_profile_binding_updates = [this](std::vector<active_context::ProfileBinding> bindings) {
            std::string text = "profile bindings";
            for (const auto& b : bindings) text += " " + b.context_id + "=" + b.profile_id.value_or("none");
            record(text);
        };
        // The byte prints as a number. In the consent test 1 goes with Granted and 2 with Denied.
        e.update_consent = [this](const platform::shell::AppHandle&, std::uint8_t v) {
            record(fmt::format("consent {}", v));
        };
        e.emit_live_events = [this](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
            record(fmt::format("emit {} touched", events.touched.size()));
        };
        // The count is recorded even when it is 0, which makes the call visible when there is
        // nothing to spawn.
        e.spawn_embedding_jobs = [this](platform::shell::AppHandle, std::vector<are::PendingEmbeddingJob> jobs) {
            record(fmt::format("spawn {} jobs", jobs.size()));
        };
        e.cancel_embedding_jobs = [this](platform::shell::AppHandle, std::vector<are::EmbeddingJobIdentity> ids) {
            record(fmt::format("cancel {} jobs", ids.size()));
        };
        e.switch_file_watcher = [this](const platform::shell::AppHandle&, std::optional<std::string> id) {
            record("file watcher " + id.value_or("none"));
        };
        e.switch_active_context = [this](const std::optional<std::string>& id) {
            // The switch must run before the line is recorded, because its answer is part of the
            // text. The same answer goes back to the frame: on true it skips deliver_deferred,
            // retain_active_context and invalidate.
            const bool unchanged = active_context::switch_to(id);
            record("active context " + id.value_or("none") + (unchanged ? " unchanged" : " changed"));
            return unchanged;
        };
        e.deliver_deferred = [this](const platform::shell::AppHandle&) { record("deliver_deferred"); };
        e.retain_active_context = [this](const platform::shell::AppHandle&) { record("retain_active_context"); };
        e.invalidate_notifications = [this](const platform::shell::AppHandle&) { record("invalidate"); };
        return e;
    }

    void record(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    // Reading empties the list, so a case sees just the calls made since the previous read. Keep
    // the result in a variable if it is needed twice.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_calls, {});
    }
    // Empties the list like calls(), which lets the dispatcher test check its requests one after
    // another.
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    // Unlike calls() and events() this does not clear anything: the warnings of the whole test so
    // far are returned, and records of other levels are left out.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& r : m_logs->records()) {
            if (r.level == log::Level::Warn) out.push_back(r.message);
        }
        return out;
    }

    // A worker on this database with the real write handlers.
    Result<DbWorkerHandle> start_worker() {
        DbWorkerOptions options;
        // The connection string is copied into the lambda, so opening does not depend on the
        // fixture's member.
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        install_write_handlers(options.handlers, app());
        return DbWorkerHandle::start(std::move(options));
    }

    // Runs the frame on the calling thread with recorded effects. A null mutation stands for a
    // paste, and geometry_only stays empty. The temporary effects object lives until
    // run_write_frame returns, which is long enough because the frame takes it by reference.
    Result<bool> run(const tm::DbMutationInput* mutation, std::function<Result<void>(connection::DbExecutor&)> write) {
        WriteFrame frame;
        frame.mutation = mutation;
        frame.write = std::move(write);
        return run_write_frame(app(), db(), frame, recording_effects());
    }

    // Members are destroyed in reverse order, so the database connection closes before the shell
    // goes away.
    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_db;
    // Guards both m_calls and m_events.
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_events;
};

TEST_F(MutationFrameTest, EffectsRunAfterTheCommitInTheirFixedOrder) {
    const auto mutation = frame_plain_mutation();
    auto write = [](connection::DbExecutor& tx) -> Result<void> {
        // One write touches three things at once: a synced context row, the active context and a
        // consent row, so that every effect has a reason to run or an empty list to report.
        BC_TRY(tx.execute_batch(fmt::format(
            "UPDATE context SET title = 'A2' WHERE id = '{}'; UPDATE app_state SET active_context_id = '{}';"
            "INSERT INTO statistics_consent (id, user_id, granted) VALUES (gen_random_uuid(), NULL, true)",
            frame_ctx_a, frame_ctx_b)));
        return {};
    };
    auto synced = run(&mutation, write);
    ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
    EXPECT_TRUE(*synced) << "a context row is synced";
    // The expected profile is read back from the database because its id is not fixed in the test.
    auto profile =
        frame_sql_text(db(), fmt::format("SELECT cef_profile_id::text FROM context WHERE id = '{}'", frame_ctx_a));
    // The whole list is compared, so a missing, additional or reordered effect fails here. The
    // switch is from Unknown to B, a change, which is why the three notification calls follow.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           std::string("profile bindings ") + frame_ctx_a + "=" + profile,
                           "consent 1",
                           "emit 2 touched",  // the context and the consent row; app_state is a snapshot pool
                           "spawn 0 jobs",
                           "cancel 0 jobs",
                           std::string("file watcher ") + frame_ctx_b,
                           std::string("active context ") + frame_ctx_b + " changed",
                           "deliver_deferred",
                           "retain_active_context",
                           "invalidate",
                       }));
    // The rows logged for this batch are gone once the frame returns, so they cannot be counted in
    // with a later one.
    EXPECT_EQ(frame_sql_text(db(), "SELECT count(*)::text FROM meta.pool_change_log"), "0");

    // The same active context again: no notification call.
    synced = run(&mutation, [](connection::DbExecutor& tx) -> Result<void> {
        // Leaves app_state alone, so B is still stored there and still the process value; the
        // switch answers true.
        return tx.execute_batch(fmt::format("UPDATE context SET title = 'A3' WHERE id = '{}'", frame_ctx_a));
    });
    ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
    const auto again = calls();
    // back() on an empty vector is undefined, so this has to be a fatal check.
    ASSERT_FALSE(again.empty());
    // As the last entry, the switch proves that none of the three notification calls came after
    // it.
    EXPECT_EQ(again.back(), std::string("active context ") + frame_ctx_b + " unchanged");
}

TEST_F(MutationFrameTest, AFailureBeforeTheCommitRollsBackAndRunsNothing) {
    struct Case {
        const char* name;
        std::function<Result<void>(connection::DbExecutor&)> write;
        std::string expected;
    };
    // Each case makes these changes before it fails, so the rollback has real work to undo. The
    // first statement has no WHERE and hits both contexts: without a rollback the titles would
    // read "changed,changed" instead of "A,B".
    const std::string change = fmt::format(
        "UPDATE context SET title = 'changed'; UPDATE app_state SET active_context_id = '{}';"
        "INSERT INTO statistics_consent (id, user_id, granted) VALUES (gen_random_uuid(), NULL, true)",
        frame_ctx_a);
    const Case cases[] = {
        {"the write fails",
         [&](connection::DbExecutor& tx) -> Result<void> {
             BC_TRY(tx.execute_batch(change));
             // The context goes in front of the message, giving "failed to execute embedded DB
             // mutation SQL: boom"; the frame must return that text without adding to it.
             return std::unexpected(Failure("boom").context("failed to execute embedded DB mutation SQL"));
         },
         "failed to execute embedded DB mutation SQL: boom"},
        {"a statement fails",
         [&](connection::DbExecutor& tx) -> Result<void> {
             BC_TRY(tx.execute_batch(change));
             // The text is no uuid, so the database rejects the statement and the transaction can
             // then only be rolled back.
             return tx.execute_batch("INSERT INTO context (id) VALUES ('nope')");
         },
         "invalid input syntax for type uuid: \"nope\""},
        {"the commit fails",
         [&](connection::DbExecutor& tx) -> Result<void> {
             // The constraint on frame_child is deferred, so inserting 1 without a parent row
             // succeeds and the write returns success; the violation surfaces when the frame
             // commits. The two tables are created in the same transaction and disappear with it.
             BC_TRY(tx.execute_batch(change));
             // Checked only at COMMIT.
             return tx.execute_batch(
                 "CREATE TABLE frame_parent (id int PRIMARY KEY);"
                 "CREATE TABLE frame_child (p int REFERENCES frame_parent DEFERRABLE INITIALLY DEFERRED);"
                 "INSERT INTO frame_child VALUES (1)");
         },
         "insert or update on table \"frame_child\" violates foreign key constraint \"frame_child_p_fkey\""},
    };
    const auto mutation = frame_plain_mutation();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto synced = run(&mutation, c.write);
        ASSERT_FALSE(synced.has_value());
        EXPECT_EQ(synced.error().to_string(), c.expected);
        // Not even the profile bindings, the first effect, were applied.
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(frame_sql_text(db(), "SELECT string_agg(title, ',' ORDER BY title) FROM context"), "A,B");
        EXPECT_EQ(frame_sql_text(db(), "SELECT coalesce(active_context_id::text, 'null') FROM app_state"), "null");
        EXPECT_EQ(frame_sql_text(db(), "SELECT count(*)::text FROM statistics_consent"), "0");
        // The log rows belong to the same transaction as the mutation, so the rollback removes
        // them too.
        EXPECT_EQ(frame_sql_text(db(), "SELECT count(*)::text FROM meta.pool_change_log"), "0");
        // The process values must not run ahead of the database: app_state went back to null, so
        // the active context is still Unknown.
        EXPECT_EQ(active_context::current(), active_context::ActiveContext(active_context::Unknown{}));
        EXPECT_EQ(analytics::consent::current(), analytics::consent::Consent::Undecided);
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(MutationFrameTest, ActivatingAContextRecordsAVisit) {
    struct Case {
        const char* name;
        tm::DbMutationInput mutation;
        std::optional<std::string> active;
        bool synced;
        const char* visits;
    };
    // The visit counts add up over the cases: A gives 1, B gives 2, and the remaining two add
    // none. The last case does make A active in its SQL, yet gets no visit, because the mutation
    // decides that and not the row that changed.
    const Case cases[] = {
        {"appState.setActive", frame_set_active(frame_ctx_a), frame_ctx_a, true, "1"},
        {"context.switchActive to B", frame_switch_active(frame_ctx_a, frame_ctx_b), frame_ctx_b, true, "2"},
        {"context.switchActive leaving none", frame_switch_active(frame_ctx_b, ""), std::nullopt, false, "2"},
        {"another mutation", frame_plain_mutation(), frame_ctx_a, false, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto synced = run(&c.mutation, [&](connection::DbExecutor& tx) -> Result<void> {
            // An empty optional becomes a JSON null and is bound as SQL NULL, which clears the
            // active context.
            return tx.execute_statement("UPDATE app_state SET active_context_id = $1::uuid",
                                        {c.active ? Json(*c.active) : Json()});
        });
        ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
        // For the first case the write touches app_state alone, which gives false; the committed
        // usage_event row turns the flag to true.
        EXPECT_EQ(*synced, c.synced) << "app_state alone is not synced; the visit is";
        EXPECT_EQ(frame_sql_text(db(), "SELECT count(*)::text FROM usage_event"), c.visits);
    }
    // Both the context and the entity of a visit are the context that was opened, so its id
    // appears twice in each entry.
    EXPECT_EQ(frame_sql_text(db(),
                             fmt::format("SELECT string_agg(context_id::text || ' ' || entity_type::text || ' ' || "
                                         "entity_id::text || ' ' || event_type::text, ',' ORDER BY occurred_at) "
                                         "FROM usage_event")),
              fmt::format("{0} context {0} open,{1} context {1} open", frame_ctx_a, frame_ctx_b));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(MutationFrameTest, AFailedVisitIsOnlyAWarning) {
    // Renaming the table makes the visit's insert fail while the mutation itself, which does not
    // use it, still commits.
    ASSERT_EQ(sql_outcome(db(), "ALTER TABLE usage_event RENAME TO usage_event_gone"), "OK");
    const auto mutation = frame_set_active(frame_ctx_a);
    auto synced = run(&mutation, [](connection::DbExecutor& tx) -> Result<void> {
        return tx.execute_statement("UPDATE app_state SET active_context_id = $1::uuid", {Json(frame_ctx_a)});
    });
    ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
    // app_state is not a synced table and no visit was stored, so there is nothing to send.
    EXPECT_FALSE(*synced);
    EXPECT_EQ(frame_sql_text(db(), "SELECT active_context_id::text FROM app_state"), frame_ctx_a)
        << "the mutation stays committed";
    // Exactly one warning is expected, naming the context and carrying the database's own message.
    EXPECT_EQ(warnings(), (std::vector<std::string>{fmt::format(
                              "[contextUsage] failed to record context entry {}: failed to execute embedded DB "
                              "mutation SQL: relation \"usage_event\" does not exist",
                              frame_ctx_a)}));
    EXPECT_EQ(calls().back(), std::string("invalidate")) << "the effects still run";
}

TEST_F(MutationFrameTest, ProfileMutationsLeaveTheirTabsToTheirCallers) {
    struct Case {
        const char* name;
        std::optional<tm::DbMutationInput> mutation;
        bool applies;
    };
    // For the first two mutations the frame leaves the bindings out, even though the same context
    // row changes in all four cases. An empty optional is passed on as a null mutation, the paste.
    const Case cases[] = {
        {"RemoveCefProfile", tm::DbMutationInput(tm::RemoveCefProfile{"p"}), false},
        {"SetContextCefProfile", tm::DbMutationInput::set_context_cef_profile(frame_ctx_a, "p"), false},
        {"a named mutation", frame_plain_mutation(), true},
        {"a paste", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame gets a pointer into the case table, which outlives the call.
        auto synced = run(c.mutation ? &*c.mutation : nullptr, [](connection::DbExecutor& tx) -> Result<void> {
            return tx.execute_batch(fmt::format("UPDATE context SET deleted = true WHERE id = '{}'", frame_ctx_a));
        });
        ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
        EXPECT_TRUE(*synced);
        const auto recorded = calls();
        // Profile bindings come first among the effects, so looking at the front entry is enough.
        const bool applied = !recorded.empty() && recorded.front().starts_with("profile bindings");
        EXPECT_EQ(applied, c.applies);
        if (applied) {
            // A deleted context is reported without a profile, although the update did not touch
            // its profile column.
            EXPECT_EQ(recorded.front(), std::string("profile bindings ") + frame_ctx_a + "=none");
        }
        // Restores the row outside the frame, so the next case again turns an undeleted context
        // into a deleted one.
        ASSERT_EQ(sql_outcome(db(), "UPDATE context SET deleted = false"), "OK");
    }
}

// The decision needs just a mutation and a list of rows, so this runs without the fixture and its
// database.
TEST(MutationFrameSyncFlag, SyncedTablesAndTheTwoRecordingMutations) {
    struct Case {
        const char* name;
        std::optional<tm::DbMutationInput> mutation;
        std::vector<std::string> tables;
        bool expected;
    };
    const tm::DbMutationInput usage(tm::CanvasAppUsageRecord{});
    const tm::DbMutationInput search(tm::SearchHistoryRecord{});
    // One synced table is enough: "stage" alone gives false, "stage" with "canvas_split" gives
    // true. Names must match in full, so another case, a trailing space or a schema prefix all
    // miss.
    const Case cases[] = {
        {"canvasAppUsage.record touching nothing", usage, {}, true},
        {"searchHistory.record touching nothing", search, {}, true},
        {"no mutation, nothing touched", std::nullopt, {}, false},
        {"local tables only", frame_plain_mutation(), {"app_state", "file_browser_sort_preference", "stage"}, false},
        {"a synced table among others", frame_plain_mutation(), {"stage", "canvas_split"}, true},
        {"a paste touching a synced table", std::nullopt, {"canvas_note"}, true},
        {"names compare exactly", std::nullopt, {"Context", "context ", "public.context"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<live::DirtyIdentity> touched;
        // The table name is what varies here; row id and the other fields are fillers that stay
        // the same.
        for (const auto& table : c.tables) touched.push_back({table, "r", std::nullopt, true});
        EXPECT_EQ(mutation_has_sync_changes(c.mutation ? &*c.mutation : nullptr, touched), c.expected);
    }
    // Names all ten tables, so dropping one from the synced set fails under its own trace.
    for (const char* table : {"context", "canvas_app", "cef_profile", "canvas_note", "canvas_file", "usage_event",
                              "canvas_group", "canvas_split", "messenger_added_chat", "search_query_history"}) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(is_synced_table(table));
    }
}

TEST_F(MutationFrameTest, StaleBatchCleanupDropsOnlyRowsOlderThanAnHour) {
    // The two rows sit one minute either side of the limit: 61 minutes is deleted, 59 is kept.
    // Both ages are taken from the database clock.
    ASSERT_EQ(sql_outcome(db(),
                          "INSERT INTO meta.pool_change_log (batch_id, table_name, pool_name, op, row_id, created_at) "
                          "VALUES ('old', 't', 'p', 'DELETE', 'r', now() - interval '61 minutes'), "
                          "('recent', 't', 'p', 'DELETE', 'r', now() - interval '59 minutes')"),
              "OK");
    // Returns nothing, so its outcome has to be read from the table and the log.
    cleanup_stale_live_batches(db());
    EXPECT_EQ(frame_sql_text(db(), "SELECT string_agg(batch_id, ',') FROM meta.pool_change_log"), "recent");
    EXPECT_TRUE(warnings().empty());

    // With the table renamed the delete fails, and the warning is the sole sign of it.
    ASSERT_EQ(sql_outcome(db(), "ALTER TABLE meta.pool_change_log RENAME TO pool_change_log_gone"), "OK");
    cleanup_stale_live_batches(db());
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "[db] failed to cleanup stale live batches: failed to cleanup stale embedded DB pool "
                              "change batches: relation \"meta.pool_change_log\" does not exist"}));
}

TEST(MutationFrameGeometry, OnlyRectUpdatesAndGroupMembersAreGeometryOnly) {
    // One member of each of four kinds. Split and file drop out, so four members leave two rows,
    // a1 and n1.
    tm::CanvasGroupUpdateArgs group;
    group.members.push_back({{tm::CanvasGroupMemberKind::Split, "s1"}, std::nullopt, std::nullopt, std::nullopt, 2.0});
    group.members.push_back({{tm::CanvasGroupMemberKind::File, "f1"}, std::nullopt, std::nullopt, std::nullopt, {}});
    group.members.push_back({{tm::CanvasGroupMemberKind::App, "a1"}, std::nullopt, std::nullopt, std::nullopt, {}});
    group.members.push_back({{tm::CanvasGroupMemberKind::Note, "n1"}, std::nullopt, std::nullopt, std::nullopt, {}});
    // The same rectangle goes into three mutations, so the kind alone decides the table, or that
    // there is no row at all, as for a split.
    tm::RectUpdateArgs rect;
    rect.id = "x1";
    struct Case {
        const char* name;
        tm::DbMutationInput mutation;
        are::GeometryOnlyRows expected;
    };
    const Case cases[] = {
        {"canvasApp.updateRect", tm::DbMutationInput(tm::CanvasAppUpdateRect{rect}), {{"canvas_app", "x1"}}},
        {"canvasNote.updateRect", tm::DbMutationInput(tm::CanvasNoteUpdateRect{rect}), {{"canvas_note", "x1"}}},
        {"canvasSplit.updateRect", tm::DbMutationInput(tm::CanvasSplitUpdateRect{rect}), {}},
        {"canvasGroup.update: apps and notes only",
         tm::DbMutationInput(tm::CanvasGroupUpdate{group}),
         {{"canvas_app", "a1"}, {"canvas_note", "n1"}}},
        {"an internal mutation", tm::DbMutationInput(tm::RemoveCefProfile{"x1"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(are::geometry_only_rows(c.mutation), c.expected);
    }
}

// Through the worker's queue and the dispatcher's real routes, with every
// effect real: the plugins above are wired as the application wires them.
TEST_F(MutationFrameTest, TheInstalledHandlerRunsTheFrameOverTheDispatcher) {
    browser::install_database_hooks();
    notifications::install_database_hooks();
    // Clears the hooks when the test ends, including when a fatal assertion returns early. It is
    // declared before the handle and the sender, so those are destroyed first and the hooks are
    // still installed while they go.
    struct Unwire {
        ~Unwire() {
            hooks::install_browser({});
            hooks::install_notifications({});
        }
    } unwire;
    auto handle = start_worker();
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    auto sender = handle->sender();

    tm::CanvasNoteCreateArgs note;
    note.id = frame_note;
    note.context_id = frame_ctx_a;
    // Waits for the reply. The frame emits its events before replying, so they can be read
    // straight afterwards without waiting.
    auto synced = request_execute_mutation(sender, tm::DbMutationInput(tm::CanvasNoteCreate{note}));
    ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
    EXPECT_TRUE(*synced);
    EXPECT_EQ(events(), (std::vector<std::string>{"db-pool-changes-event", "notifications-invalidated-event"}))
        << "the pool events before the reply; Unknown became None";
    // No context was ever activated in this database, so the frame reads none and moves the
    // process value from Unknown to None. That counts as a change and explains the notifications
    // event above.
    EXPECT_EQ(active_context::current(), active_context::ActiveContext(active_context::None{}));

    tm::RectUpdateArgs rect;
    rect.id = frame_note;
    rect.scale = 2.0;
    synced = request_execute_mutation(sender, tm::DbMutationInput(tm::CanvasNoteUpdateRect{rect}));
    ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
    // The active context was already None, so this time the pool event comes alone.
    EXPECT_EQ(events(), (std::vector<std::string>{"db-pool-changes-event"}));

    // A new note id, so the refusal can only come from the context, which does not exist, and not
    // from a duplicate note.
    note.id = "d1000000-0000-4000-8000-00000000000d";
    note.context_id = "e1000000-0000-4000-8000-00000000000e";
    auto refused = request_execute_mutation(sender, tm::DbMutationInput(tm::CanvasNoteCreate{note}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "context e1000000-0000-4000-8000-00000000000e is missing or unavailable");
    EXPECT_TRUE(events().empty());
}

// Through the worker with every effect real: the decision a mutation stored
// reaches analytics once committed, only when it changes, and a refused
// request leaves analytics as it was.
TEST_F(MutationFrameTest, TheStoredConsentReachesAnalyticsAfterTheMutation) {
    using analytics::consent::Consent;
    constexpr const char* frame_user = "aaaaaaaa-0000-4000-8000-000000000001";
    auto handle = start_worker();
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    auto sender = handle->sender();

    // The steps build on each other: consent and the notification list hold the history so far, so
    // a step that changes nothing repeats the list of the one before.
    struct Step {
        const char* name;
        const char* owner;  // the current owner
        std::optional<std::string> expected;
        bool granted;
        std::string error;  // empty: succeeds
        Consent consent;
        std::vector<std::uint8_t> notifications;
    };
    // A request names the owner it expects, and it must equal the stored one. In the fourth step
    // the user is signed in but the request expects none, so it is refused and consent stays
    // Denied; in the last step both name the user, and 1 is added to the list.
    const Step steps[] = {
        {"granted by the anonymous owner", nullptr, std::nullopt, true, "", Consent::Granted, {1}},
        {"then denied", nullptr, std::nullopt, false, "", Consent::Denied, {1, 2}},
        {"denied again: no new notification", nullptr, std::nullopt, false, "", Consent::Denied, {1, 2}},
        {"refused for a signed-in user",
         frame_user,
         std::nullopt,
         true,
         "statistics consent owner changed before mutation execution",
         Consent::Denied,
         {1, 2}},
        {"granted by the user", frame_user, frame_user, true, "", Consent::Granted, {1, 2, 1}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Committed on the test's connection before the request is sent, so the worker's
        // connection sees the new owner.
        ASSERT_EQ(sql_outcome(db(), step.owner ? fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}'",
                                                             step.owner)
                                               : "UPDATE app_state SET last_authenticated_user_id = NULL"),
                  "OK");
        auto result =
            request_execute_mutation(sender,
                                     tm::DbMutationInput(tm::StatisticsConsentSet{{step.expected, step.granted}}));
        EXPECT_EQ(result.has_value() ? "" : result.error().to_string(), step.error);
        EXPECT_EQ(analytics::consent::current(), step.consent);
        EXPECT_EQ(analytics::testing::consent_notifications(), step.notifications);
    }
}

}  // namespace
}  // namespace bc::plugins::db::worker
