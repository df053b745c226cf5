// The active context end to end through the worker: what the context
// mutations store, what the process-wide value becomes after the commit, and
// which of them record an entry into the context.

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
#include "plugins/db/active_context/active_context.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::worker {
namespace {

namespace tm = types::mutation;
using connection::EmbeddedDbConnection;

// Registered during static initialization, before a test runs. The tests share the server, but
// SetUp takes a new database from it each time.
connection::testing::TestServer* switch_test_server = migrations::testing::add_schema_test_server("context-switch");

constexpr const char* switch_ctx_a = "a2000000-0000-4000-8000-00000000000a";
constexpr const char* switch_ctx_b = "b2000000-0000-4000-8000-00000000000b";
constexpr const char* switch_ctx_foreign = "f2000000-0000-4000-8000-00000000000f";
constexpr const char* switch_user = "e2000000-0000-4000-8000-00000000000e";

// A and B are the anonymous owner's, synced (a removal keeps them as deleted
// rows); the foreign context is another user's.
std::string switch_seed_sql() {
    // Doubled braces are fmt's escape, so the UPDATE stores '{}', an empty array. That UPDATE has
    // no WHERE and therefore marks the foreign context as synced too. The change log is emptied
    // last, after all the writes of the seed.
    return fmt::format(
        R"(INSERT INTO context (id, title, color, cef_profile_id)
             SELECT v.id::uuid, v.title, '#112233', p.id FROM cef_profile p,
                    (VALUES ('{a}', 'A'), ('{b}', 'B')) AS v (id, title)
             WHERE p.user_id IS NULL AND p.is_default;
           INSERT INTO cef_profile (id, name, user_id, is_default)
             VALUES ('e2000000-0000-4000-8000-0000000000ff', 'Theirs', '{user}', true);
           INSERT INTO context (id, title, color, user_id, cef_profile_id)
             VALUES ('{foreign}', 'F', '#112233', '{user}', 'e2000000-0000-4000-8000-0000000000ff');
           UPDATE context SET "new" = false, modified_columns = '{{}}', sent_to_server = true;
           DELETE FROM meta.pool_change_log;)",
        fmt::arg("a", switch_ctx_a), fmt::arg("b", switch_ctx_b), fmt::arg("foreign", switch_ctx_foreign),
        fmt::arg("user", switch_user));
}

// Takes the envelope through the same JSON types as a real request. The checks are EXPECT because
// gtest's ASSERT macros need a function returning void.
tm::DbMutationInput switch_mutation(const std::string& envelope) {
    auto parsed = json::parse(envelope);
    EXPECT_TRUE(parsed.has_value());
    auto read = json::read<tm::ExecuteMutationInput>(*parsed);
    EXPECT_TRUE(read.has_value()) << read.error().to_string();
    return tm::DbMutationInput(std::move(*read));
}

// Runs mutations through a real worker with the installed write handlers, and checks them over a
// second connection to the same database. Since that connection is not the worker's, it sees only
// what the worker has committed.
class ContextSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The active context and the consent belong to the process, not to the app or the
        // database, so values left by an earlier test would carry over without these two resets.
        active_context::testing::reset();
        analytics::consent::set(analytics::consent::Consent::Undecided);
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        analytics::init_analytics_state(m_app->handle());
        auto registry = bindings::build_event_registry();
        ASSERT_TRUE(registry.has_value());
        // A refused insert stops the setup here, before the database and the worker exist.
        for (const auto& entry : registry->entries()) {
            ASSERT_TRUE(m_app->handle().event_registry().insert(entry.type_name, entry.event_name));
        }

        m_conninfo = switch_test_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        ASSERT_EQ(migrations::testing::sql_outcome(*m_db, switch_seed_sql()), "OK");

        DbWorkerOptions options;
        // The worker opens its own connection through this callback. The connection string is
        // copied into the lambda, so the callback does not depend on the fixture's member.
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        install_write_handlers(options.handlers, m_app->handle());
        auto handle = DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_worker.emplace(std::move(*handle));
    }

    // A success becomes "OK" and its value is dropped; a failure becomes its message. One string
    // comparison thus covers both kinds of case.
    std::string run(const std::string& envelope) {
        auto sender = m_worker->sender();
        auto synced = request_execute_mutation(sender, switch_mutation(envelope));
        return synced ? "OK" : synced.error().to_string();
    }

    std::string rows(const std::string& sql) { return migrations::testing::sql_rows(*m_db, sql); }

    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_db;
    // Declared last and so destroyed first, before the connection and the app whose handle was
    // given to the write handlers.
    std::optional<DbWorkerHandle> m_worker;
};

