// Upgrades: a database made by an earlier build, with data in it, continues
// from its last migration and ends like a fresh one.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/locale/native.hpp"

namespace bc::plugins::db::migrations {
namespace {

using connection::EmbeddedDbConnection;

// Fresh databases carry only the extensions; each test migrates as far as it needs.
connection::testing::TestServer* upg_server = testing::add_schema_test_server("upgrade-test", 0);

// Fixed ids keep expected texts constant. upg_owner() turns them into letters for reading and
// upg_owner_literal() turns letters into SQL for writing. Several SQL texts below spell the ids
// out in full, so a change here has to be made there too.
constexpr std::string_view upg_user_a = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr std::string_view upg_user_b = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr std::string_view upg_user_c = "cccccccc-0000-4000-8000-00000000000c";

// Owner ids shown as A, B, C or "anon".
std::string upg_owner(std::string_view column) {
    // The column is compared as text, so it may be a uuid. NULL matches no WHEN and reaches the
    // ELSE, where coalesce makes it 'anon'; an id other than the three is shown as it is, so an
    // unexpected owner appears in the failure text.
    return "CASE " + std::string(column) + "::text WHEN '" + std::string(upg_user_a) + "' THEN 'A' WHEN '" +
           std::string(upg_user_b) + "' THEN 'B' WHEN '" + std::string(upg_user_c) + "' THEN 'C' ELSE coalesce(" +
           std::string(column) + "::text, 'anon') END";
}

// The SQL literal of an owner: a user id or NULL.
std::string upg_owner_literal(std::string_view owner) {
    if (owner == "A") return "'" + std::string(upg_user_a) + "'";
    if (owner == "B") return "'" + std::string(upg_user_b) + "'";
    if (owner == "C") return "'" + std::string(upg_user_c) + "'";
    // Every label other than A, B and C ends here, "anon" among them, and stands for the anonymous
    // owner.
    return "NULL";
}

// Each test starts on an empty database without migrations and plays an upgrade in steps:
// migrate(n) to the old version, exec() to write rows in that version's schema, migrate() for the
// rest, text() to read the outcome. The runner continues from the database's own history, so calls
// of migrate() must go upwards and rows must be written between them. A test with several cases
// calls use_fresh_database() for each, since a migrated database can't be taken back.
class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override { use_fresh_database(); }

    void use_fresh_database() {
        // The old connection is closed before the next database is made. db() dereferences m_conn,
        // so it may be used only once the emplace below has run.
        m_conn.reset();
        auto c = EmbeddedDbConnection::connect(upg_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }

    EmbeddedDbConnection& db() { return *m_conn; }

    // Applies the first `count` migrations of this build (all by default).
    void migrate(std::size_t count = embedded_migrations().size()) {
        auto table = embedded_migrations();
        // The count is also the number of the last version applied, because the table starts at
        // V1: migrate(19) ends at V19 and a following migrate(20) applies V20 alone. The clamp
        // keeps first() within the table, which a span requires.
        auto applied = run_migrations(db(), table.first(std::min(count, table.size())));
        ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    }

    void exec(std::string_view sql) {
        // A multi-statement text is one batch. Tests that call set_config with a third argument of
        // true rely on this: such a setting lasts until the transaction ends, so it must stand in
        // the same exec() as the writes it is meant for, unless the text opens a transaction
        // itself.
        auto r = db().execute_batch(sql);
        // A fatal assertion returns from this helper alone; the test that called it goes on with
        // its next statement. The SQL is printed because many calls share this line.
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    }

    // The text in column `v` of the first row, or "ERROR: ..." / "NONE".
    std::string text(std::string_view sql) {
        auto r = db().query_optional_string(sql);
        // An error becomes an ordinary value, so a query that breaks under a changed schema shows
        // its message in the comparison instead of ending the test.
        if (!r) return "ERROR: " + r.error().to_string();
        return r->value_or("NONE");
    }

    // The change log of batch `batch-<prefix>` in order, the prefix read as X.
    std::string pool_log(std::string_view prefix) {
        // Two runs of the same writes differ in their prefix, and replacing it with X makes their
        // logs comparable as text: dddd1000-... and eeee1000-... both read X1000-.... The prefix
        // must be lower-case, as uuids are printed so, and must not occur in the data for another
        // reason. concat_ws leaves out NULL arguments, so a row without a context has one field
        // fewer. Ordering by id compares the sequence of changes as well as their content.
        const std::string p(prefix);
        return text("SELECT string_agg(concat_ws('|', table_name, pool_name, snapshot, op, replace(row_id, '" + p +
                    "', 'X'), replace(context_id::text, '" + p + "', 'X'), replace(row_json::text, '" + p +
                    "', 'X')), E'\\n' ORDER BY id) AS v FROM meta.pool_change_log WHERE batch_id = 'batch-" + p + "'");
    }

    std::optional<EmbeddedDbConnection> m_conn;
};

// One starting state for V20 and the owners that must have a profile afterwards. Owners are
// written as the letters of upg_owner_literal().
struct UpgOwnersCase {
    const char* name;
    // Owners of the contexts present before V20, "-" marking a deleted one.
    std::vector<std::string> contexts;
    // Who app_state names as last signed in; "anon" stores NULL. This user gets a profile even
    // when no context belongs to them.
    const char* last_user;
    // The profiles after V20 by owner.
    const char* profiles;
};

// The owners are the union of the context owners and the last user, each counted once, with NULL
// as an owner of its own. In the first case the contexts give A and anon and the last user adds B,
// so three profiles are expected; in the second the last user is A again and two remain. With no
// contexts and nobody signed in, the NULL last user still yields the anonymous profile.
TEST_F(UpgradeTest, V20GivesEveryOwnerOneDefaultProfileAndBindsEveryContextToIt) {
    const std::string name(locale::native::t("cefProfile.defaultName"));
    const UpgOwnersCase cases[] = {
        {"A, anonymous, last user B", {"A", "anon"}, "B", "A,B,anon"},
        {"A, anonymous, last user A", {"A", "anon"}, "A", "A,anon"},
        {"empty, nobody signed in", {}, "anon", "anon"},
        {"deleted contexts count", {"-C", "-anon", "A"}, "anon", "A,C,anon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_fresh_database();
        // V19 is the last schema in which a context can be written without a profile, which is
        // what V20 has to repair.
        migrate(19);
        int n = 0;
        for (const auto& owner : c.contexts) {
            // A leading dash is stripped before the owner is looked up: "-C" inserts a deleted
            // context of C. Deleted contexts need a profile too, since the column becomes NOT NULL
            // for every row.
            const bool deleted = owner.starts_with("-");
            exec("INSERT INTO context (title, color, user_id, deleted) VALUES ('ctx " + std::to_string(n++) +
                 "', '#112233', " + upg_owner_literal(deleted ? owner.substr(1) : owner) + ", " +
                 (deleted ? "true" : "false") + ")");
        }
        exec("UPDATE app_state SET last_authenticated_user_id = " + upg_owner_literal(c.last_user) + " WHERE id = 1");
        // Mark the contexts as known to the server, to see V20 make them dirty.
        exec(
            "SELECT set_config('electric.bypass_triggers', 'true', true);"
            "UPDATE context SET new = false, modified_columns = '{}', sent_to_server = true");
        // Runs V20 and all that follow it, so the checks below describe the final schema, and a
        // later migration that disturbed the profiles would fail here too.
        migrate();

        // The expected texts put capitals before "anon", as byte order does; a language-aware
        // collation would place "anon" between A and B. The outer coalesce turns an empty table
        // into an empty text.
        EXPECT_EQ(text("SELECT coalesce(string_agg(o, ',' ORDER BY o), '') AS v FROM (SELECT " + upg_owner("user_id") +
                       " AS o FROM cef_profile) s"),
                  c.profiles);
        // Through tracking: every profile is a new default with the localised name.
        EXPECT_EQ(text("SELECT count(*)::text AS v FROM cef_profile WHERE NOT (is_default AND new AND name = '" + name +
                       "' AND modified_columns = '{name,is_default}' AND deleted = false)"),
                  "0");
        // The count must equal the number of contexts inserted, so one context with a wrong owner,
        // a profile that isn't the default or extra dirty columns lowers it. IS NOT DISTINCT FROM
        // lets an anonymous context match the anonymous profile, where plain equality of two NULLs
        // would drop the row. The contexts had no modified columns and were marked sent before
        // V20, so both marks must come from the upgrade.
        EXPECT_EQ(text("SELECT count(*)::text AS v FROM context c JOIN cef_profile p ON p.id = c.cef_profile_id"
                       " WHERE p.user_id IS NOT DISTINCT FROM c.user_id AND p.is_default"
                       " AND c.modified_columns = '{cef_profile_id}' AND NOT c.sent_to_server"),
                  std::to_string(c.contexts.size()));
        // NOT NULL can be set only after every existing row has been bound, so this also confirms
        // the order inside the upgrade.
        EXPECT_EQ(text("SELECT is_nullable AS v FROM information_schema.columns"
                       " WHERE table_name = 'context' AND column_name = 'cef_profile_id'"),
                  "NO");
    }
}

// V20's script is run here without the runner, because through migrate() the profile name would be
// the locale's and could not vary by case. The database is still brought to V19 by the runner
// first, and each case needs a new one.
TEST_F(UpgradeTest, V20NamesProfilesFromTheSettingAndDropsOnlyPendingBatches) {
    // The table counts from zero, so index 19 holds V20. The assertion stops the test if the table
    // is reordered, before another migration's script is run by mistake.
    const auto v20 = embedded_migrations()[19];
    ASSERT_EQ(v20.version, "V20__cef_profiles");
    const std::pair<const char*, const char*> cases[] = {
        {"По умолчанию", "По умолчанию"},
        {"", "Default"},
    };
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting);
        use_fresh_database();
        migrate(19);
        // The four mutations separate the batch's state from their own. m1 and m2 belong to the
        // pending batch and m3 to the one being sent, while m4 has no batch but the same
        // pending_send status as m1. A clean-up that went by mutation status would wrongly take
        // m4.
        exec(
            "INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status) VALUES"
            " ('b-pending', '" +
            std::string(upg_user_a) +
            "', 'h', '{}', 'pending'),"
            " ('b-sending', '" +
            std::string(upg_user_a) +
            "', 'h', '{}', 'sending');"
            "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json,"
            " pk_hash, status) VALUES"
            " ('m1', 'b-pending', '" +
            std::string(upg_user_a) +
            "', 'context', 'update', '{}', 'p', 'pending_send'),"
            " ('m2', 'b-pending', '" +
            std::string(upg_user_a) +
            "', 'context', 'insert', '{}', 'p', 'pending_send'),"
            " ('m3', 'b-sending', '" +
            std::string(upg_user_a) +
            "', 'context', 'update', '{}', 'p', 'sending'),"
            " ('m4', NULL, '" +
            std::string(upg_user_a) + "', 'context', 'update', '{}', 'p', 'pending_send')");
        // As the runner does it, with the setting given here.
        auto applied = db().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            // The setting is local to this transaction and the script reads it, so both have to
            // run inside the same one. BC_TRY returns the error from the lambda if the setting
            // can't be made, and the script is then not run.
            BC_TRY(tx.set_local(default_profile_name_setting, setting));
            return tx.execute_batch(v20.sql);
        });
        ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
        // An aggregate of one name without a comma also shows that there is exactly one profile.
        // User A appears in the outbox alone, with no context and no sign-in, and therefore gets
        // none.
        EXPECT_EQ(text("SELECT string_agg(name, ',') AS v FROM cef_profile"), expected);
        // A batch already being sent has to stay so that its answer can still be matched; the
        // pending one is dropped.
        EXPECT_EQ(text("SELECT string_agg(client_batch_id, ',' ORDER BY 1) AS v FROM sync_outbox_batch"), "b-sending");
        // m1 and m2 went with their batch. m3 stays with the batch being sent, and m4 stays
        // because it was in no batch.
        EXPECT_EQ(text("SELECT string_agg(client_mutation_id, ',' ORDER BY 1) AS v FROM sync_outbox_mutation"),
                  "m3,m4");
    }
}

