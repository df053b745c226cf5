#include "plugins/db/live/live_events.hpp"

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/types/live/json_text.hpp"

namespace bc::plugins::db::live {
namespace {

using connection::EmbeddedDbConnection;

// The baseline schema has the pooled tables these tests write and is frozen,
// so its public column lists stay what the expectations say.
connection::testing::TestServer* capture_test_server = migrations::testing::add_schema_test_server("live-capture", 1);

// Context B's id sorts before A's, so set order by scope differs from the
// order in which a move captures them.
constexpr const char* capture_ctx_a = "20000000-0000-4000-8000-00000000000a";
constexpr const char* capture_ctx_b = "10000000-0000-4000-8000-00000000000b";
constexpr const char* capture_note_1 = "30000000-0000-4000-8000-000000000001";
constexpr const char* capture_note_2 = "30000000-0000-4000-8000-000000000002";
constexpr const char* capture_note_3 = "30000000-0000-4000-8000-000000000003";

std::string capture_test_name_of(const std::string& id) {
    static const std::map<std::string, std::string> names = {
        {capture_ctx_a, "A"},   {capture_ctx_b, "B"},   {capture_note_1, "N1"},
        {capture_note_2, "N2"}, {capture_note_3, "N3"},
    };
    auto it = names.find(id);
    return it == names.end() ? id : it->second;
}

// Replaces the known ids in a text with their short names.
std::string capture_test_short_ids(std::string text) {
    for (const char* id : {capture_ctx_a, capture_ctx_b, capture_note_1, capture_note_2, capture_note_3}) {
        const std::string name = capture_test_name_of(id);
        for (auto at = text.find(id); at != std::string::npos; at = text.find(id)) text.replace(at, 36, name);
    }
    return text;
}

// "pool@scope: OP row, OP row ; ..." for the sets, then "snapshot pool: rows".
std::string capture_test_summary(const MutationLiveEvents& events) {
    std::string out;
    auto separate = [&out] {
        if (!out.empty()) out += " ; ";
    };
    if (events.changes) {
        for (const auto& set : events.changes->sets) {
            separate();
            out += set.name + "@" + (set.context_id ? capture_test_name_of(*set.context_id) : "-") + ":";
            bool first = true;
            for (const auto& entry : set.changes) {
                out += first ? " " : ", ";
                first = false;
                out += *entry.find("__op__")->as_string() + " " + capture_test_name_of(*entry.find("id")->as_string());
            }
        }
    }
    for (const auto& snapshot : events.snapshots) {
        separate();
        out += "snapshot " + snapshot.name + ": " +
               capture_test_short_ids(types::live::to_json_text(json::write(snapshot.rows)));
    }
    return out;
}

class LiveCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = EmbeddedDbConnection::connect(capture_test_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
        // Committed without a batch: none of this is logged.
        exec(fmt::format(
            "INSERT INTO context (id, title, color) VALUES ('{0}', 'Alpha', '#112233'), ('{1}', 'Beta', '#445566');"
            "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{2}', '{0}', 0, 0);"
            "INSERT INTO canvas_note (id, context_id, position_x, position_y, deleted) VALUES ('{3}', '{0}', 0, 0, "
            "true);",
            capture_ctx_a, capture_ctx_b, capture_note_1, capture_note_2));
        ASSERT_EQ(log_rows(), 0);
    }

    EmbeddedDbConnection& conn() { return *m_conn; }

    void exec(const std::string& sql) {
        auto r = conn().execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    }

    long log_rows() {
        auto r = conn().query_rows("SELECT count(*) AS n FROM meta.pool_change_log");
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? r->front()["n"].get<long>() : -1;
    }

    // Runs `sql` as one live batch and commits it.
    Result<MutationLiveEvents> run_batch(const std::string& sql, LiveSource source = LiveSource::Local) {
        return conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<MutationLiveEvents> {
            auto batch = BC_TRY(MutationLiveBatch::begin_with_source(tx, source));
            BC_TRY(tx.execute_batch(sql));
            return std::move(batch).collect(tx);
        });
    }

    std::string summary_of(const std::string& sql) {
        auto events = run_batch(sql);
        if (!events) return "ERROR: " + events.error().to_string();
        return capture_test_summary(*events);
    }

    std::optional<EmbeddedDbConnection> m_conn;
};

