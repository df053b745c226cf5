/*
 * Holds the registry of synced tables: for each one its endpoint, parent tables, typed columns and
 * the column lists for upserts, inserts and updates. The registry is built once and shared, and
 * lookups return pointers into it. Parent keys are turned into levels, so that a table comes after
 * everything it depends on. The contract check runs that grouping first and then confirms that the
 * columns a table uses are declared with a type. The grouping and the check also accept another
 * list of tables, with the registry as the default.
 */
#include "plugins/sync/tables.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace bc::plugins::db::sync {

// Gives the SQL type name for a column type, or nothing for text, booleans and numbers, which have
// no cast name here. The switch has no default label, so a compiler with enum warnings on can
// point out a newly added type that is not handled.
std::optional<std::string_view> sql_cast_name(SyncColumnType type) {
    switch (type) {
        case SyncColumnType::Uuid: return "uuid";
        case SyncColumnType::Text:
        case SyncColumnType::Bool:
        case SyncColumnType::Number: return std::nullopt;
        case SyncColumnType::Timestamptz: return "timestamptz";
        case SyncColumnType::CanvasAppType: return "CANVAS_APP_TYPE";
        case SyncColumnType::CanvasFileSource: return "CANVAS_FILE_SOURCE";
        case SyncColumnType::MessengerVariant: return "MESSENGER_VARIANT";
        case SyncColumnType::UsageEntityType: return "usage_entity_type";
        case SyncColumnType::UsageEventType: return "usage_event_type";
    }
    // Reached just for a value that is none of the enumerators.
    return std::nullopt;
}

// Searches the columns in declared order. An undeclared name is an error that carries the table's
// key and the column, so a caller can pass it on as it is; has_column answers the same question
// without building an error.
Result<SyncColumnType> SyncTable::column_type(std::string_view column) const {
    for (const auto& c : columns) {
        if (c.name == column) return c.type;
    }
    return fail("sync table {} has no column {}", key, column);
}

bool SyncTable::has_column(std::string_view column) const {
    return std::any_of(columns.begin(), columns.end(), [&](const SyncColumn& c) { return c.name == column; });
}