// Search history existed before it was tracked, so the test writes two entries at V13 and one at
// V14 and compares their bookkeeping. The old entries must carry nothing left to send, while the
// new one must be marked like any local insert.
TEST_F(UpgradeTest, V14MakesExistingSearchHistorySyncedAndNewEntriesTracked) {
    migrate(13);
    exec(
        "INSERT INTO context (id, title, color) VALUES ('10000000-0000-4000-8000-000000000001', 'One', '#112233');"
        "INSERT INTO search_query_history (id, context_id, query) VALUES"
        " ('20000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'cats'),"
        " ('20000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000001', 'dogs')");
    // Stops at V14 rather than the end, so the flags seen are those this migration sets on old
    // rows.
    migrate(14);
    // Joining with || gives NULL as soon as one part is NULL, and string_agg skips NULLs. A flag
    // left unset would thus make its whole entry vanish from the text and fail the comparison,
    // instead of passing unseen.
    EXPECT_EQ(text("SELECT string_agg(query || ':' || synced || ':' || new || ':' || deleted || ':' || sent_to_server"
                   " || ':' || modified_columns::text, ',' ORDER BY id) AS v FROM search_query_history"),
              "cats:true:false:false:false:{},dogs:true:false:false:false:{}");
    exec(
        "INSERT INTO search_query_history (id, context_id, query) VALUES"
        " ('20000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-000000000001', 'birds')");
    // The same insert as before the upgrade now yields new = true and names the columns that were
    // given, apart from the id. synced stays false, in contrast to the two older entries.
    EXPECT_EQ(text("SELECT synced || ':' || new || ':' || modified_columns::text AS v FROM search_query_history"
                   " WHERE query = 'birds'"),
              "false:true:{context_id,query}");
    // created_at of existing rows is the migration's time, not NULL.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM context WHERE created_at IS NOT NULL"), "1");
}

// Filling a new column means updating every existing app, which ordinary tracking would record as
// a local change. The test gives two apps different times and different pending states, then
// demands that the fill leaves both states untouched.
TEST_F(UpgradeTest, V15CopiesUpdatedAtIntoLastActivatedAtWithoutTouchingBookkeeping) {
    migrate(14);
    exec(
        "INSERT INTO context (id, title, color) VALUES ('10000000-0000-4000-8000-000000000001', 'One', '#112233');"
        "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES"
        " ('30000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'Mail', 0, 0, 'https://a'),"
        " ('30000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000001', 'Chat', 1, 1, 'https://b')");
    // One app known to the server with a pending local change, one untouched since.
    exec(
        "SELECT set_config('electric.bypass_triggers', 'true', true);"
        "UPDATE canvas_app SET updated_at = '2021-03-04 05:06:07+00', new = false, modified_columns = '{name}',"
        " sent_to_server = true WHERE name = 'Mail';"
        "UPDATE canvas_app SET updated_at = '2020-01-02 03:04:05+00', new = false, modified_columns = '{}'"
        " WHERE name = 'Chat'");
    // Taken after the set-up and before V15, this text holds all the bookkeeping the fill could
    // disturb: the update time, the new flag, the modified columns and the sent flag.
    const std::string before = text(
        "SELECT string_agg(name || ':' || updated_at || ':' || new || ':' || modified_columns::text || ':' ||"
        " sent_to_server, ',' ORDER BY id) AS v FROM canvas_app");
    migrate(15);
    // The query must stay word for word the same as the one that filled `before`. Mail keeps its
    // pending {name} and its sent flag, so a fill that cleared or extended the modified columns
    // would show up.
    EXPECT_EQ(text(
                  "SELECT string_agg(name || ':' || updated_at || ':' || new || ':' || modified_columns::text || ':' ||"
                  " sent_to_server, ',' ORDER BY id) AS v FROM canvas_app"),
              before);
    // Two different times rule out a constant such as the migration's own now(). The texts end in
    // +00, so the session has to print times in UTC.
    EXPECT_EQ(text("SELECT string_agg(name || ':' || last_activated_at, ',' ORDER BY id) AS v FROM canvas_app"),
              "Mail:2021-03-04 05:06:07+00,Chat:2020-01-02 03:04:05+00");
    // Reads both properties at once: existing rows had to be filled before the column could refuse
    // NULL, and an insert that doesn't name the column gets the current time.
    EXPECT_EQ(text("SELECT is_nullable || ':' || column_default AS v FROM information_schema.columns"
                   " WHERE table_name = 'canvas_app' AND column_name = 'last_activated_at'"),
              "NO:now()");
    // The bypass ended with the copy: later writes are tracked again.
    exec("UPDATE canvas_app SET last_activated_at = now() WHERE name = 'Chat'");
    // Chat had an empty list before this update, so the one name in it comes from the update
    // alone. With the bypass still in force the list would have stayed empty.
    EXPECT_EQ(text("SELECT modified_columns::text AS v FROM canvas_app WHERE name = 'Chat'"), "{last_activated_at}");
}