TEST_F(LiveCaptureTest, EachRowChangeLogsWhatThePoolShows) {
    struct Case {
        std::string name;
        std::string sql;
        std::string summary;
    };
    const std::string note = "pool.canvasNote.byContext";
    const std::vector<Case> cases = {
        {"insert", "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{N3}', '{A}', 1, 2)",
         note + "@A: INSERT N3"},
        {"insert of a deleted row",
         "INSERT INTO canvas_note (id, context_id, position_x, position_y, deleted) VALUES ('{N3}', '{A}', 1, 2, true)",
         ""},
        {"soft delete", "UPDATE canvas_note SET deleted = true WHERE id = '{N1}'", note + "@A: DELETE N1"},
        {"hard delete", "DELETE FROM canvas_note WHERE id = '{N1}'", note + "@A: DELETE N1"},
        {"update of a row that stays deleted", "UPDATE canvas_note SET content = 'x' WHERE id = '{N2}'", ""},
        {"revival", "UPDATE canvas_note SET deleted = false WHERE id = '{N2}'", note + "@A: INSERT N2"},
        {"context move", "UPDATE canvas_note SET context_id = '{B}' WHERE id = '{N1}'",
         note + "@B: INSERT N1 ; " + note + "@A: DELETE N1"},
        {"public column", "UPDATE canvas_note SET content = 'hello' WHERE id = '{N1}'", note + "@A: INSERT N1"},
        {"non-public columns only",
         "UPDATE canvas_note SET sent_to_server = true, modified_columns = '{x}' WHERE id = '{N1}'", ""},
        {"update without a visible change", "UPDATE canvas_note SET content = content WHERE id = '{N1}'", ""},
        {"no pooled table",
         "INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status) "
         "VALUES ('{A}', 'k', 'v', 'e', 'idle')",
         ""},
        {"two updates of one row",
         "UPDATE canvas_note SET content = 'a' WHERE id = '{N1}'; UPDATE canvas_note SET content = 'b' WHERE id = "
         "'{N1}'",
         note + "@A: INSERT N1, INSERT N1"},
        {"insert then delete",
         "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{N3}', '{A}', 1, 2);"
         "DELETE FROM canvas_note WHERE id = '{N3}'",
         note + "@A: INSERT N3, DELETE N3"},
        {"global pool", "UPDATE context SET title = 'Renamed' WHERE id = '{A}'", "pool.context@-: INSERT A"},
        {"sets by pool name, then scope",
         "UPDATE context SET title = 'Renamed' WHERE id = '{B}';"
         "INSERT INTO canvas_note (id, context_id, position_x, position_y) VALUES ('{N3}', '{B}', 1, 2);"
         "UPDATE canvas_note SET content = 'a' WHERE id = '{N1}'",
         note + "@B: INSERT N3 ; " + note + "@A: INSERT N1 ; pool.context@-: INSERT B"},
        {"soft-deleted context takes its notes along", "UPDATE context SET deleted = true WHERE id = '{A}'",
         note + "@A: DELETE N1 ; pool.context@-: DELETE A"},
        {"app state is a snapshot pool", "UPDATE app_state SET active_context_id = '{A}'",
         R"(snapshot pool.appState: [{"active_context_id":"A","last_authenticated_user_id":null}])"},
        {"the snapshot keeps the last image",
         "UPDATE app_state SET active_context_id = '{A}'; UPDATE app_state SET active_context_id = '{B}'",
         R"(snapshot pool.appState: [{"active_context_id":"B","last_authenticated_user_id":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::string sql = c.sql;
        for (const char* id : {capture_ctx_a, capture_ctx_b, capture_note_1, capture_note_2, capture_note_3}) {
            const std::string placeholder = "{" + capture_test_name_of(id) + "}";
            for (auto at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder)) {
                sql.replace(at, placeholder.size(), id);
            }
        }
        EXPECT_EQ(summary_of(sql), c.summary);
        // The batch removed its own rows before the commit.
        EXPECT_EQ(log_rows(), 0);
    }
}

