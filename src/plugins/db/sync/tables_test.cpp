/*
 * Tests the level builder with the built-in registry and with small broken lists. A helper copies
 * the level pointers into plain key names, so that expected levels can be written as nested string
 * lists.
 */
#include "plugins/db/sync/tables.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bc::plugins::db::sync {
namespace {

std::vector<std::vector<std::string>> tables_test_levels(const std::vector<SyncTable>& tables) {
    auto groups = read_dependency_groups(tables);
    // A non-fatal check, because the ASSERT macros need a void function; on failure the helper
    // returns an empty list.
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
    EXPECT_TRUE(validate_sync_table_contract());
    EXPECT_EQ(tables_test_levels(sync_tables()),
              (std::vector<std::vector<std::string>>{
                  {"cef_profile"},
                  {"context"},
                  {"messenger_added_chat", "canvas_group", "search_history"},
                  {"canvas_app", "canvas_note", "canvas_file"},
                  {"canvas_split", "usage_event"},
              }));
    ASSERT_NE(table_by_key("search_history"), nullptr);
    EXPECT_EQ(table_by_key("search_history")->local_table, "search_query_history");
    // The lookup goes by key, so the local table's name finds nothing where the two differ.
    EXPECT_EQ(table_by_key("search_query_history"), nullptr);
}

TEST(SyncTables, FaultsOfARegistryAreNamed) {
    struct Case {
        std::vector<SyncTable> tables;
        std::string text;
    };
    // In the third list a has no parents and is placed first; b and c then wait for each other, so
    // the message names just those two.
    const std::vector<Case> cases = {
        {{{"a", "a", {}}, {"a", "b", {}}}, "sync table keys must be unique"},
        {{{"a", "a", {}}, {"b", "b", {"c"}}}, "sync table b depends on unknown table c"},
        {{{"a", "a", {}}, {"b", "b", {"c"}}, {"c", "c", {"b"}}},
         "sync table dependencies cannot be resolved: b, c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto groups = read_dependency_groups(c.tables);
        ASSERT_FALSE(groups);
        EXPECT_EQ(groups.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace bc::plugins::db::sync