// An added chat used to point to a row of the chat cache; V16 copies the chat's descriptor into
// it. The four rows vary one condition at a time, and all start as sent and not new, so a changed
// flag can only come from the migration.
TEST_F(UpgradeTest, V16CopiesDescriptorsAndMarksOnlyOwnedLiveAddedChatsNew) {
    migrate(15);
    // Row 1 is live in A's live context. Row 2 is itself deleted and its chat has empty data. Row
    // 3 sits in a context without an owner and row 4 in a deleted context. The added chats are
    // given their flags directly in the insert.
    exec(
        "INSERT INTO context (id, title, color, user_id) VALUES"
        " ('10000000-0000-4000-8000-000000000001', 'Owned', '#112233', '" +
        std::string(upg_user_a) +
        "'),"
        " ('10000000-0000-4000-8000-000000000002', 'Anonymous', '#112233', NULL),"
        " ('10000000-0000-4000-8000-000000000003', 'Deleted', '#112233', '" +
        std::string(upg_user_a) +
        "');"
        "UPDATE context SET deleted = true WHERE title = 'Deleted';"
        "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES"
        " ('40000000-0000-4000-8000-000000000001', 'Telegram', 'me', 'c1', '{\"title\": \"Ann\", \"url\": \"https://t/1\"}'),"
        " ('40000000-0000-4000-8000-000000000002', 'External', 'me', 'c2', '{}');"
        // All as the server knows them: not new, sent.
        "INSERT INTO messenger_added_chat (id, context_id, chat_ref, new, sent_to_server, deleted) VALUES"
        " ('50000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001',"
        "  '40000000-0000-4000-8000-000000000001', false, true, false),"
        " ('50000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000001',"
        "  '40000000-0000-4000-8000-000000000002', false, true, true),"
        " ('50000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-000000000002',"
        "  '40000000-0000-4000-8000-000000000001', false, true, false),"
        " ('50000000-0000-4000-8000-000000000004', '10000000-0000-4000-8000-000000000003',"
        "  '40000000-0000-4000-8000-000000000001', false, true, false)");
    migrate(16);
    // Row 1 alone turns from false and true into true and false, so it will be sent as an insert
    // with its new columns. Rows 2 to 4 each fail one condition and keep their flags, yet they
    // receive the descriptor as well. Row 2's chat had neither title nor url: the title becomes an
    // empty text while the url stays NULL, which coalesce writes as "null".
    EXPECT_EQ(text("SELECT string_agg(messenger || '|' || auth_id || '|' || chat_id || '|' || title || '|' ||"
                   " coalesce(url, 'null') || '|' || new || '|' || sent_to_server, ',' ORDER BY id) AS v"
                   " FROM messenger_added_chat"),
              "Telegram|me|c1|Ann|https://t/1|true|false,"
              "External|me|c2||null|false|true,"
              "Telegram|me|c1|Ann|https://t/1|false|true,"
              "Telegram|me|c1|Ann|https://t/1|false|true");
    // The chat's row in the cache may now go while it stays added.
    exec("DELETE FROM messenger_chat WHERE id = '40000000-0000-4000-8000-000000000001'");
    // Three of the four rows were made from the deleted chat. A count of 4 shows that the delete
    // neither cascades to them nor, since exec() passed, is refused because of them.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM messenger_added_chat"), "4");
}

// Everything the schema is made of, one entry per object, separated by
// U+001E (function bodies hold line breaks).
constexpr std::string_view upg_catalogue_sql = R"SQL(
SELECT string_agg(line, chr(30)) AS v FROM (
  SELECT 'relation ' || n.nspname || '.' || c.relname || ' kind=' || c.relkind::text AS line
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname IN ('public', 'meta')
  UNION ALL
  SELECT 'column ' || n.nspname || '.' || c.relname || ' #' ||
         row_number() OVER (PARTITION BY c.oid ORDER BY a.attnum) || ' ' || a.attname || ' ' ||
         format_type(a.atttypid, a.atttypmod) || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END ||
         coalesce(' generated=' || nullif(a.attgenerated::text, ''), '') ||
         coalesce(' default=' || pg_get_expr(d.adbin, d.adrelid), '')
  FROM pg_attribute a
  JOIN pg_class c ON c.oid = a.attrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
  WHERE n.nspname IN ('public', 'meta') AND c.relkind IN ('r', 'p', 'v') AND a.attnum > 0 AND NOT a.attisdropped
  UNION ALL
  SELECT 'index ' || pg_get_indexdef(i.indexrelid)
  FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname IN ('public', 'meta')
  UNION ALL
  SELECT 'constraint ' || con.conrelid::regclass::text || ' ' || con.conname || ' ' || pg_get_constraintdef(con.oid)
  FROM pg_constraint con JOIN pg_namespace n ON n.oid = con.connamespace
  WHERE n.nspname IN ('public', 'meta')
  UNION ALL
  SELECT 'trigger ' || pg_get_triggerdef(t.oid) || ' enabled=' || t.tgenabled::text
  FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname IN ('public', 'meta') AND NOT t.tgisinternal
  UNION ALL
  SELECT 'function ' || n.nspname || '.' || p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ') ' ||
         pg_get_function_result(p.oid) || ' ' || l.lanname || ' ' || p.provolatile::text || ' ' || p.proparallel::text ||
         ' body=' || p.prosrc
  FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_language l ON l.oid = p.prolang
  WHERE n.nspname IN ('public', 'meta')
  UNION ALL
  SELECT 'type ' || n.nspname || '.' || t.typname || ' = ' ||
         (SELECT string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder) FROM pg_enum e WHERE e.enumtypid = t.oid)
  FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
  WHERE n.nspname IN ('public', 'meta') AND t.typtype = 'e'
) AS catalogue
)SQL";

