/*
 * Exercises the sync table registry and the SQL helpers beside it against fixed expectations. The
 * registry tests need no database: one pins the levels, lookups and naming of the real registry,
 * another feeds small broken registries to the start-up check and compares the message it gives.
 * The schema test and the failure test each open a fresh migrated database, so nothing written in
 * one reaches another. Many expectations compare whole error texts, so rewording a message or a
 * context in the code under test breaks them.
 */
#include "plugins/sync/tables.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/testing_server.hpp"
#include "plugins/sync/db.hpp"

namespace bc::plugins::db::sync {
namespace {

// Reduces the dependency levels to their keys, so that a whole result compares with a literal. A
// failed split is recorded without stopping the test and gives an empty list, which then also
// differs from the expected levels.
std::vector<std::vector<std::string>> tables_test_levels(const std::vector<SyncTable>& tables) {
    auto groups = read_dependency_groups(tables);
    EXPECT_TRUE(groups) << groups.error().to_string();
    std::vector<std::vector<std::string>> out;
    if (!groups) return out;
    for (const auto& group : *groups) {
        out.emplace_back();
        for (const auto* table : group) out.back().emplace_back(table->key);
    }
    return out;
}

TEST(SyncTables, TheRegistrySplitsIntoParentsFirstLevelsInRegistryOrder) {
    auto valid = validate_sync_table_contract();
    EXPECT_TRUE(valid) << valid.error().to_string();
    // A table sits one level after its latest parent, so moving a table here means that its
    // parents changed. Inside a level the order is that of the registry, not of the alphabet:
    // messenger_added_chat comes before canvas_group.
    EXPECT_EQ(tables_test_levels(sync_tables()), (std::vector<std::vector<std::string>>{
                                                     {"cef_profile"},
                                                     {"context"},
                                                     {"messenger_added_chat", "canvas_group", "search_history"},
                                                     {"canvas_app", "canvas_note", "canvas_file"},
                                                     {"canvas_split", "usage_event"},
                                                 }));
    // The pointer is asserted first because the next line dereferences it. This table has a local
    // name that differs from its key, which shows that the lookup goes by key alone.
    ASSERT_NE(table_by_key("search_history"), nullptr);
    EXPECT_EQ(table_by_key("search_history")->local_table, "search_query_history");
    EXPECT_EQ(table_by_key("search_query_history"), nullptr);
    EXPECT_EQ(table_by_key("Context"), nullptr);

    std::vector<std::string> members;
    for (const auto* table : canvas_group_member_tables()) members.emplace_back(table->key);
    // Registry order differs from level order here: canvas_split comes second although it sits in
    // a later level than canvas_note and canvas_file.
    EXPECT_EQ(members, (std::vector<std::string>{"canvas_app", "canvas_split", "canvas_note", "canvas_file"}));

    const auto* app = table_by_key("canvas_app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->column_type("file_source"), SyncColumnType::CanvasFileSource);
    // A context scoped table reaches its user through the context, so asking it for user_id has to
    // fail with the table and the column named.
    auto user = app->column_type("user_id");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().to_string(), "sync table canvas_app has no column user_id");
    EXPECT_EQ(sql_cast_name(SyncColumnType::UsageEventType), "usage_event_type");
    EXPECT_EQ(sql_cast_name(SyncColumnType::Number), std::nullopt);

    for (const auto& table : sync_tables()) {
        SCOPED_TRACE(std::string(table.key));
        // Endpoint and version both derive from the key with dashes for underscores: canvas_app
        // needs "/sync/shapes/canvas-app" and a version that begins with
        // "local:canvas-app-read-v".
        std::string endpoint_name(table.key);
        for (auto& c : endpoint_name) {
            if (c == '_') c = '-';
        }
        EXPECT_EQ(table.shape_endpoint, "/sync/shapes/" + endpoint_name);
        EXPECT_TRUE(table.shape_version.starts_with("local:" + endpoint_name + "-read-v"));
    }
}

TEST(SyncTables, FaultsOfARegistryAreNamed) {
    struct Case {
        std::vector<SyncTable> tables;
        std::string text;
    };
    // The columns that the check demands even of a table with empty column lists. A case without
    // them is meant to fail earlier, on its keys or parents, or to show the missing name itself.
    const std::vector<SyncColumn> base = {{"id", SyncColumnType::Uuid},
                                          {"updated_at", SyncColumnType::Timestamptz},
                                          {"deleted", SyncColumnType::Bool}};
    // Appends to a copy of the base, so a name that the base already has ends up declared twice.
    auto with = [&](std::vector<SyncColumn> extra) {
        auto columns = base;
        columns.insert(columns.end(), extra.begin(), extra.end());
        return columns;
    };
    // The check stops at its first fault, so a case must not hold an earlier one. With "zeta" and
    // "beta" both undeclared the message names beta, the first in byte order. The last case lacks
    // both deleted and updated_at and reports deleted for the same reason.
    const std::vector<Case> cases = {
        {{{.key = "a", .local_table = "a"}, {.key = "a", .local_table = "b"}}, "sync table keys must be unique"},
        {{{.key = "a", .local_table = "a"}, {.key = "b", .local_table = "b", .parents = {"c"}}},
         "sync table b depends on unknown table c"},
        // Tables that only hang on the cycle are named too.
        {{{.key = "a", .local_table = "a"},
          {.key = "b", .local_table = "b", .parents = {"c"}},
          {.key = "c", .local_table = "c", .parents = {"b"}},
          {.key = "d", .local_table = "d", .parents = {"c"}}},
         "sync dependency cycle involving: b, c, d"},
        {{{.key = "a", .local_table = "a", .parents = {"a"}}}, "sync dependency cycle involving: a"},
        {{{.key = "a", .local_table = "a", .columns = with({{"id", SyncColumnType::Text}})}},
         "sync table a declares a column twice"},
        {{{.key = "a", .local_table = "a", .columns = base, .update_columns = {"zeta", "beta"}}},
         "sync table a uses column beta without declaring its type"},
        {{{.key = "a", .local_table = "a", .columns = base, .context_scoped = false}},
         "sync table a uses column user_id without declaring its type"},
        {{{.key = "a", .local_table = "a", .columns = {{"id", SyncColumnType::Uuid}}}},
         "sync table a uses column deleted without declaring its type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto valid = validate_sync_table_contract(c.tables);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().to_string(), c.text);
    }
}

// Every declared column exists in the schema with the type the casts assume,
// so the fixed templates never name a column the database lacks.
TEST(SyncTables, EveryDeclaredColumnIsInTheSchemaWithItsType) {
    auto db = testing::fresh_sync_db();
    for (const auto& table : sync_tables()) {
        for (const auto& column : table.columns) {
            SCOPED_TRACE(std::string(table.key) + "." + std::string(column.name));
            auto row = query_one(db,
                                 "SELECT data_type, udt_name FROM information_schema.columns "
                                 "WHERE table_schema = 'public' AND table_name = $1 AND column_name = $2",
                                 {std::string(table.local_table), std::string(column.name)});
            ASSERT_TRUE(row) << row.error().to_string();
            // The query can succeed and still find no row, which means that the schema lacks the
            // column; the two checks keep these outcomes apart.
            ASSERT_TRUE(row->has_value());
            const std::string udt = (**row)["udt_name"].get<std::string>();
            // The default branch dereferences the cast name, so a column type that has none needs
            // its own case here with the udt_name PostgreSQL reports, such as float8 for a double
            // precision column.
            switch (column.type) {
                case SyncColumnType::Text: EXPECT_EQ(udt, "text"); break;
                case SyncColumnType::Bool: EXPECT_EQ(udt, "bool"); break;
                case SyncColumnType::Number: EXPECT_EQ(udt, "float8"); break;
                default: {
                    std::string cast(*sql_cast_name(column.type));
                    // PostgreSQL folds unquoted type names to lower case in its catalog, so the
                    // cast name is folded before the two are compared.
                    for (auto& c : cast) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    EXPECT_EQ(udt, cast);
                }
            }
        }
    }
}

TEST(SyncDb, FailuresCarryTheirFixedContexts) {
    auto db = testing::fresh_sync_db();
    auto rows = query_rows(db, "SELECT $1::uuid AS id", {"not-a-uuid"});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().to_string(), "failed to query sync SQL: invalid input syntax for type uuid: \"not-a-uuid\"");
    auto executed = exec(db, "UPDATE no_such_table SET x = 1");
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().to_string(), "failed to execute sync SQL: relation \"no_such_table\" does not exist");
    auto local = set_local(db, "bad name!", "true");
    ASSERT_FALSE(local);
    EXPECT_TRUE(local.error().to_string().starts_with("failed to set sync SQL local: ")) << local.error().to_string();