TEST_F(ContextSwitchTest, TheStoredActiveContextBecomesTheProcessWideOneAndEntriesAreRecorded) {
    const std::pair<const char*, const char*> names[] = {{"{A}", switch_ctx_a},
                                                         {"{B}", switch_ctx_b},
                                                         {"{F}", switch_ctx_foreign}};
    // Turns the short names into ids, in envelopes and expected texts alike. Each name is exactly
    // three characters, hence the fixed length in replace. The ids contain no braces, so searching
    // again from the start of the text comes to an end.
    auto fill = [&](std::string text) {
        for (const auto& [name, id] : names) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, 3, id);
        }
        return text;
    };
    // The list of entries grows only when a context is really entered. Archiving B, leaving a
    // context and clearing the active one add nothing, and neither do the two refused switches.
    // After the eighth case it reads A,B,A,B; removing B takes out both of its entries and leaves
    // A,A.
    struct Case {
        std::string envelope;
        std::string outcome;
        const char* stored;  // app_state.active_context_id afterwards; null: none
        std::string opens;   // the contexts entered so far, oldest first
    };
    // In order: each case starts where the one before left off.
    const std::vector<Case> cases = {
        {R"({"name":"appState.setActive","args":{"id":"{A}"}})", "OK", switch_ctx_a, "{A}"},
        {R"({"name":"context.switchActive","args":{"fromContextId":"{A}","toContextId":"{B}"}})", "OK", switch_ctx_b,
         "{A},{B}"},
        {R"({"name":"context.archive","args":{"id":"{B}"}})", "OK", switch_ctx_b, "{A},{B}"},
        {R"({"name":"appState.setActive","args":{"id":"{F}"}})", "context {F} is missing or unavailable", switch_ctx_b,
         "{A},{B}"},
        {R"({"name":"context.leaveContext","args":{"contextId":"{A}"}})", "OK", nullptr, "{A},{B}"},
        {R"({"name":"context.switchActive","args":{"fromContextId":"{B}","toContextId":"{A}"}})", "OK", switch_ctx_a,
         "{A},{B},{A}"},
        {R"({"name":"appState.clearActive","args":{}})", "OK", nullptr, "{A},{B},{A}"},
        {R"({"name":"appState.setActive","args":{"id":"{B}"}})", "OK", switch_ctx_b, "{A},{B},{A},{B}"},
        {R"({"name":"context.remove","args":{"id":"{B}"}})", "OK", nullptr, "{A},{A}"},
        {R"({"name":"context.switchActive","args":{"fromContextId":"{A}","toContextId":"{B}"}})",
         "context {B} is missing or unavailable", nullptr, "{A},{A}"},
    };
    // The cases share one database and one process-wide value, so reordering them or dropping one
    // changes what the later ones expect. For example, the last switch to B is refused only
    // because the case before it removed B.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        EXPECT_EQ(run(fill(c.envelope)), fill(c.outcome));
        // The expected array has exactly one element, so this also checks that app_state keeps a
        // single row, with a JSON null when no context is active.
        EXPECT_EQ(rows("SELECT active_context_id AS id FROM app_state"),
                  json::dump(Json::array({Json{{"id", c.stored ? Json(c.stored) : Json(nullptr)}}})));
        // Built from the same field as the database check above, so the stored and the
        // process-wide value must agree after every case. A refused mutation must leave both as
        // they were: after the attempt to enter the foreign context, both still name B.
        const active_context::ActiveContext expected =
            c.stored ? active_context::ActiveContext(active_context::Context{c.stored})
                     : active_context::ActiveContext(active_context::None{});
        EXPECT_EQ(active_context::debug_text(active_context::current()), active_context::debug_text(expected));
        // The removal's soft delete takes the context's usage rows with it.
        EXPECT_EQ(rows("SELECT coalesce(string_agg(context_id::text, ',' ORDER BY occurred_at), '') AS opens "
                       "FROM usage_event WHERE entity_type = 'context' AND event_type = 'open' AND "
                       "entity_id = context_id AND NOT deleted"),
                  json::dump(Json::array({Json{{"opens", fill(c.opens)}}})));
    }
}

}  // namespace
}  // namespace bc::plugins::db::worker
