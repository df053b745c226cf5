#pragma once

// The registry of the tables that server sync reads and writes: keys, local
// tables, shape endpoints and versions, parents, declared columns with their
// types, the column lists of the apply and the outbox, and the delete
// conflict kinds; the dependency levels and the start-up check of it.
// Constant data; any thread. Registry order is significant: it is the order
// of iteration everywhere and the tie-break inside a dependency level.

#include <optional>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::plugins::db::sync {

enum class SyncColumnType {
    Uuid,
    Text,
    Bool,
    Number,
    Timestamptz,
    CanvasAppType,
    CanvasFileSource,
    MessengerVariant,
    UsageEntityType,
    UsageEventType,
};

// The SQL type a placeholder or selected column of this type is cast to;
// nothing for the types that need no cast.
std::optional<std::string_view> sql_cast_name(SyncColumnType type);

// How far a remote delete of a row looks for unfinished local work.
enum class SyncDeleteConflictKind { Row, Context, CanvasApp, CanvasGroup };

struct SyncColumn {
    std::string_view name;
    SyncColumnType type;
};

struct SyncTable {
    std::string_view key;
    std::string_view local_table;
    std::string_view shape_endpoint{};
    std::string_view shape_version{};
    std::vector<std::string_view> parents{};
    std::vector<SyncColumn> columns{};
    // Data columns a server row writes (user_id is added for tables that are
    // not context scoped).
    std::vector<std::string_view> upsert_columns{};
    // Columns an insert mutation carries.
    std::vector<std::string_view> insert_columns{};
    // Columns an update mutation may carry.
    std::vector<std::string_view> update_columns{};
    SyncDeleteConflictKind delete_conflict_kind = SyncDeleteConflictKind::Row;
    // Rows belong to a context through context_id (else they carry user_id).
    bool context_scoped = true;
    // Unsent rows count as unfinished children of a context deleted remotely.
    bool context_conflict = true;

    // The declared type of `column`; "sync table {} has no column {}".
    Result<SyncColumnType> column_type(std::string_view column) const;
    bool has_column(std::string_view column) const;
};

// The ten synced tables in registry order.
const std::vector<SyncTable>& sync_tables();

// The table of `key` (exact, case-sensitive), or null.
const SyncTable* table_by_key(std::string_view key);

// The tables whose rows can belong to a canvas group, in registry order.
std::vector<const SyncTable*> canvas_group_member_tables();

// Levels of tables: each level holds, in registry order, every table not yet
// placed whose parents are all in earlier levels. Fails with "sync table keys
// must be unique", "sync table {} depends on unknown table {}", or, when no
// table can be placed, "sync dependency cycle involving: {keys}".
Result<std::vector<std::vector<const SyncTable*>>> read_dependency_groups(const std::vector<SyncTable>& tables);
Result<std::vector<std::vector<const SyncTable*>>> read_dependency_groups();

// Checks a registry: the dependency levels, then per table "sync table {}
// declares a column twice" and "sync table {} uses column {} without
// declaring its type" (first missing name in byte order). The first fault.
Result<void> validate_sync_table_contract(const std::vector<SyncTable>& tables);
Result<void> validate_sync_table_contract();

}  // namespace bc::plugins::db::sync