namespace {

using T = SyncColumnType;

// Appends the parts in the order given and keeps duplicates. For example, "id" joined with the
// seven columns of split_upsert gives eight, with "id" first. The views are copied but not the
// characters, so the text has to outlive the result; string literals do.
std::vector<std::string_view> tables_joined(std::initializer_list<std::vector<std::string_view>> parts) {
    std::vector<std::string_view> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Column lists used by more than one statement kind are named first and then reused in the
// entries, so a column added to one of them reaches both the upsert and the update list, and also
// the insert list where that is joined from it.
std::vector<SyncTable> tables_build_registry() {
    // The canvas_app insert list is written out in full instead of being joined from this one, so
    // a column added here has to be added there by hand. Today that list holds these 15 columns
    // plus "id" and "created_at", 17 in all.
    const std::vector<std::string_view> app_upsert = {
        "context_id", "group_id", "name",     "visible_on_canvas", "is_attached", "position_x", "position_y",
        "scale",      "url",      "scroll_x", "scroll_y",          "file_source", "file_path",  "last_activated_at",
        "app_type"};
    const std::vector<std::string_view> split_upsert = {"context_id", "group_id",    "position_x",  "position_y",
                                                        "scale",      "left_app_id", "right_app_id"};
    const std::vector<std::string_view> note_upsert = {"context_id", "group_id", "position_x", "position_y",
                                                       "scale",      "color",    "content"};
    const std::vector<std::string_view> file_upsert = {"context_id",   "group_id",   "file_source", "file_path", "name",
                                                       "is_directory", "position_x", "position_y",  "scale"};
    const std::vector<std::string_view> chat_upsert = {"context_id", "chat_ref", "messenger", "auth_id",
                                                       "chat_id",    "title",    "url"};
    // The context insert list is also spelled out separately and does not follow changes made
    // here.
    const std::vector<std::string_view> context_upsert = {"title",         "description", "color",
                                                          "last_visit_at", "archived",    "cef_profile_id"};
    // Where a table declares created_at, the column is in its insert list but in neither its
    // upsert nor its update list. updated_at and deleted are declared for every table and appear
    // in none of the three lists. cef_profile and context set context_scoped to false and
    // therefore declare user_id, which the contract check demands. Fields an entry leaves out keep
    // the defaults of SyncTable. A key can differ from its local table: search_history is stored
    // in search_query_history. usage_event has an empty update list.
    return {
        {.key = "cef_profile",
         .local_table = "cef_profile",
         .shape_endpoint = "/sync/shapes/cef-profile",
         .shape_version = "local:cef-profile-read-v1",
         .parents = {},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"user_id", T::Uuid},
                     {"name", T::Text},
                     {"is_default", T::Bool},
                     {"created_at", T::Timestamptz}},
         .upsert_columns = {"name", "is_default"},
         .insert_columns = {"id", "name", "is_default", "created_at"},
         .update_columns = {"name", "is_default"},
         .delete_conflict_kind = SyncDeleteConflictKind::Row,
         .context_scoped = false,
         .context_conflict = false},
        {.key = "context",
         .local_table = "context",
         .shape_endpoint = "/sync/shapes/context",
         .shape_version = "local:context-read-v2",
         .parents = {"cef_profile"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"user_id", T::Uuid},
                     {"cef_profile_id", T::Uuid},
                     {"title", T::Text},
                     {"description", T::Text},
                     {"color", T::Text},
                     {"last_visit_at", T::Timestamptz},
                     {"archived", T::Bool},
                     {"created_at", T::Timestamptz}},
         .upsert_columns = context_upsert,
         .insert_columns = {"id", "cef_profile_id", "title", "description", "color", "last_visit_at", "archived",
                            "created_at"},
         .update_columns = context_upsert,
         .delete_conflict_kind = SyncDeleteConflictKind::Context,
         .context_scoped = false,
         .context_conflict = false},
        {.key = "messenger_added_chat",
         .local_table = "messenger_added_chat",
         .shape_endpoint = "/sync/shapes/messenger-added-chat",
         .shape_version = "local:messenger-added-chat-read-v1",
         .parents = {"context"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"context_id", T::Uuid},
                     {"chat_ref", T::Uuid},
                     {"messenger", T::MessengerVariant},
                     {"auth_id", T::Text},
                     {"chat_id", T::Text},
                     {"title", T::Text},
                     {"url", T::Text}},
         .upsert_columns = chat_upsert,
         .insert_columns = tables_joined({{"id"}, chat_upsert}),
         .update_columns = chat_upsert},
        {.key = "canvas_group",
         .local_table = "canvas_group",
         .shape_endpoint = "/sync/shapes/canvas-group",
         .shape_version = "local:canvas-group-read-v1",
         .parents = {"context"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"context_id", T::Uuid},
                     {"color", T::Text}},
         .upsert_columns = {"context_id", "color"},
         .insert_columns = {"id", "context_id", "color"},
         .update_columns = {"context_id", "color"},
         .delete_conflict_kind = SyncDeleteConflictKind::CanvasGroup},
        {.key = "canvas_app",
         .local_table = "canvas_app",
         .shape_endpoint = "/sync/shapes/canvas-app",
         .shape_version = "local:canvas-app-read-v4",
         .parents = {"context", "canvas_group"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"context_id", T::Uuid},
                     {"group_id", T::Uuid},
                     {"name", T::Text},
                     {"visible_on_canvas", T::Bool},
                     {"is_attached", T::Bool},
                     {"position_x", T::Number},
                     {"position_y", T::Number},
                     {"scale", T::Number},
                     {"url", T::Text},
                     {"scroll_x", T::Number},
                     {"scroll_y", T::Number},
                     {"file_source", T::CanvasFileSource},
                     {"file_path", T::Text},
                     {"created_at", T::Timestamptz},
                     {"last_activated_at", T::Timestamptz},
                     {"app_type", T::CanvasAppType}},
         .upsert_columns = app_upsert,
         .insert_columns = {"id", "context_id", "group_id", "name", "visible_on_canvas", "is_attached", "position_x",
                            "position_y", "scale", "url", "scroll_x", "scroll_y", "file_source", "file_path",
                            "created_at", "last_activated_at", "app_type"},
         .update_columns = app_upsert,
         .delete_conflict_kind = SyncDeleteConflictKind::CanvasApp},
        {.key = "canvas_split",
         .local_table = "canvas_split",
         .shape_endpoint = "/sync/shapes/canvas-split",
         .shape_version = "local:canvas-split-read-v2",
         .parents = {"context", "canvas_group", "canvas_app"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"context_id", T::Uuid},
                     {"group_id", T::Uuid},
                     {"position_x", T::Number},
                     {"position_y", T::Number},
                     {"scale", T::Number},
                     {"left_app_id", T::Uuid},
                     {"right_app_id", T::Uuid}},
         .upsert_columns = split_upsert,
         .insert_columns = tables_joined({{"id"}, split_upsert}),
         .update_columns = split_upsert},
        {.key = "canvas_note",
         .local_table = "canvas_note",
         .shape_endpoint = "/sync/shapes/canvas-note",
         .shape_version = "local:canvas-note-read-v2",
         .parents = {"context", "canvas_group"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"context_id", T::Uuid},
                     {"group_id", T::Uuid},
                     {"position_x", T::Number},
                     {"position_y", T::Number},
                     {"scale", T::Number},
                     {"color", T::Text},
                     {"content", T::Text},
                     {"created_at", T::Timestamptz}},
         .upsert_columns = note_upsert,
         .insert_columns = tables_joined({{"id"}, note_upsert, {"created_at"}}),
         .update_columns = note_upsert},
        {.key = "canvas_file",
         .local_table = "canvas_file",
         .shape_endpoint = "/sync/shapes/canvas-file",
         .shape_version = "local:canvas-file-read-v3",
         .parents = {"context", "canvas_group"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"context_id", T::Uuid},
                     {"group_id", T::Uuid},
                     {"file_source", T::CanvasFileSource},
                     {"file_path", T::Text},
                     {"name", T::Text},
                     {"is_directory", T::Bool},
                     {"position_x", T::Number},
                     {"position_y", T::Number},
                     {"scale", T::Number},
                     {"created_at", T::Timestamptz}},
         .upsert_columns = file_upsert,
         .insert_columns = tables_joined({{"id"}, file_upsert, {"created_at"}}),
         .update_columns = file_upsert},
        {.key = "search_history",
         .local_table = "search_query_history",
         .shape_endpoint = "/sync/shapes/search-history",
         .shape_version = "local:search-history-read-v1",
         .parents = {"context"},
         .columns = {{"id", T::Uuid},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool},
                     {"context_id", T::Uuid},
                     {"query", T::Text},
                     {"created_at", T::Timestamptz}},
         .upsert_columns = {"context_id", "query"},
         .insert_columns = {"id", "context_id", "query", "created_at"},
         .update_columns = {"context_id", "query"}},
        {.key = "usage_event",
         .local_table = "usage_event",
         .shape_endpoint = "/sync/shapes/usage-event",
         .shape_version = "local:usage-event-read-v1",
         .parents = {"context", "canvas_app"},
         .columns = {{"id", T::Uuid},
                     {"context_id", T::Uuid},
                     {"entity_type", T::UsageEntityType},
                     {"entity_id", T::Uuid},
                     {"event_type", T::UsageEventType},
                     {"occurred_at", T::Timestamptz},
                     {"updated_at", T::Timestamptz},
                     {"deleted", T::Bool}},
         .upsert_columns = {"context_id", "entity_type", "entity_id", "event_type", "occurred_at"},
         .insert_columns = {"id", "context_id", "entity_type", "entity_id", "event_type", "occurred_at"},
         .update_columns = {},
         .context_conflict = false},
    };
}

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and const afterwards.
// Pointers to its elements therefore stay valid until static objects are destroyed at exit.
const std::vector<SyncTable>& sync_tables() {
    static const std::vector<SyncTable> tables = tables_build_registry();
    return tables;
}

