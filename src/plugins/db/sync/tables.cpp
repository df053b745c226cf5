/*
 * Holds the constant registry of tables with their parent keys and turns such a list into levels,
 * parents before children. The level builder checks the keys and parents first, then repeatedly
 * takes the tables whose parents are already placed. The start-up check runs the same builder over
 * the registry and keeps only its error. The levels point into the list they were built from, so
 * that list must outlive them.
 */
#include "plugins/db/sync/tables.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace bc::plugins::db::sync {

const std::vector<SyncTable>& sync_tables() {
    static const std::vector<SyncTable> tables = {
        {"cef_profile", "cef_profile", {}},
        {"context", "context", {"cef_profile"}},
        {"messenger_added_chat", "messenger_added_chat", {"context"}},
        {"canvas_group", "canvas_group", {"context"}},
        {"canvas_app", "canvas_app", {"context", "canvas_group"}},
        {"canvas_split", "canvas_split", {"context", "canvas_group", "canvas_app"}},
        {"canvas_note", "canvas_note", {"context", "canvas_group"}},
        {"canvas_file", "canvas_file", {"context", "canvas_group"}},
        {"search_history", "search_query_history", {"context"}},
        {"usage_event", "usage_event", {"context", "canvas_app"}},
    };
    return tables;
}

const SyncTable* table_by_key(std::string_view key) {
    for (const auto& table : sync_tables()) {
        if (table.key == key) return &table;
    }
    return nullptr;
}

Result<std::vector<std::vector<const SyncTable*>>> read_dependency_groups(const std::vector<SyncTable>& tables) {
    std::set<std::string_view> keys;
    // Unique keys let the loop below compare the number of placed keys with the number of tables;
    // a repeated key would keep that count short for ever.
    for (const auto& table : tables) {
        if (!keys.insert(table.key).second) return fail("sync table keys must be unique");
    }
    for (const auto& table : tables) {
        for (const auto parent : table.parents) {
            if (!keys.contains(parent)) return fail("sync table {} depends on unknown table {}", table.key, parent);
        }
    }
    std::vector<std::vector<const SyncTable*>> groups;
    std::set<std::string_view> placed;
    while (placed.size() < tables.size()) {
        std::vector<const SyncTable*> level;
        for (const auto& table : tables) {
            if (placed.contains(table.key)) continue;
            // A table without parents is ready at once, since all_of is true for an empty range.
            const bool ready = std::all_of(table.parents.begin(), table.parents.end(),
                                           [&](std::string_view parent) { return placed.contains(parent); });
            if (ready) level.push_back(&table);
        }
        // All parents are known to exist by now, so an empty level means a cycle; the message also
        // names tables that merely depend on one.
        if (level.empty()) {
            std::string remaining;
            for (const auto& table : tables) {
                if (placed.contains(table.key)) continue;
                if (!remaining.empty()) remaining += ", ";
                remaining += table.key;
            }
            return fail("sync table dependencies cannot be resolved: {}", remaining);
        }
        // Marked only after the scan, so canvas_group, listed before canvas_app, cannot pull it
        // into its own level.
        for (const auto* table : level) placed.insert(table->key);
        groups.push_back(std::move(level));
    }
    return groups;
}

Result<void> validate_sync_table_contract() {
    BC_TRY(read_dependency_groups(sync_tables()));
    return {};
}

}  // namespace bc::plugins::db::sync