TEST_F(LiveCaptureTest, ChangeEntriesCarryThePublicColumnsTheMarkersAndTheSource) {
    auto events = run_batch(
        fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content, created_at, updated_at) "
                    "VALUES ('{0}', '{1}', 1, -2.5, 'hi', '2026-01-02 03:04:05+00', '2026-01-02 03:04:05+00');"
                    "UPDATE canvas_note SET deleted = true WHERE id = '{2}';"
                    "UPDATE context SET archived = true WHERE id = '{3}'",
                    capture_note_3, capture_ctx_a, capture_note_1, capture_ctx_b),
        LiveSource::ServerEcho);
    ASSERT_TRUE(events.has_value()) << events.error().to_string();
    EXPECT_TRUE(events->snapshots.empty());
    ASSERT_TRUE(events->changes.has_value());
    std::string text = capture_test_short_ids(types::live::to_json_text(json::write(*events->changes)));
    // The context's times are "now"; cut them out of the comparison.
    text = std::regex_replace(text, std::regex(R"re("(last_visit_at|updated_at)":"[^"]*")re"), R"("$1":"*")");
    EXPECT_EQ(text,
              R"({"sets":[{"name":"pool.canvasNote.byContext","contextId":"A","changes":[)"
              R"({"__op__":"INSERT","__source__":"server-echo","color":"#F7EECC","content":"hi","context_id":"A",)"
              R"("created_at":"2026-01-02T03:04:05+00:00","id":"N3","position_x":1.0,"position_y":-2.5,"scale":1.0,)"
              R"("updated_at":"*"},)"
              R"({"__op__":"DELETE","__source__":"server-echo","id":"N1"}]},)"
              R"({"name":"pool.context","contextId":null,"changes":[)"
              R"({"__op__":"INSERT","__source__":"server-echo","archived":true,"color":"#445566","description":"",)"
              R"("id":"B","last_visit_at":"*","title":"Beta","updated_at":"*","user_id":null}]}]})");
}

TEST_F(LiveCaptureTest, TouchedIdentitiesAreOnePerTableRowAndScopeWithTheLastOperation) {
    auto events =
        run_batch(fmt::format("UPDATE canvas_note SET content = 'a' WHERE id = '{0}';"
                              "UPDATE canvas_note SET context_id = '{1}' WHERE id = '{0}';"
                              "UPDATE canvas_note SET content = 'b' WHERE id = '{0}';"
                              "UPDATE canvas_note SET deleted = false WHERE id = '{2}';"
                              "UPDATE canvas_note SET deleted = true WHERE id = '{2}';"
                              "UPDATE context SET title = 'Renamed' WHERE id = '{3}';"
                              "UPDATE app_state SET active_context_id = '{3}'",
                              capture_note_1, capture_ctx_b, capture_note_2, capture_ctx_a));
    ASSERT_TRUE(events.has_value()) << events.error().to_string();
    std::vector<std::string> touched;
    for (const auto& identity : events->touched) {
        touched.push_back(identity.table_name + " " + capture_test_name_of(identity.row_id) + " " +
                          (identity.context_id ? capture_test_name_of(*identity.context_id) : "-") +
                          (identity.deleted ? " deleted" : ""));
    }
    // Ordered by table, row id, then scope; app_state (a snapshot pool) is not
    // among them.
    EXPECT_EQ(touched, (std::vector<std::string>{
                           "canvas_note N1 B",
                           "canvas_note N1 A deleted",
                           "canvas_note N2 A deleted",
                           "context A -",
                       }));
    EXPECT_EQ(capture_test_summary(*events),
              "pool.canvasNote.byContext@B: INSERT N1, INSERT N1 ; "
              "pool.canvasNote.byContext@A: INSERT N1, DELETE N1, INSERT N2, DELETE N2 ; pool.context@-: INSERT A ; "
              R"(snapshot pool.appState: [{"active_context_id":"A","last_authenticated_user_id":null}])");
}

TEST_F(LiveCaptureTest, TheBatchIdIsTransactionLocalAndNewForEveryBatch) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto seen = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<std::string> {
            auto batch = BC_TRY(MutationLiveBatch::begin_with_source(tx, LiveSource::Local));
            auto setting =
                BC_TRY(tx.query_optional_string("SELECT current_setting('brindlecourt.pool_change_batch_id', true)"));
            EXPECT_EQ(setting, batch.batch_id());
            EXPECT_EQ(batch.source(), LiveSource::Local);
            BC_TRY(std::move(batch).collect(tx));
            return batch.batch_id();
        });
        ASSERT_TRUE(seen.has_value()) << seen.error().to_string();
        EXPECT_TRUE(
            std::regex_match(*seen, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << *seen;
        ids.push_back(*seen);
    }
    EXPECT_NE(ids[0], ids[1]);

    // After the commit the setting is gone, and writes log nothing again.
    auto after = conn().query_optional_string("SELECT current_setting('brindlecourt.pool_change_batch_id', true)");
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->value_or(""), ids[1]);
    exec(fmt::format("UPDATE canvas_note SET content = 'later' WHERE id = '{}'", capture_note_1));
    EXPECT_EQ(log_rows(), 0);
}