// Compares the key, not the local table name: "search_history" is found, while
// "search_query_history" gives null. Callers have to handle null for an unknown key. The pointer
// refers to the shared registry and must not be freed.
const SyncTable* table_by_key(std::string_view key) {
    for (const auto& table : sync_tables()) {
        if (table.key == key) return &table;
    }
    return nullptr;
}

// Returns the tables whose rows carry a group_id, in registry order. They are picked by key and
// not by looking for the column, so a new table with a group_id has to be added to this condition
// as well.
std::vector<const SyncTable*> canvas_group_member_tables() {
    std::vector<const SyncTable*> out;
    for (const auto& table : sync_tables()) {
        if (table.key == "canvas_app" || table.key == "canvas_split" || table.key == "canvas_note" ||
            table.key == "canvas_file")
            out.push_back(&table);
    }
    return out;
}

// Sorts the tables into levels: a table lands in the first level where all its parents are in
// earlier ones. The registry gives five: cef_profile; context; messenger_added_chat, canvas_group
// and search_history; canvas_app, canvas_note and canvas_file; canvas_split and usage_event. An
// empty list gives no levels. The result points into the vector passed in, which must outlive it
// and not be resized meanwhile.
Result<std::vector<std::vector<const SyncTable*>>> read_dependency_groups(const std::vector<SyncTable>& tables) {
    std::set<std::string_view> keys;
    for (const auto& table : tables) keys.insert(table.key);
    // Equal keys collapse in the set. The loop below compares the number of placed keys with the
    // number of tables, so with a duplicate it could not finish normally and would report a cycle
    // naming no table.
    if (keys.size() < tables.size()) return fail("sync table keys must be unique");
    // An unknown parent could never be placed, and its child would then be reported as part of a
    // cycle. Checking first gives an error that names the missing parent.
    for (const auto& table : tables) {
        for (const auto parent : table.parents) {
            if (!keys.contains(parent)) return fail("sync table {} depends on unknown table {}", table.key, parent);
        }
    }
    std::vector<std::vector<const SyncTable*>> groups;
    std::set<std::string_view> placed;
    // Each round places at least one table or returns an error, so the loop ends after at most as
    // many rounds as there are tables.
    while (placed.size() < tables.size()) {
        std::vector<const SyncTable*> level;
        for (const auto& table : tables) {
            if (placed.contains(table.key)) continue;
            // A table without parents is ready at once, since all_of is true for an empty range.
            // placed does not change while a level is being collected, so two tables in one level
            // never depend on each other, and their order in it is that of the input.
            const bool ready = std::all_of(table.parents.begin(), table.parents.end(),
                                           [&](std::string_view parent) { return placed.contains(parent); });
            if (ready) level.push_back(&table);
        }
        // Tables remain but none is ready, so some of them wait on each other or on themselves.
        // The message lists every unplaced table, including those that merely depend on the cycle:
        // if a and b need each other and c needs a, it names a, b and c.
        if (level.empty()) {
            std::string remaining;
            for (const auto& table : tables) {
                if (placed.contains(table.key)) continue;
                if (!remaining.empty()) remaining += ", ";
                remaining += table.key;
            }
            return fail("sync dependency cycle involving: {}", remaining);
        }
        // The keys are recorded before the level is moved into the result, because the moved-from
        // vector can no longer be relied on for its contents.
        for (const auto* table : level) placed.insert(table->key);
        groups.push_back(std::move(level));
    }
    return groups;
}