// The entries, sorted.
std::vector<std::string> upg_lines(const std::string& text) {
    // chr(30) in the query is the byte 0x1e here. Splitting "b", 0x1e, "a" gives b and a, sorted
    // to a and b. The query sets no order, and set_difference needs both lists sorted by the same
    // comparison, so the sort is part of the result's contract.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The bound includes text.size(), so an empty text yields one empty entry and a separator at
    // the very end yields a last empty one. The loop leaves through the break once no separator is
    // left.
    while (start <= text.size()) {
        const auto end = text.find('\x1e', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Rows the later migrations must carry over, written in the schema of that version.
const char* upg_data_at(std::size_t version) {
    // The rows must be valid in exactly the schema of that version: at 13 an added chat still
    // points to a cached chat, and at 19 a context still has no profile. A path that stops at
    // several of these versions inserts all their sets into one database, so their ids must stay
    // distinct.
    switch (version) {
        case 13:
            return "INSERT INTO context (id, title, color, user_id) VALUES"
                   " ('10000000-0000-4000-8000-000000000001', 'One', '#112233', 'aaaaaaaa-0000-4000-8000-00000000000a');"
                   "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES"
                   " ('30000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'Mail', 0, 0,"
                   " 'https://a');"
                   "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES"
                   " ('40000000-0000-4000-8000-000000000001', 'Telegram', 'me', 'c1', '{\"title\": \"Ann\"}');"
                   "INSERT INTO messenger_added_chat (id, context_id, chat_ref) VALUES"
                   " ('50000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001',"
                   " '40000000-0000-4000-8000-000000000001');"
                   "INSERT INTO search_query_history (id, context_id, query) VALUES"
                   " ('20000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'cats')";
        case 19:
            return "INSERT INTO context (id, title, color) VALUES"
                   " ('10000000-0000-4000-8000-000000000002', 'Two', '#112233');"
                   "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url) VALUES"
                   " ('30000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000002', 'Docs', 0, 0,"
                   " 'https://d');"
                   "INSERT INTO user_tutorial_state (id, user_id, state_key, enabled) VALUES"
                   " ('60000000-0000-4000-8000-000000000001', NULL, 'settings', true)";
        case 22:
            return "INSERT INTO statistics_consent (id, user_id, granted) VALUES"
                   " ('70000000-0000-4000-8000-000000000001', NULL, true)";
        // Other stops add no rows; the caller tests for null before running anything.
        default: return nullptr;
    }
}

// Builds one reference catalogue and then takes seven upgrade paths to the same end, each in its
// own database, comparing the object lists in both directions.
TEST_F(UpgradeTest, StepwiseUpgradesEndWithTheCatalogueOfAFreshDatabase) {
    // The reference database runs the same migrations, but in one go and without the rows of
    // upg_data_at(). A difference can therefore come from the point where a run was interrupted or
    // from a migration that behaves otherwise when it finds data.
    migrate();
    const std::string fresh = text(upg_catalogue_sql);
    // Without this check a broken catalogue query would give the same error text on both sides,
    // and every comparison below would pass.
    ASSERT_FALSE(fresh.starts_with("ERROR")) << fresh;
    const auto fresh_lines = upg_lines(fresh);
    // The pool declarations are trigger arguments, so they are compared too.
    ASSERT_GT(std::count_if(fresh_lines.begin(), fresh_lines.end(),
                            [](const std::string& l) {
                                // Requiring more than twenty such entries guards the comparison
                                // itself: if the query stopped returning triggers, both lists
                                // would lack them and still be equal.
                                return l.find("z_pool_change_log_trigger") != std::string::npos;
                            }),
              20);

    // Each list names the versions at which an older build stopped, with the remaining migrations
    // applied afterwards. {13, 19, 22} gathers all three data sets in one database. The longest
    // path takes V19 to V24 one at a time, and {1}, {6} and {24} upgrade without added rows.
    const std::vector<std::vector<std::size_t>> paths = {
        {1}, {6}, {13}, {19}, {24}, {13, 19, 22}, {1, 6, 13, 19, 20, 21, 22, 23, 24},
    };
    for (const auto& stops : paths) {
        std::string label;
        for (auto s : stops) label += "V" + std::to_string(s) + " ";
        SCOPED_TRACE("stopping at " + label);
        use_fresh_database();
        for (auto stop : stops) {
            // Rows go in right after the version they were written for and before the next stop,
            // so every later migration on the path has to carry them.
            migrate(stop);
            if (const char* data = upg_data_at(stop)) exec(data);
        }
        migrate();
        // Columns are compared by their rank among the columns still present, not by the server's
        // internal number, which keeps gaps where columns were dropped. A different column order
        // is still reported.
        const auto upgraded_lines = upg_lines(text(upg_catalogue_sql));
        std::vector<std::string> only_fresh;
        std::vector<std::string> only_upgraded;
        // One difference holds what the upgraded database lacks and the other what it has in
        // excess. Since these lists are what gets compared with an empty one, a failure prints the
        // differing entries and not the whole catalogue.
        std::set_difference(fresh_lines.begin(), fresh_lines.end(), upgraded_lines.begin(), upgraded_lines.end(),
                            std::back_inserter(only_fresh));
        std::set_difference(upgraded_lines.begin(), upgraded_lines.end(), fresh_lines.begin(), fresh_lines.end(),
                            std::back_inserter(only_upgraded));
        EXPECT_EQ(only_fresh, std::vector<std::string>{});
        EXPECT_EQ(only_upgraded, std::vector<std::string>{});
        EXPECT_EQ(upgraded_lines.size(), fresh_lines.size());
    }
}

// A workspace as a build that stopped at V15 left it: an owned and an
// anonymous context, apps, a note, an added chat of a cached chat, a folder
// link, search history and two outbox batches, all known to the server.
constexpr std::string_view upg_workspace_at_v15 = R"(
    INSERT INTO context (id, title, color, user_id) VALUES
        ('10000000-0000-4000-8000-000000000001', 'Owned', '#112233', 'aaaaaaaa-0000-4000-8000-00000000000a'),
        ('10000000-0000-4000-8000-000000000002', 'Anonymous', '#445566', NULL);
    UPDATE app_state SET last_authenticated_user_id = 'aaaaaaaa-0000-4000-8000-00000000000a',
        active_context_id = '10000000-0000-4000-8000-000000000001' WHERE id = 1;
    INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, screenshot_url) VALUES
        ('30000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'Mail', 0.25, 0.5,
         'https://mail.example', 'https://shots.example/1.png');
    INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES
        ('40000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000002', 0, 0, 'remember');
    INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES
        ('50000000-0000-4000-8000-000000000001', 'Telegram', 'me', '42', '{"title": "Team", "url": "tg://42"}');
    INSERT INTO messenger_added_chat (id, context_id, chat_ref) VALUES
        ('60000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001',
         '50000000-0000-4000-8000-000000000001'),
        ('60000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000002',
         '50000000-0000-4000-8000-000000000001');
    INSERT INTO image_cache (id, kind, ref, url) VALUES
        ('70000000-0000-4000-8000-000000000001', 'messenger-avatar', '50000000-0000-4000-8000-000000000001',
         'https://avatars.example/42.png');
    INSERT INTO file_browser_link (id, context_id, target_root_kind, target_path, display_name, artifact_relative_path)
        VALUES ('80000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'home', 'Documents',
                'Documents', 'links/Documents');
    INSERT INTO search_query_history (id, context_id, query) VALUES
        ('90000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'invoices');
    INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status) VALUES
        ('pending-1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'h1', '{}', 'pending'),
        ('acked-1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'h2', '{}', 'acked');
    INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, pk_hash,
                                      status) VALUES
        ('m-pending', 'pending-1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'context', 'update',
         '{"id": "10000000-0000-4000-8000-000000000001"}', 'p1', 'pending_send'),
        ('m-acked', 'acked-1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'context', 'update',
         '{"id": "10000000-0000-4000-8000-000000000001"}', 'p1', 'accepted_waiting_echo');
    SELECT set_config('electric.bypass_triggers', 'true', true);
    UPDATE context SET "new" = false, modified_columns = '{}', sent_to_server = true;
    UPDATE canvas_app SET "new" = false, modified_columns = '{}', sent_to_server = true;
    UPDATE canvas_note SET "new" = false, modified_columns = '{}', sent_to_server = true;)";

// Takes a workspace with related rows in many tables through every migration after V15 at once,
// where the tests above look at one migration each. It checks that the rewrites work on each
// other's results.
TEST_F(UpgradeTest, WorkspaceAtV15UpgradesToTheLastMigrationWithItsRowsRewritten) {
    migrate(15);
    // The batch ends by marking contexts, apps and notes as sent and unmodified. The added chats
    // and the search entry are left out of that and keep the marks of local inserts, which
    // explains their different outcome below.
    exec(upg_workspace_at_v15);
    migrate();

    // Nothing was lost; the app is a web app with its place and its activation time.
    EXPECT_EQ(text("SELECT string_agg(name || ':' || app_type || ':' || position_x || ':' ||"
                   " (last_activated_at IS NOT NULL), ',') AS v FROM canvas_app"),
              "Mail:webview:0.25:true");
    EXPECT_EQ(text("SELECT content AS v FROM canvas_note"), "remember");
    // Counts both dropped columns over all tables, so the expected 0 means they are gone
    // everywhere and not merely from the table that had them.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM information_schema.columns"
                   " WHERE column_name IN ('screenshot_url', 'artifact_relative_path')"),
              "0");
    // The link had a value in the dropped artifact_relative_path; the row itself and its other
    // columns remain.
    EXPECT_EQ(text("SELECT display_name AS v FROM file_browser_link"), "Documents");
    // Each context bound to its owner's default profile and sent again.
    EXPECT_EQ(text("SELECT string_agg(c.title || ':' || " + upg_owner("p.user_id") +
                   " || ':' || c.modified_columns::text, ',' ORDER BY c.title) AS v"
                   " FROM context c JOIN cef_profile p ON p.id = c.cef_profile_id AND p.is_default"),
              "Anonymous:anon:{cef_profile_id},Owned:A:{cef_profile_id}");
    // Added chats carry their chat's descriptor; only the owned one goes to the server as an insert.
    EXPECT_EQ(text("SELECT string_agg(c.title || ':' || a.title || ':' || a.url || ':' || a.\"new\", ','"
                   " ORDER BY c.title) AS v FROM messenger_added_chat a JOIN context c ON c.id = a.context_id"),
              "Anonymous:Team:tg://42:false,Owned:Team:tg://42:true");
    // A search made after V14 is a local row still to be sent.
    EXPECT_EQ(text("SELECT query || ':' || \"new\" || ':' || modified_columns::text AS v FROM search_query_history"),
              "invoices:true:{context_id,query}");
    // The pending batch (built with the old payload shape) is gone with its mutation.
    EXPECT_EQ(text("SELECT string_agg(client_batch_id, ',') AS v FROM sync_outbox_batch"), "acked-1");
    // The two mutations touch the same context and differ in their batch: m-acked waits for its
    // echo in an acknowledged batch and must survive.
    EXPECT_EQ(text("SELECT string_agg(client_mutation_id, ',') AS v FROM sync_outbox_mutation"), "m-acked");
    // One history row for each migration shows that the second run recorded the rest and did not
    // record the first fifteen again.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM meta.schema_migrations"),
              std::to_string(embedded_migrations().size()));
}

