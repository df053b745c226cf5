// The outbox's indexes change under a database that already holds unsent,
// refused, stuck and settled rows: the rows stay as they were, and write
// preparations give what they gave before the upgrade.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {
namespace {

using connection::EmbeddedDbConnection;

// The schema as it stood before the outbox's status indexes.
connection::testing::TestServer* const upgrade_server =
    migrations::testing::add_schema_test_server("sync-outbox-v29", 29);

// The ids of the user, profile and context differ only in their first digit. The notes made by
// up_id start with 40 to 43, so no note can share an id with these three.
constexpr const char* up_user = "00000000-0000-4000-8000-0000000000c3";
constexpr const char* up_profile = "10000000-0000-4000-8000-0000000000c3";
constexpr const char* up_context = "20000000-0000-4000-8000-0000000000c3";

// The prefix must have two digits to fill the first group of the UUID: up_id(41, 1) gives
// 41000000-0000-4000-8000-000000000001. Prefix 40 matches the ids that seed_sql builds in SQL with
// lpad, so up_id(40, 3) names the third local note.
std::string up_id(int prefix, int n) { return fmt::format("{}000000-0000-4000-8000-{:012d}", prefix, n); }

// Every stored outbox row, ids of rows made after the seed shown as "new"
// (they are random), so two databases can be compared.
constexpr const char* up_outbox_rows =
    "SELECT (SELECT json_agg(m ORDER BY m.known, m.table_key, m.pk_hash, m.status) FROM (SELECT "
    "CASE WHEN client_mutation_id LIKE 'seed-%' THEN client_mutation_id ELSE 'new' END AS known, "
    "CASE WHEN client_batch_id LIKE 'seed-%' THEN client_batch_id ELSE 'new' END AS batch, table_key, op, pk_json, "
    "pk_hash, modified_columns, values_hash, status, response_json, last_error, accepted_at IS NOT NULL AS accepted, "
    "echoed_at IS NOT NULL AS echoed FROM sync_outbox_mutation) m) AS mutations, "
    "(SELECT json_agg(b ORDER BY b.known, b.status) FROM (SELECT CASE WHEN client_batch_id LIKE 'seed-%' THEN "
    "client_batch_id ELSE 'new' END AS known, status, retry_count, last_error, sent_at IS NOT NULL AS sent, "
    "response_json FROM sync_outbox_batch) b) AS batches";

// The helpers build two databases with the same seed, upgrade one of them and reduce what each
// does to strings. Everything random or dependent on the clock is left out of those strings, so
// plain equality is enough to compare the two.
class SyncOutboxUpgradeTest : public ::testing::Test {
protected:
    // A database at the old schema with the seed below in it.
    EmbeddedDbConnection seeded(const std::string& rejected_values_hash) {
        auto c = EmbeddedDbConnection::connect(upgrade_server->fresh_database());
        EXPECT_TRUE(c) << c.error().to_string();
        exec(*c, seed_sql(rejected_values_hash));
        // The connection is moved out of the result that holds it.
        return std::move(*c);
    }

    // A failed ASSERT leaves only this helper, not the test that called it: seeded() would still
    // return its connection, and later checks would fail as well. The SQL is printed with the
    // error to show which seed statement was at fault.
    static void exec(EmbeddedDbConnection& db, const std::string& sql) {
        auto r = db.execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    }

    // Runs the embedded migrations on a database that the test server made at version 29, so the
    // migrations after that version meet rows that are already there.
    static void migrate(EmbeddedDbConnection& db) {
        auto applied = migrations::run_migrations(db, migrations::embedded_migrations());
        ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    }

    static std::string rows(EmbeddedDbConnection& db, const std::string& sql) {
        return migrations::testing::sql_rows(db, sql);
    }

