#pragma once

// The registry of the tables that the server sync reads and writes, and the
// check of it made at start-up. Server sync is not part of this build: the
// registry carries each table's key, local table and parents, which is what
// the dependency levels need; columns come with the sync itself. Constant
// data; any thread.

#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::plugins::db::sync {

struct SyncTable {
    std::string_view key;
    std::string_view local_table;
    std::vector<std::string_view> parents;
};

// The ten synced tables in registry order.
const std::vector<SyncTable>& sync_tables();

// The table of `key`, or null.
const SyncTable* table_by_key(std::string_view key);

// Levels of tables: each level holds, in registry order, every table not yet
// placed whose parents are all in earlier levels. Fails with "sync table keys
// must be unique", "sync table {} depends on unknown table {}", or, when no
// table can be placed, "sync table dependencies cannot be resolved: {keys}".
Result<std::vector<std::vector<const SyncTable*>>> read_dependency_groups(const std::vector<SyncTable>& tables);

// Checks the built-in registry; the first fault as the error.
Result<void> validate_sync_table_contract();

}  // namespace bc::plugins::db::sync