// V28 moves each stored membership's rows into their own table, with the
// held ones marked; forms it cannot move row by row stay where they were.
TEST_F(UpgradeTest, V28MovesMembershipRowsIntoTheirOwnTable) {
    migrate(27);
    // Checks that the table's 28th entry is the migration the test was written for, so that
    // migrate(27) really stops just before it.
    ASSERT_EQ(embedded_migrations()[27].version, "V28__sync_shape_membership_rows");
    // Four memberships cover the forms V28 can meet. The first is an object with three rows: r1
    // plain, r2 with pending_delete true, r3 with a pending_value. The context one is a JSON
    // string that contains JSON text, so it has no `rows` key to read. The canvas_app one has a
    // number where a row's object is expected, and the last is an empty object.
    exec(R"sql(
        INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status, membership) VALUES
        ('aaaaaaaa-0000-4000-8000-00000000000a', 'canvas_note', 'v', '/e', 'live',
         '{"disjunct_positions": [[0]], "recovery_present": ["r1"], "rows": {
            "r1": {"tags": [{"pos": 0, "value": "c1"}], "active_conditions": null, "pending_delete": false},
            "r2": {"tags": [], "pending_delete": true},
            "r3": {"tags": [], "pending_value": {"id": "r3"}, "pending_delete": false}}}'),
        ('aaaaaaaa-0000-4000-8000-00000000000a', 'context', 'v', '/e', 'live',
         to_jsonb('{"rows": {"x": {"tags": []}}}'::text)),
        ('aaaaaaaa-0000-4000-8000-00000000000a', 'canvas_app', 'v', '/e', 'live', '{"rows": {"y": 3}}'),
        ('bbbbbbbb-0000-4000-8000-00000000000b', 'canvas_note', 'v', '/e', 'idle', '{}');
    )sql");
    migrate();
    // Three rows come from the one well-formed membership and none from the others. A row is
    // pending when its pending_delete is true, as in r2, or when it has a pending_value, as in r3
    // where pending_delete is false. The key order is jsonb's, shorter keys first, so "tags"
    // precedes "pending_delete" and that precedes "active_conditions", whatever order was
    // inserted.
    EXPECT_EQ(text("SELECT string_agg(shape_key || ':' || row_id || ':' || pending || ':' || entry::text, ' | ' "
                   "ORDER BY shape_key, row_id) AS v FROM sync_shape_membership_row"),
              "canvas_note:r1:false:{\"tags\": [{\"pos\": 0, \"value\": \"c1\"}], \"pending_delete\": false, "
              "\"active_conditions\": null} | "
              "canvas_note:r2:true:{\"tags\": [], \"pending_delete\": true} | "
              "canvas_note:r3:true:{\"tags\": [], \"pending_value\": {\"id\": \"r3\"}, \"pending_delete\": false}");
    // The moved membership loses its `rows` key and keeps the other two. The number under "y" and
    // the string form are left exactly as stored, so nothing is lost where the migration could not
    // split the value, and the empty object stays empty.
    EXPECT_EQ(text("SELECT string_agg(user_id::text || '/' || shape_key || ' ' || membership::text, ' | ' "
                   "ORDER BY user_id, shape_key) AS v FROM sync_shape_state"),
              "aaaaaaaa-0000-4000-8000-00000000000a/canvas_app {\"rows\": {\"y\": 3}} | "
              "aaaaaaaa-0000-4000-8000-00000000000a/canvas_note {\"recovery_present\": [\"r1\"], "
              "\"disjunct_positions\": [[0]]} | "
              "aaaaaaaa-0000-4000-8000-00000000000a/context \"{\\\"rows\\\": {\\\"x\\\": {\\\"tags\\\": []}}}\" | "
              "bbbbbbbb-0000-4000-8000-00000000000b/canvas_note {}");
    // The rows go with their shape state.
    exec("DELETE FROM sync_shape_state WHERE shape_key = 'canvas_note'");
    // The delete removes the canvas_note states of both users. All three moved rows hung on user
    // A's, so the table must be empty without a delete of its own.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM sync_shape_membership_row"), "0");
}

// V29 takes status out of the outbox mutation indexes, so a status mark
// updates rows in place; the stored batches and mutations are kept.
TEST_F(UpgradeTest, V29KeepsTheOutboxAndMakesStatusMarksHeapOnly) {
    // V28 is the last version in which these indexes contain the status. The rows are written
    // there so that the upgrade has a filled outbox to keep.
    migrate(28);
    ASSERT_EQ(embedded_migrations()[28].version, "V29__sync_outbox_heap_only_marks");
    exec(R"sql(
        INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status) VALUES
        ('b-1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'sha256:x', '{"client_batch_id": "b-1", "mutations": []}',
         'sending');
        INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json,
                                          pk_hash, status)
        SELECT 'm-' || n, 'b-1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'canvas_note', 'delete',
               jsonb_build_object('id', n::text), 'sha256:' || n, 'sending' FROM generate_series(1, 20) n;
    )sql");
    // V30 names status in two partial indexes again, so this stops at V29.
    migrate(29);
    // Names the complete set of indexes, so one left over from before would be noticed as well as
    // one missing.
    EXPECT_EQ(text("SELECT string_agg(indexname, ',' ORDER BY indexname) AS v FROM pg_indexes "
                   "WHERE tablename = 'sync_outbox_mutation'"),
              "sync_outbox_mutation_batch_idx,sync_outbox_mutation_pkey,sync_outbox_mutation_row_idx");
    // All twenty mutations are still in their batch with the status they had; changing the indexes
    // must not settle or requeue anything.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM sync_outbox_mutation WHERE client_batch_id = 'b-1' AND "
                   "status = 'sending'"),
              "20");
    // The content is unchanged though the text differs from what was inserted: jsonb prints
    // "mutations" before the longer key "client_batch_id".
    EXPECT_EQ(text("SELECT request_json::text AS v FROM sync_outbox_batch"),
              R"({"mutations": [], "client_batch_id": "b-1"})");
    // Rows written after the upgrade leave room on their page for their next
    // version, and a mark of their status adds no index entries.
    exec(R"sql(
        INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json,
                                          pk_hash, status)
        SELECT 'n-' || n, 'b-1', 'aaaaaaaa-0000-4000-8000-00000000000a', 'canvas_note', 'delete',
               jsonb_build_object('id', n::text), 'sha256:n' || n, 'pending_send' FROM generate_series(1, 20) n;
    )sql");
    // The BEGIN leaves a transaction open across the next calls on this connection. The statistics
    // view read below covers the current transaction alone, so the update and that query have to
    // share one. The pattern n-% picks the twenty rows written after the upgrade and leaves out
    // the older m- rows.
    exec(
        "BEGIN; UPDATE sync_outbox_mutation SET status = 'sending', updated_at = now() "
        "WHERE client_mutation_id LIKE 'n-%'");
    // The first number counts updated rows and the second those updated heap-only, which
    // PostgreSQL does when no indexed column changes and the new version fits on the same page. An
    // index on status or on updated_at, both set by the update, would bring the second below 20.
    EXPECT_EQ(text("SELECT n_tup_upd || '/' || n_tup_hot_upd AS v FROM pg_stat_xact_user_tables "
                   "WHERE relname = 'sync_outbox_mutation'"),
              "20/20");
    // Ends the transaction opened by the batch with the update, once its counters have been read.
    exec("COMMIT");
}