    // The user's profile and context, five local notes to send (one refused
    // before, in its current form), an edit and a delete of server notes;
    // in the outbox a stuck send, a refusal, a terminal failure, an accepted
    // write waiting for its echo and settled rows inside and past the keep.
    static std::string seed_sql(const std::string& rejected_values_hash) {
        // The order matters. The bypass setting is local to its transaction (the third argument of
        // set_config), so it covers the profile, the context and the two server notes and ends at
        // COMMIT. The five local notes, the edit and the delete come after it and are written
        // without the bypass, as a user's own changes.
        std::string sql = fmt::format(
            "UPDATE app_state SET last_authenticated_user_id = '{0}' WHERE id = 1;"
            "BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true);"
            "INSERT INTO cef_profile (id, name, is_default, user_id) VALUES ('{1}', 'Main', true, '{0}');"
            "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES ('{2}', 'Work', '#112233', "
            "'{0}', '{1}');"
            "INSERT INTO canvas_note (id, context_id, position_x, position_y, content, created_at) VALUES "
            "('{3}', '{2}', 1, 2, 'server one', '2026-01-02T03:04:05Z'), "
            "('{4}', '{2}', 1, 2, 'server two', '2026-01-02T03:04:05Z');"
            "COMMIT;"
            "INSERT INTO canvas_note (id, context_id, position_x, position_y, content, created_at) SELECT "
            "('40000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, '{2}', n, 2, 'local ' || n, "
            "'2026-01-02T03:04:05Z' FROM generate_series(1, 5) n;"
            "UPDATE canvas_note SET content = 'edited' WHERE id = '{3}';"
            "DELETE FROM canvas_note WHERE id = '{4}';",
            up_user, up_profile, up_context, up_id(41, 1), up_id(41, 2));
        const std::string batch =
            "INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, "
            "status, sent_at, acked_at, echoed_at, created_at) VALUES ";
        // Doubled braces are literal ones for fmt. Only the stuck batch carries a full request,
        // because it is the one whose stored request is read back and compared; the others hold an
        // empty object.
        sql +=
            batch +
            fmt::format(
                "('seed-stuck', '{0}', 'sha256:s', '{{\"client_batch_id\": \"seed-stuck\", \"mutations\": [{{\"client_"
                "mutation_id\": \"seed-m-stuck\", \"table\": \"canvas_note\", \"op\": \"delete\", \"pk\": {{\"id\": "
                "\"{1}\"}}}}]}}', 'sending', now() - interval '3 minutes', NULL, NULL, now() - interval '3 minutes'), "
                "('seed-refused', '{0}', 'sha256:r', '{{}}', 'acked_with_rejections', now() - interval '1 hour', "
                "now() - interval '1 hour', NULL, now() - interval '1 hour'), "
                "('seed-settled', '{0}', 'sha256:e', '{{}}', 'echoed', now() - interval '2 hours', now() - interval "
                "'2 hours', now() - interval '2 hours', now() - interval '2 hours'), "
                "('seed-old', '{0}', 'sha256:o', '{{}}', 'echoed', now() - interval '80 hours', now() - interval "
                "'80 hours', now() - interval '80 hours', now() - interval '80 hours');",
                up_user, up_id(42, 1));
        const std::string mutation =
            "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
            "pk_hash, values_hash, status, accepted_at, echoed_at, created_at, updated_at, last_error) ";
        // The pk hash is made with canonical_json_hash over an object with the single member id,
        // the same input the outbox hashes for a note, so seeded rows and scanned rows can be
        // matched by hash.
        auto pk = [](const std::string& id) { return json::dump(Json{{"id", id}}); };
        auto hash = [](const std::string& id) { return canonical_json_hash(Json{{"id", id}}); };
        // The refusal is tied to local note 3 by its pk hash and by the hash the caller passes in.
        // It holds back that note only while both equal what the scan computes for it. The columns
        // not listed, such as modified_columns, keep their defaults.
        sql +=
            mutation +
            fmt::format(
                "VALUES ('seed-m-stuck', 'seed-stuck', '{0}', 'canvas_note', 'delete', '{1}', '{2}', NULL, 'sending', "
                "NULL, NULL, now() - interval '3 minutes', now() - interval '3 minutes', NULL), "
                "('seed-m-refused', 'seed-refused', '{0}', 'canvas_note', 'insert', '{3}', '{4}', '{5}', 'rejected', "
                "NULL, NULL, now() - interval '1 hour', now() - interval '1 hour', 'no'), "
                "('seed-m-terminal', 'seed-refused', '{0}', 'canvas_note', 'update', '{6}', '{7}', 'sha256:t', "
                "'failed_terminal', NULL, NULL, now() - interval '1 hour', now() - interval '1 hour', 'gone'), "
                "('seed-m-waiting', 'seed-refused', '{0}', 'canvas_note', 'update', '{8}', '{9}', 'sha256:w', "
                "'accepted_waiting_echo', now() - interval '1 hour', NULL, now() - interval '1 hour', now() - interval "
                "'1 hour', NULL);",
                up_user, pk(up_id(42, 1)), hash(up_id(42, 1)), pk(up_id(40, 3)), hash(up_id(40, 3)),
                rejected_values_hash, pk(up_id(43, 1)), hash(up_id(43, 1)), pk(up_id(43, 2)), hash(up_id(43, 2)));
        // Settled rows: 300 inside the keep, 40 past it (one of them refused
        // long ago, whose row no longer carries it).
        sql +=
            mutation +
            fmt::format(
                "SELECT 'seed-e-' || n, CASE WHEN n <= 300 THEN 'seed-settled' ELSE 'seed-old' END, '{0}', "
                "'canvas_note', 'update', jsonb_build_object('id', md5(n::text)), 'sha256:' || md5(n::text), "
                "'sha256:v' || n, CASE WHEN n = 340 THEN 'rejected' ELSE 'echoed' END, now() - interval '80 hours', "
                "CASE WHEN n = 340 THEN NULL ELSE now() - (CASE WHEN n <= 300 THEN interval '2 hours' ELSE interval "
                "'80 hours' END) END, now() - interval '80 hours', now() - (CASE WHEN n <= 300 THEN interval '2 hours' "
                "ELSE interval '80 hours' END), NULL FROM generate_series(1, 340) n;",
                up_user);
        return sql;
    }