TEST_F(LiveCaptureTest, ARolledBackBatchLeavesNoLogRows) {
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
        auto batch = MutationLiveBatch::begin_with_source(*tx, LiveSource::Local);
        ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
        ASSERT_TRUE(
            tx->execute_batch(fmt::format("UPDATE canvas_note SET content = 'x' WHERE id = '{0}';"
                                          "UPDATE app_state SET active_context_id = '{1}'",
                                          capture_note_1, capture_ctx_a)));
        auto pending = tx->query_rows("SELECT count(*) AS n FROM meta.pool_change_log");
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->front()["n"], 2);
        ASSERT_TRUE(tx->rollback());
    }
    EXPECT_EQ(log_rows(), 0);

    // A write that fails after changing pooled rows rolls back the same way.
    auto failed =
        run_batch(fmt::format("UPDATE canvas_note SET content = 'x' WHERE id = '{0}';"
                              "UPDATE canvas_note SET color = 'not a colour' WHERE id = '{0}'",
                              capture_note_1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(log_rows(), 0);
}

TEST_F(LiveCaptureTest, FailuresCarryTheirContexts) {
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    auto batch = MutationLiveBatch::begin_with_source(*tx, LiveSource::Local);
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(tx->rollback());

    auto begun = MutationLiveBatch::begin_with_source(*tx, LiveSource::Local);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().to_string(), "failed to begin embedded DB live batch: the transaction is already finished");
    auto collected = std::move(*batch).collect(*tx);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().to_string(),
              "failed to read embedded DB pool change log: the transaction is already finished");
}

TEST_F(LiveCaptureTest, ACommittedBatchReachesEveryWindowOfARealShell) {
    platform::shell::Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app.has_value()) << app.error().to_string();
    const auto& handle = app->handle();
    for (const char* label : {"main", "notes"}) {
        platform::shell::WindowConfig config;
        config.label = label;
        config.focus = false;
        ASSERT_TRUE(handle.create_window(config));
    }
    auto registry = bindings::build_event_registry();
    ASSERT_TRUE(registry.has_value());
    for (const auto& entry : registry->entries()) {
        ASSERT_TRUE(handle.event_registry().insert(entry.type_name, entry.event_name));
    }
    std::vector<std::string> frames;
    platform::shell::FrontendSink sink;
    sink.event = [&frames](const platform::shell::Webview& target, std::string_view event,
                           const Json& payload) -> Result<void> {
        frames.push_back(target.label() + " " + std::string(event) + " " +
                         capture_test_short_ids(types::live::to_json_text(payload)));
        return {};
    };
    handle.set_frontend_sink(std::move(sink));

    auto events =
        run_batch(fmt::format("UPDATE canvas_note SET deleted = true WHERE id = '{0}';"
                              "UPDATE app_state SET active_context_id = '{1}'",
                              capture_note_1, capture_ctx_a));
    ASSERT_TRUE(events.has_value()) << events.error().to_string();
    emit_live_events(handle, std::move(*events));

    const std::string snapshot =
        R"({"name":"pool.appState","rows":[{"active_context_id":"A","last_authenticated_user_id":null}]})";
    const std::string changes = R"({"sets":[{"name":"pool.canvasNote.byContext","contextId":"A","changes":[)"
                                R"({"__op__":"DELETE","__source__":"local","id":"N1"}]}]})";
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "main db-pool-snapshot-event " + snapshot,
                          "notes db-pool-snapshot-event " + snapshot,
                          "main db-pool-changes-event " + changes,
                          "notes db-pool-changes-event " + changes,
                      }));
}

}  // namespace
}  // namespace bc::plugins::db::live