// V30 indexes the unsettled mutations by status and the settled ones by the
// age the clean-up reads; each row lands in exactly one of the two.
TEST_F(UpgradeTest, V30SplitsTheOutboxIntoUnsettledAndSettledIndexes) {
    // Stops at V29 and fills the table first, because the index sizes checked below are recorded
    // when V30 builds the indexes. Rows inserted afterwards would not be in them.
    migrate(29);
    ASSERT_EQ(embedded_migrations()[29].version, "V30__sync_outbox_unsettled_index");
    // SQL arrays count from 1, so 1 + n % 7 runs from 1 to 7: n = 7 takes pending_send, n = 1
    // takes sending. Over 70 rows each of the seven statuses occurs ten times. The mutations have
    // no batch.
    exec(R"sql(
        INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, status)
        SELECT 'm-' || n, 'aaaaaaaa-0000-4000-8000-00000000000a', 'canvas_note', 'delete',
               jsonb_build_object('id', n::text), 'sha256:' || n,
               (ARRAY['pending_send', 'sending', 'accepted_waiting_echo', 'echoed', 'rejected', 'failed_retryable',
                      'failed_terminal'])[1 + n % 7]
        FROM generate_series(1, 70) n;
    )sql");
    migrate();
    // V29's three indexes stay and two are added, so the check also notices if V30 replaced one
    // instead of adding to them.
    EXPECT_EQ(text("SELECT string_agg(indexname, ',' ORDER BY indexname) AS v FROM pg_indexes "
                   "WHERE tablename = 'sync_outbox_mutation'"),
              "sync_outbox_mutation_batch_idx,sync_outbox_mutation_pkey,sync_outbox_mutation_row_idx,"
              "sync_outbox_mutation_settled_idx,sync_outbox_mutation_unsettled_idx");
    // reltuples holds the row count found while an index was built. Ten in one and sixty in the
    // other means that one of the seven statuses counts as settled and six as unsettled. The sum
    // of 70 equals the table, so no status falls outside both conditions or into both.
    EXPECT_EQ(text("SELECT string_agg(c.relname || '=' || c.reltuples::int, ',' ORDER BY c.relname) AS v "
                   "FROM pg_class c WHERE c.relname IN ('sync_outbox_mutation_settled_idx', "
                   "'sync_outbox_mutation_unsettled_idx')"),
              "sync_outbox_mutation_settled_idx=10,sync_outbox_mutation_unsettled_idx=60");
}

// Writes with their ids and batch told apart by `prefix` (in place of PPPP).
std::string upg_with_prefix(std::string sql, std::string_view prefix) {
    // Four letters are replaced at a time, so PPPP1000-... becomes dddd1000-...; the prefix must
    // be four lower-case hex digits to give valid uuids that also match their printed form. Each
    // search resumes where the replacement was put, so a prefix containing PPPP would be found
    // again without end.
    for (auto at = sql.find("PPPP"); at != std::string::npos; at = sql.find("PPPP", at)) sql.replace(at, 4, prefix);
    // The batch name has a single P, which the pass above leaves alone. It becomes batch-dddd, the
    // name pool_log() looks for.
    for (auto at = sql.find("batch-P"); at != std::string::npos; at = sql.find("batch-P", at))
        sql.replace(at, 7, "batch-" + std::string(prefix));
    return sql;
}