    // Two preparations, with a terminal failure of the first batch between:
    // the stuck send comes back as stored, then the dirty rows go out.
    static std::vector<std::string> two_preparations(EmbeddedDbConnection& db) {
        std::vector<std::string> out;
        for (int round = 0; round < 2; ++round) {
            // The limit of 100 is far above the seven dirty notes of the seed, so the second round
            // can take them all in one batch.
            auto prepared = prepare_sync_write_batch(db, up_user, 100);
            // An error becomes part of the output instead of failing here, so a preparation that
            // fails on one database only shows up as a difference between the two lists.
            if (!prepared) {
                out.push_back(prepared.error().to_string());
                break;
            }
            if (!*prepared) {
                out.push_back("nothing");
                continue;
            }
            Json request = (*prepared)->request;
            // A seeded batch has fixed ids and is compared whole. A new batch gets random ids for
            // itself and for each mutation, which are erased below, since otherwise two equal
            // batches would never compare equal.
            const bool stored = (*prepared)->client_batch_id.starts_with("seed-");
            if (!stored) request.erase("client_batch_id");
            for (auto& m : request["mutations"]) {
                if (!stored) m.erase("client_mutation_id");
            }
            out.push_back(json::dump(request));
            // prepare_sync_write_batch scans for dirty rows only when no batch is due or in
            // flight. Ending the stuck batch here is what lets the second round reach the scan.
            auto failed = mark_write_terminal(db, {(*prepared)->client_batch_id, "refused for good", std::nullopt});
            if (!failed) out.push_back(failed.error().to_string());
        }
        // With two good rounds the list has three entries: the first request, the second request
        // and the final state of the outbox tables.
        out.push_back(rows(db, up_outbox_rows));
        return out;
    }
};

TEST_F(SyncOutboxUpgradeTest, TheUpgradeKeepsEveryOutboxRowAndWhatPreparationsGive) {
    // The refused payload is the third local note's insert as it stands.
    std::string refused_hash;
    {
        // The hash given here matches no real payload, so note 3 is not held back in this database
        // and the scan reports it. Its true hash is then computed by the outbox's own code and
        // seeded into the two databases under test.
        auto probe = seeded("sha256:unused");
        auto found = find_dirty_mutations(probe, up_user, 100);
        ASSERT_TRUE(found) << found.error().to_string();
        for (const auto& m : *found) {
            if (m["pk"]["id"] != up_id(40, 3)) continue;
            auto signature = mutation_signature(m);
            ASSERT_TRUE(signature && signature->values_hash);
            refused_hash = *signature->values_hash;
        }
        // If the scan had not returned note 3, the hash would still be empty, and the seeded
        // refusal would block nothing.
        ASSERT_FALSE(refused_hash.empty());
    }
    auto before = seeded(refused_hash);
    auto upgraded = seeded(refused_hash);
    // The snapshot is taken before the migration, from the same database, so the next comparison
    // shows the effect of the migration alone.
    const std::string stored = rows(upgraded, up_outbox_rows);
    migrate(upgraded);
    EXPECT_EQ(rows(upgraded, up_outbox_rows), stored);
    // Finding both indexes proves that the migration did run; without this, the unchanged rows
    // above could also mean that nothing happened.
    EXPECT_EQ(rows(upgraded,
                   "SELECT count(*) AS n FROM pg_indexes WHERE indexname IN "
                   "('sync_outbox_mutation_unsettled_idx', 'sync_outbox_mutation_settled_idx')"),
              R"([{"n":2}])");

    // The first database stays at the old schema, so its output is the reference for the upgraded
    // one.
    const auto expected = two_preparations(before);
    const auto got = two_preparations(upgraded);
    EXPECT_EQ(got, expected);
    // What the preparations did: the stuck send went again as stored, the
    // refused note stayed out of the new batch, the rows past the keep went.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_NE(expected[0].find("\"client_batch_id\":\"seed-stuck\""), std::string::npos) << expected[0];
    const Json scanned = json::parse(expected[1]).value_or(Json());
    std::vector<std::string> sent;
    for (const auto& m : scanned["mutations"])
        sent.push_back(fmt::format("{} {}", m["op"].get<std::string>(), m["pk"]["id"].get<std::string>()));
    // Deletes are scanned first, so note 41/2 leads. The inserts and the update come from one pass
    // ordered by updated_at and then id. Note 40/3 is absent because its pk and values hashes
    // match the seeded refusal.
    EXPECT_EQ(sent,
              (std::vector<std::string>{"delete " + up_id(41, 2), "insert " + up_id(40, 1), "insert " + up_id(40, 2),
                                        "insert " + up_id(40, 4), "insert " + up_id(40, 5), "update " + up_id(41, 1)}));
    // Rows 1 to 300 settled two hours ago and stay. Rows 301 to 340 date from 80 hours ago and are
    // gone, among them row 340, which is rejected and has no echo time.
    EXPECT_EQ(rows(upgraded, "SELECT count(*) AS n FROM sync_outbox_mutation WHERE client_mutation_id LIKE 'seed-e-%'"),
              R"([{"n":300}])");
    // Only seed-old, 80 hours old, has been removed. The stuck batch is still stored although it
    // was ended as terminal.
    EXPECT_EQ(rows(upgraded,
                   "SELECT string_agg(client_batch_id, ',' ORDER BY client_batch_id) AS b FROM "
                   "sync_outbox_batch WHERE client_batch_id LIKE 'seed-%'"),
              R"([{"b":"seed-refused,seed-settled,seed-stuck"}])");
}

}  // namespace
}  // namespace bc::plugins::db::sync