    // A failing body rolls back and the failure comes out under the
    // transaction's context.
    auto failed = with_transaction(db, [](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        // PostgreSQL runs CREATE TABLE inside the transaction, so the failing insert after it must
        // take the new table away again.
        BC_TRY(exec(tx, "CREATE TABLE sync_db_probe (x int)"));
        return exec(tx, "INSERT INTO sync_db_probe VALUES ($1::int)", {"x"});
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "failed to run sync transaction: failed to execute sync SQL: invalid input syntax for type integer: "
              "\"x\"");
    // to_regclass gives NULL for an unknown relation where a plain reference would raise an error,
    // so the absence can be tested as a value.
    EXPECT_EQ(query_bool(db, "SELECT to_regclass('sync_db_probe') IS NULL"), true);

    // The value the body returns becomes the result of the transaction. The setting is read back
    // through the same handle that set it.
    auto value = with_transaction(db, [](connection::EmbeddedDbTransaction& tx) -> Result<bool> {
        BC_TRY(set_local(tx, "electric.syncing", "true"));
        return query_bool(tx, "SELECT current_setting('electric.syncing') = 'true'");
    });
    EXPECT_EQ(value, true);
}

// A name is either returned unchanged or refused; it is never quoted or repaired. That is why a
// name already in double quotes, one with a capital and the empty one all fail.
TEST(SyncDb, IdentifiersOutsideTheSafeAlphabetAreRefused) {
    for (const std::string name : {"canvas_note", "v2_x"}) EXPECT_EQ(sql_identifier(name), name);
    for (const std::string name : {"", "Canvas", "a;b", "a b", "\"offset\"", "é"}) {
        SCOPED_TRACE(name);
        auto checked = sql_identifier(name);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(), "unsafe SQL identifier " + name);
    }
}

}  // namespace
}  // namespace bc::plugins::db::sync