// The start of a live batch of writes: a profile and two contexts, the
// second titled by the SQL `second_title`.
std::string upg_live_batch_opening(std::string_view second_title) {
    // The text opens a transaction and leaves it open: the caller appends its writes and the
    // COMMIT. Both settings are local to that transaction, so nothing before BEGIN or after COMMIT
    // belongs to the batch. Times are fixed instead of now(), since they appear in the logged rows
    // and two runs must log the same. `second_title` is inserted as an SQL expression, so a plain
    // text has to bring its own quotes. The result still contains PPPP and batch-P and needs
    // upg_with_prefix().
    return R"sql(
        BEGIN;
        SELECT set_config('brindlecourt.pool_change_batch_id', 'batch-P', true),
               set_config('electric.syncing', 'true', true);
        INSERT INTO cef_profile (id, name, user_id, created_at, updated_at) VALUES
            ('PPPP2000-0000-4000-8000-000000000001', 'Work PPPP', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
        INSERT INTO context (id, title, color, user_id, cef_profile_id, last_visit_at, created_at, updated_at)
        SELECT id::uuid, title, '#112233', NULL, 'PPPP2000-0000-4000-8000-000000000001', '2026-01-01T00:00:00Z',
               '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'
        FROM (VALUES ('PPPP0000-0000-4000-8000-000000000001', 'One'),
                     ('PPPP0000-0000-4000-8000-000000000002', )sql" +
           std::string(second_title) + ")) AS c(id, title);";
}

// The same writes in a live batch, under the change log's trigger as V30
// left it and then as V31 makes it, on the same database: an update of
// bookkeeping columns only, or of a public column to its own value, logs
// nothing; the rest log the same rows (ids and batch told apart by prefix).
std::string upg_pool_writes(std::string_view prefix) {
    // A row counts as visible while it isn't deleted, and the log records what happens to the
    // visible rows. Note 3 is inserted deleted and logs nothing. A changed value logs INSERT
    // again; a move to another context logs DELETE and then INSERT. Editing note 2 while it is
    // deleted logs nothing, and undeleting it logs INSERT. Note 3, undeleted and moved in one
    // update, was not visible before and logs INSERT alone. Once the batch id is cleared, the last
    // update leaves no entry.
    std::string sql = upg_live_batch_opening("'Two'") + R"sql(
        INSERT INTO canvas_note (id, context_id, position_x, position_y, content, created_at, updated_at, deleted)
        VALUES ('PPPP1000-0000-4000-8000-000000000001', 'PPPP0000-0000-4000-8000-000000000001', 1, 2, 'a',
                '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', false),
               ('PPPP1000-0000-4000-8000-000000000002', 'PPPP0000-0000-4000-8000-000000000001', 3, 4, 'b',
                '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', false),
               ('PPPP1000-0000-4000-8000-000000000003', 'PPPP0000-0000-4000-8000-000000000001', 5, 6, 'c',
                '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', true);
        UPDATE canvas_note SET sent_to_server = true WHERE id = 'PPPP1000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET "new" = true, modified_columns = ARRAY['content']
            WHERE id = 'PPPP1000-0000-4000-8000-000000000002';
        UPDATE canvas_note SET position_x = 1 WHERE id = 'PPPP1000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET content = 'a2' WHERE id = 'PPPP1000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET updated_at = '2026-01-02T00:00:00Z' WHERE id = 'PPPP1000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET context_id = 'PPPP0000-0000-4000-8000-000000000002'
            WHERE id = 'PPPP1000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET deleted = true WHERE id = 'PPPP1000-0000-4000-8000-000000000002';
        UPDATE canvas_note SET content = 'b2' WHERE id = 'PPPP1000-0000-4000-8000-000000000002';
        UPDATE canvas_note SET deleted = false WHERE id = 'PPPP1000-0000-4000-8000-000000000002';
        UPDATE canvas_note SET deleted = false, context_id = 'PPPP0000-0000-4000-8000-000000000002'
            WHERE id = 'PPPP1000-0000-4000-8000-000000000003';
        DELETE FROM canvas_note WHERE id = 'PPPP1000-0000-4000-8000-000000000003';
        UPDATE context SET title = 'One!' WHERE id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE context SET title = 'One!' WHERE id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE app_state SET active_context_id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE app_state SET active_context_id = NULL;
        SELECT set_config('brindlecourt.pool_change_batch_id', '', true);
        UPDATE canvas_note SET content = 'unlogged' WHERE id = 'PPPP1000-0000-4000-8000-000000000002';
        COMMIT;
    )sql";
    // The placeholders are filled in after the parts are joined, so the opening and the writes get
    // the same ids.
    return upg_with_prefix(std::move(sql), prefix);
}

// The same script runs twice in one database, before and after the trigger changes, and the two
// logs are compared. The first run leaves its rows behind, so the second needs a prefix of its own
// to avoid duplicate ids.
TEST_F(UpgradeTest, V31LogsTheSameChangesAndNothingForBookkeepingUpdates) {
    migrate(30);
    ASSERT_EQ(embedded_migrations()[30].version, "V31__pool_change_log_cheap_updates");
    // The script updates app_state without inserting into it; with no row there, those updates
    // would log nothing in either run and the comparison would miss them.
    exec("INSERT INTO app_state (id) VALUES (1) ON CONFLICT (id) DO NOTHING");
    // Logged by the trigger as V30 left it. The script ends with active_context_id back at NULL,
    // so the second run starts from the same state and its update counts as a change again.
    exec(upg_pool_writes("dddd"));
    const std::string before = pool_log("dddd");
    // Goes on to the last migration and not just to V31, so the second run is logged by the
    // trigger in its final form.
    migrate();
    exec(upg_pool_writes("eeee"));
    // Compares the complete rows with their JSON and order; the list below then names the tables
    // and operations, so that two equally empty logs could not pass.
    EXPECT_EQ(pool_log("eeee"), before);
    // What both logged: each write that changes what a pool shows, in order.
    EXPECT_EQ(text("SELECT string_agg(table_name || ' ' || op || ' ' || right(row_id, 1), ', ' ORDER BY id) "
                   "AS v FROM meta.pool_change_log WHERE batch_id = 'batch-dddd'"),
              "cef_profile INSERT 1, context INSERT 1, context INSERT 2, canvas_note INSERT 1, canvas_note INSERT 2, "
              "canvas_note INSERT 1, canvas_note INSERT 1, canvas_note DELETE 1, canvas_note INSERT 1, "
              "canvas_note DELETE 2, canvas_note INSERT 2, canvas_note INSERT 3, canvas_note DELETE 3, "
              "context INSERT 1, app_state INSERT 1, app_state INSERT 1");
}

// Multi-row statements and hostile values in a live batch, under the change
// log's trigger as V31 left it and then as V32 makes it: inserts, updates of
// bookkeeping columns only or of values to equal ones, moves between scopes,
// soft and hard deletes, a 1,500-character note, a 255-character title of
// four-byte characters, a web app renamed by its page as the app renames it
// (and made a file card: enum columns), 1e300 and -0, a 1 MiB JSON value,
// and a table of types whose equal JSON is not equal text (json, numeric,
// real, a text scope and a text deleted flag) attached before V32.
std::string upg_hostile_pool_writes(std::string_view prefix) {
    // The title expression repeats three characters 85 times, which makes 255, and the note's
    // content repeats three 500 times for 1,500; the quotes and backslashes in them must be
    // escaped in JSON. Statements without a full id are limited by context, auth_id or a LIKE on
    // the prefix, so the second run leaves the first run's rows alone. Deleting the context near
    // the end also reaches the rows that depend on it, and those changes belong to the same batch.
    std::string sql = upg_live_batch_opening(R"sql(repeat(chr(128512) || '"\', 85))sql") + R"sql(
        INSERT INTO context_runtime (id, updated_at) VALUES ('PPPP0000-0000-4000-8000-000000000001',
                                                             '2026-01-01T00:00:00Z');
        INSERT INTO stage (id, relative_x, relative_y, scale) VALUES ('PPPP0000-0000-4000-8000-000000000001', 0, -0,
                                                                      1e-300);
        INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, content, created_at, updated_at, deleted)
        VALUES ('PPPP1000-0000-4000-8000-000000000001', 'PPPP0000-0000-4000-8000-000000000001', 1, 2, 1, 'a',
                '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', false),
               ('PPPP1000-0000-4000-8000-000000000002', 'PPPP0000-0000-4000-8000-000000000001', 1e300, -0, 1e-300,
                repeat(chr(233) || '"\', 500), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', false),
               ('PPPP1000-0000-4000-8000-000000000003', 'PPPP0000-0000-4000-8000-000000000001', 5, 6, 1, 'c',
                '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', true);
        UPDATE canvas_note SET sent_to_server = true WHERE context_id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET content = CASE WHEN content = 'a' THEN 'a2' ELSE content END,
                               position_x = CASE WHEN position_x > 1e299 THEN 1e300 ELSE position_x END,
                               position_y = position_y + 0
        WHERE context_id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET context_id = 'PPPP0000-0000-4000-8000-000000000002', deleted = false
        WHERE context_id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE canvas_note SET deleted = true WHERE content IN ('a2', 'c') AND id::text LIKE lower('PPPP%');
        DELETE FROM canvas_note WHERE context_id = 'PPPP0000-0000-4000-8000-000000000002';
        INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, updated_at) VALUES
            ('PPPP3000-0000-4000-8000-000000000001', 'Telegram', 'PPPP', 'c1',
             jsonb_build_object('blob', repeat('x', 1048576), 'big', 1e300::float8, 'deep',
                                '[[[[{"a": null}]]]]'::jsonb), '2026-01-01T00:00:00Z'),
            ('PPPP3000-0000-4000-8000-000000000002', 'External', 'PPPP', 'c2', '{}', '2026-01-01T00:00:00Z');
        UPDATE messenger_chat SET data = data || '{}', messenger = messenger WHERE auth_id = 'PPPP';
        UPDATE messenger_chat SET messenger = 'External' WHERE auth_id = 'PPPP';
        UPDATE messenger_chat SET data = jsonb_set(data, '{big}', '-0') WHERE auth_id = 'PPPP';
        UPDATE context SET title = 'One!' WHERE id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE context SET title = title, sent_to_server = true WHERE id::text LIKE lower('PPPP%');
        UPDATE context_runtime SET notifications_muted = true WHERE id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE stage SET relative_y = 0, scale = 1e-300 WHERE id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE app_state SET active_context_id = 'PPPP0000-0000-4000-8000-000000000001';
        UPDATE app_state SET last_authenticated_user_id = NULL;
        INSERT INTO canvas_app (id, context_id, name, position_x, position_y, url, created_at, updated_at,
                                last_activated_at)
        VALUES ('PPPP4000-0000-4000-8000-000000000001', 'PPPP0000-0000-4000-8000-000000000002', '127.0.0.1:9',
                0.1, 0.2, 'http://127.0.0.1:9/huge', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z',
                '2026-01-01T00:00:00Z');
        UPDATE canvas_app SET name = 'x' WHERE id = 'PPPP4000-0000-4000-8000-000000000001'::uuid AND deleted = false;
        UPDATE canvas_app SET name = repeat('H', 254) || chr(8230)
        WHERE id = 'PPPP4000-0000-4000-8000-000000000001'::uuid AND deleted = false;
        UPDATE canvas_app SET name = name, sent_to_server = true WHERE id::text LIKE lower('PPPP%');
        UPDATE canvas_app SET app_type = 'file', file_source = 'context', file_path = 'decoy.txt'
        WHERE id::text LIKE lower('PPPP%');
        INSERT INTO upg_odd VALUES
            ('PPPP-1', 'PPPP0000-0000-4000-8000-000000000001', '{"b": 1, "a": [1, 2]}', 1.0, 0.1,
             '2026-01-01T00:00:00Z', 'false', 1),
            ('PPPP-2', NULL, NULL, 'NaN', 'Infinity', NULL, NULL, 2),
            ('PPPP-3', NULL, '"s"', -0.0, -0, 'infinity', 'true', 3);
        UPDATE upg_odd SET doc = '{"a": [1, 2], "b": 1}', n = 1.00, hidden = 9 WHERE key = 'PPPP-1';
        UPDATE upg_odd SET f = 'Infinity', n = 'NaN' WHERE key = 'PPPP-2';
        UPDATE upg_odd SET f = 0.2 WHERE key = 'PPPP-1';
        UPDATE upg_odd SET scope = 'PPPP0000-0000-4000-8000-000000000002' WHERE key LIKE 'PPPP-%';
        UPDATE upg_odd SET deleted = 'true' WHERE key = 'PPPP-2';
        UPDATE upg_odd SET deleted = NULL WHERE key = 'PPPP-3';
        DELETE FROM upg_odd WHERE key LIKE 'PPPP-%';
        DELETE FROM context WHERE id = 'PPPP0000-0000-4000-8000-000000000001';
        SELECT set_config('brindlecourt.pool_change_batch_id', '', true);
        UPDATE context SET title = 'unlogged' WHERE id = 'PPPP0000-0000-4000-8000-000000000002';
        COMMIT;
    )sql";
    // Also fills in the prefix inside lower('PPPP%') and in the text keys of upg_odd, so the
    // conditions match the rows of this run and no others.
    return upg_with_prefix(std::move(sql), prefix);
}