// The pointers in this result refer to the shared registry, so the caller has no lifetime to
// manage.
Result<std::vector<std::vector<const SyncTable*>>> read_dependency_groups() {
    return read_dependency_groups(sync_tables());
}

// Stops at the first problem and returns it as an error. The levels computed here are thrown away;
// the call is made for its checks on duplicate keys, unknown parents and cycles.
Result<void> validate_sync_table_contract(const std::vector<SyncTable>& tables) {
    BC_TRY(read_dependency_groups(tables));
    for (const auto& table : tables) {
        std::set<std::string_view> declared;
        for (const auto& column : table.columns) declared.insert(column.name);
        // The set drops repeated names, so fewer names than columns means one was declared twice.
        // column_type would return the first of the two types and hide the second.
        if (declared.size() < table.columns.size()) return fail("sync table {} declares a column twice", table.key);
        // These three are required of every table, even though none of the column lists has to
        // mention them.
        std::set<std::string_view> required = {"id", "updated_at", "deleted"};
        // A table that is not scoped to a context has to declare user_id.
        if (!table.context_scoped) required.insert("user_id");
        // Going through pointers avoids copying the three vectors into the initializer list. An
        // empty list, such as the update list of usage_event, adds nothing.
        for (const auto* list : {&table.upsert_columns, &table.insert_columns, &table.update_columns}) {
            required.insert(list->begin(), list->end());
        }
        // The set is sorted, so when several columns are missing the alphabetically first one is
        // reported, whichever list it came from.
        for (const auto name : required) {
            if (!declared.contains(name))
                return fail("sync table {} uses column {} without declaring its type", table.key, name);
        }
    }
    return {};
}

// Checks the built-in registry. A change to an entry above, such as a new column in an upsert list
// without its type, surfaces here as an error and not at compile time.
Result<void> validate_sync_table_contract() { return validate_sync_table_contract(sync_tables()); }

}  // namespace bc::plugins::db::sync