// Works like the V31 test, with V31's trigger as the reference. Statements that touch several rows
// matter here, since some of their rows change visibly and others don't, and each row has to be
// judged by itself.
TEST_F(UpgradeTest, V32LogsWhatV31LoggedForMultiRowStatementsAndHostileValues) {
    migrate(31);
    ASSERT_EQ(embedded_migrations()[31].version, "V32__pool_change_log_per_table");
    // upg_odd is attached while V31 is in force, so V32 has to take over a table it doesn't know
    // from the migrations. The column list is deliberately irregular: it names a column the table
    // lacks and `doc` twice, and leaves out `hidden`, whose changes must therefore not be logged.
    // The table is created once and serves both runs.
    exec(R"sql(
        INSERT INTO app_state (id) VALUES (1) ON CONFLICT (id) DO NOTHING;
        CREATE TABLE upg_odd (key TEXT PRIMARY KEY, scope TEXT, doc JSON, n NUMERIC, f REAL, at TIMESTAMPTZ,
                              deleted TEXT, hidden INT);
        SELECT pool_change_attach_table('upg_odd'::regclass, 'pool.odd', false, 'key', 'scope',
                                        ARRAY['key', 'scope', 'doc', 'n', 'f', 'at', 'deleted', 'missing', 'doc']);
    )sql");
    exec(upg_hostile_pool_writes("dddd"));
    // Read before the migration, so the reference is what the old trigger wrote and can't be
    // altered by a later step.
    const std::string before = pool_log("dddd");
    migrate();
    exec(upg_hostile_pool_writes("eeee"));
    // The large values are part of this comparison, so a shortened or differently written number
    // or text in either log is found here.
    EXPECT_EQ(pool_log("eeee"), before);
    // Equality goes by JSON value: upg_odd row 1 gets `doc` with its keys swapped and n as 1.00
    // without an entry, and its next entry comes from f = 0.2. A NULL deleted flag counts as live,
    // so row 2 logs INSERT and row 3 does once its flag becomes NULL. Notes 1 and 3 log DELETE
    // twice, when marked deleted and when removed. The last three entries follow from deleting the
    // context: app_state loses its active context, and the runtime and stage rows go.
    EXPECT_EQ(text("SELECT string_agg(table_name || ' ' || op || ' ' || right(row_id, 1), ', ' ORDER BY id) "
                   "AS v FROM meta.pool_change_log WHERE batch_id = 'batch-eeee'"),
              "cef_profile INSERT 1, context INSERT 1, context INSERT 2, context_runtime INSERT 1, stage INSERT 1, "
              "canvas_note INSERT 1, canvas_note INSERT 2, canvas_note INSERT 1, canvas_note DELETE 2, "
              "canvas_note INSERT 2, canvas_note INSERT 3, canvas_note DELETE 1, canvas_note INSERT 1, "
              "canvas_note DELETE 3, canvas_note DELETE 1, canvas_note DELETE 2, canvas_note DELETE 3, "
              "canvas_note DELETE 1, messenger_chat INSERT 1, messenger_chat INSERT 2, messenger_chat INSERT 1, "
              "messenger_chat INSERT 1, messenger_chat INSERT 2, context INSERT 1, context_runtime INSERT 1, "
              "app_state INSERT 1, canvas_app INSERT 1, canvas_app INSERT 1, canvas_app INSERT 1, canvas_app INSERT 1, "
              "upg_odd INSERT 1, upg_odd INSERT 2, upg_odd INSERT 1, upg_odd DELETE 1, "
              "upg_odd INSERT 1, upg_odd DELETE 2, upg_odd INSERT 2, upg_odd DELETE 2, upg_odd INSERT 3, "
              "upg_odd DELETE 1, upg_odd DELETE 2, upg_odd DELETE 3, context DELETE 1, app_state INSERT 1, "
              "context_runtime DELETE 1, stage DELETE 1");
    // The large values are logged whole.
    EXPECT_EQ(text("SELECT string_agg(DISTINCT coalesce(length(row_json ->> 'content'), 0) || '/' || "
                   "coalesce(length(row_json -> 'data' ->> 'blob'), 0), ',') AS v FROM meta.pool_change_log WHERE "
                   "batch_id = 'batch-eeee' AND table_name IN ('canvas_note', 'messenger_chat') AND op = 'INSERT'"),
              "0/0,0/1048576,1/0,1500/0,2/0");
    // Four entries trace the app: 11 characters of address as its first name, then x, then 254
    // letters and an ellipsis making 255, then the same name as a file. The update of name to
    // itself has no entry, and the 255 shows that characters are counted and kept, not bytes.
    EXPECT_EQ(text("SELECT string_agg(left(row_json ->> 'name', 3) || '/' || char_length(row_json ->> 'name') || '/' "
                   "|| (row_json ->> 'app_type'), ',' ORDER BY id) AS v FROM meta.pool_change_log WHERE "
                   "batch_id = 'batch-eeee' AND table_name = 'canvas_app'"),
              "127/11/webview,x/1/webview,HHH/255/webview,HHH/255/file");
}

// The rows are written at V15 and the upgrade pauses at V20, so the later migrations start from
// rows that V16 to V20 have already rewritten. The checks then write to the finished database to
// see its triggers and constraints act on these old rows.
TEST_F(UpgradeTest, WorkspaceAtV20UpgradesToTheLastMigrationAndKeepsItsRules) {
    migrate(15);
    exec(upg_workspace_at_v15);
    migrate(20);
    migrate();

    // The avatar outlives the cached chat while a live added chat refers to it.
    exec("UPDATE messenger_chat SET deleted = true");
    // Both added chats still refer to the chat although its cached row is now marked deleted, so
    // the image stays.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM image_cache"), "1");
    // The setting lasts for this batch only, which is why the second delete below sets it again.
    // The owned context's added chat goes first.
    exec(
        "SELECT set_config('electric.syncing', 'true', true);"
        "DELETE FROM messenger_added_chat WHERE id = '60000000-0000-4000-8000-000000000001'");
    // The anonymous context's added chat is the one reference left, and one is enough to keep the
    // image.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM image_cache"), "1");
    // Removes the last reference; this delete is what must take the image along, as the chat was
    // marked deleted long before.
    exec(
        "SELECT set_config('electric.syncing', 'true', true);"
        "DELETE FROM messenger_added_chat WHERE id = '60000000-0000-4000-8000-000000000002'");
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM image_cache"), "0");

    // The existing app takes usage events of its own context, and a file app needs no URL.
    exec(
        "INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) VALUES"
        " ('a0000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'canvas_app',"
        "  '30000000-0000-4000-8000-000000000001', 'open', now())");
    // The insert is itself the check, as exec() fails the test if a constraint refuses the empty
    // url. The row goes into the same context as the upgraded app, so both kinds of app exist side
    // by side.
    exec(
        "INSERT INTO canvas_app (context_id, name, position_x, position_y, url, app_type, file_source, file_path)"
        " VALUES ('10000000-0000-4000-8000-000000000001', 'notes.txt', 0, 0, '', 'file', 'context', 'notes.txt')");
    // A soft-deleted app takes its usage history along.
    exec("UPDATE canvas_app SET deleted = true WHERE id = '30000000-0000-4000-8000-000000000001'");
    // The event inserted above was live until the app was marked deleted. Counting live events
    // alone leaves open whether they are marked or removed.
    EXPECT_EQ(text("SELECT count(*)::text AS v FROM usage_event WHERE deleted = false"), "0");
}

}  // namespace
}  // namespace bc::plugins::db::migrations
