/*
 * Decides what becomes of a local row that the server reports as deleted. The table's conflict
 * kind picks a path, and each path looks for local changes the server does not have yet, in the
 * row itself or in the rows that depend on it. The answer is to let the delete through, to put it
 * off, or to mark the local rows so they are sent again. A restore keeps one order: mark the rows
 * with triggers bypassed, confirm that the target row was marked, then reconcile the outbox.
 */
#include "plugins/sync/delete_conflict.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/restore.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::sync {

namespace {

constexpr std::string_view conflict_restore_target = "brindlecourt_lib::plugins::db::sync::restore";
// Outbox states that still have a step to come, written to be pasted after IN. 'rejected' and
// 'failed_terminal' are left out: those mutations are not sent again, so a delete must not wait
// for them.
constexpr std::string_view conflict_unfinished =
    "('pending_send', 'sending', 'failed_retryable', 'accepted_waiting_echo')";

using ConflictMarked = std::vector<std::pair<const SyncTable*, std::vector<std::string>>>;

// Makes an SQL string literal by doubling each single quote: a'b becomes 'a''b'.
std::string conflict_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Only tables with both flags can raise a conflict for their context. A restore goes wider and
// marks the children in each context_scoped table, with or without context_conflict.
std::vector<const SyncTable*> conflict_context_child_tables() {
    std::vector<const SyncTable*> out;
    for (const auto& table : sync_tables()) {
        if (table.context_scoped && table.context_conflict) out.push_back(&table);
    }
    return out;
}

// Joins one SELECT per child table with UNION ALL, so a single query answers for all of them.
Result<bool> conflict_has_dirty_context_children(DbExecutor& executor, std::string_view context_id) {
    std::string inner;
    for (const auto* table : conflict_context_child_tables()) {
        const auto local = BC_TRY(sql_identifier(table->local_table));
        if (!inner.empty()) inner += " UNION ALL ";
        // IS NOT TRUE counts a null synced as unsynced. Each branch uses the same $1, so one
        // parameter serves them all.
        inner += fmt::format("SELECT 1 FROM {} WHERE context_id = $1::uuid AND synced IS NOT TRUE", local);
    }
    // Without child tables the EXISTS would have an empty body, which is not valid SQL.
    if (inner.empty()) return false;
    return query_bool(executor, fmt::format("SELECT EXISTS ({} LIMIT 1) AS exists", inner), {std::string(context_id)});
}

// Finds inserts and updates still under way for the context or for rows inside it. A mutation is
// matched by its primary key alone, so a child's mutation is tied to the context by looking up its
// row in the local table.
Result<bool> conflict_has_unfinished_context_upserts(DbExecutor& executor, std::string_view user_id,
                                                     std::string_view context_id) {
    // This clause is there even when no child table follows, so the parentheses in the final query
    // are never empty.
    std::string clauses = "(mutation.table_key = 'context' AND mutation.pk_json ->> 'id' = $2)";
    for (const auto* table : conflict_context_child_tables()) {
        const auto local = BC_TRY(sql_identifier(table->local_table));
        clauses += fmt::format(
            " OR (mutation.table_key = {} AND EXISTS (SELECT 1 FROM {} candidate WHERE candidate.id::text = "
            "mutation.pk_json ->> 'id' AND candidate.context_id = $2::uuid))",
            conflict_quoted(table->key), local);
    }
    return query_bool(executor,
                      fmt::format("SELECT EXISTS (SELECT 1 FROM sync_outbox_mutation mutation WHERE mutation.user_id = "
                                  "$1::uuid AND mutation.op IN ('insert', 'update') AND mutation.status IN {} AND ({}) "
                                  "LIMIT 1) AS exists",
                                  conflict_unfinished, clauses),
                      {std::string(user_id), std::string(context_id)});
}

// Collects, per member table, the live rows whose membership in the group is a local change: the
// row is new, or group_id is among its modified columns. A member modified only in other columns
// does not count. Tables with no such row are left out, so an empty result means no dirty members
// at all.
Result<ConflictMarked> conflict_dirty_live_members(DbExecutor& executor, std::string_view group_id) {
    ConflictMarked out;
    for (const auto* table : canvas_group_member_tables()) {
        const auto local = BC_TRY(sql_identifier(table->local_table));
        auto rows =
            BC_TRY(query_rows(executor,
                              fmt::format("SELECT id::text AS id FROM {} WHERE group_id = $1::uuid AND deleted = "
                                          "false AND (\"new\" OR 'group_id' = ANY(modified_columns))",
                                          local),
                              {std::string(group_id)}));
        auto ids = BC_TRY(row_ids(rows));
        if (!ids.empty()) out.emplace_back(table, std::move(ids));
    }
    return out;
}

// Runs `mark` with the triggers bypassed, so they leave the marks as written.
template <class F>
auto conflict_bypassed(DbExecutor& executor, F&& mark) -> decltype(mark()) {
    BC_TRY(set_local(executor, "electric.bypass_triggers", "true"));
    auto marked = BC_TRY(mark());
    // Set back before anything else runs, so the outbox work that follows each call is done
    // without the bypass.
    BC_TRY(set_local(executor, "electric.bypass_triggers", "false"));
    return marked;
}

Result<RemoteDeleteResolution> conflict_restore_row(DbExecutor& executor, std::string_view user_id,
                                                    const SyncTable& table, std::string_view row_id) {
    auto marked = BC_TRY(
        conflict_bypassed(executor, [&] { return mark_single_row_for_restore(executor, user_id, table, row_id); }));
    // No marked row means the target is absent or belongs to another user; the error is returned
    // before the outbox is touched.
    if (marked.size() != 1)
        return fail("remote delete restore target is missing or not owned: {} {}", table.key, row_id);
    BC_TRY(reconcile_mutations_for_restore(executor, user_id, table.key, {std::string(row_id)}));
    log::info(conflict_restore_target, "[db-sync] remote delete preserved local row for restore: table={}, rowId={}",
              table.key, row_id);
    return RemoteDeleteResolution::RestorePrepared;
}

// Restores the context together with its children in each context_scoped table, whether or not
// those children had local changes of their own.
Result<RemoteDeleteResolution> conflict_restore_context(DbExecutor& executor, std::string_view user_id,
                                                        const SyncTable& table, std::string_view context_id) {
    // Filled inside the lambda, whose return value is already taken up by the children's ids.
    std::vector<std::string> own;
    auto children = BC_TRY(conflict_bypassed(executor, [&]() -> Result<ConflictMarked> {
        own = BC_TRY(mark_single_row_for_restore(executor, user_id, table, context_id));
        ConflictMarked marked;
        for (const auto& child : sync_tables()) {
            if (!child.context_scoped) continue;
            // Tables without marked children are kept with an empty list, so the log summary names
            // them too, in the form "x=2, y=0".
            marked.emplace_back(&child,
                                BC_TRY(mark_context_children_for_restore(executor, user_id, context_id, child)));
        }
        return marked;
    }));
    if (own.size() != 1) return fail("remote delete restore context is missing or not owned: {}", context_id);
    BC_TRY(reconcile_mutations_for_restore(executor, user_id, table.key, own));
    std::string summary;
    for (const auto& [child, ids] : children) {
        BC_TRY(reconcile_mutations_for_restore(executor, user_id, child->key, ids));
        if (!summary.empty()) summary += ", ";
        summary += fmt::format("{}={}", child->key, ids.size());
    }
    log::info(conflict_restore_target,
              "[db-sync] remote context delete preserved local snapshot for restore: contextId={}, {}", context_id,
              summary);
    return RemoteDeleteResolution::RestorePrepared;
}

// Restores the app and, with it, the live usage events that point at it, provided their context is
// live and belongs to the same user.
Result<RemoteDeleteResolution> conflict_restore_app(DbExecutor& executor, std::string_view user_id,
                                                    const SyncTable& table, std::string_view app_id) {
    std::vector<std::string> own;
    // Set inside the lambda and read after it. It cannot be null there, because the lambda fails
    // first when the table is missing.
    const SyncTable* usage = nullptr;
    auto events = BC_TRY(conflict_bypassed(executor, [&]() -> Result<std::vector<std::string>> {
        own = BC_TRY(mark_single_row_for_restore(executor, user_id, table, app_id));
        usage = table_by_key("usage_event");
        if (usage == nullptr) return fail("canvas app usage sync table is missing");
        // Flags the events as new with no modified columns and clears sent_to_server, so they
        // stand as rows the server has yet to receive.
        auto rows = BC_TRY(query_rows(
            executor,
            "UPDATE usage_event target SET \"new\" = true, sent_to_server = false, modified_columns = ARRAY[]::text[] "
            "WHERE entity_type = 'canvas_app' AND canvas_app_ref_id = $1::uuid AND deleted = false AND EXISTS "
            "(SELECT 1 FROM context WHERE context.id = target.context_id AND context.user_id = $2::uuid "
            "AND context.deleted = false) RETURNING id::text AS id",
            {std::string(app_id), std::string(user_id)}));
        return row_ids(rows);
    }));
    if (own.size() != 1) return fail("remote delete restore target is missing or not owned: {} {}", table.key, app_id);
    BC_TRY(reconcile_mutations_for_restore(executor, user_id, table.key, own));
    BC_TRY(reconcile_mutations_for_restore(executor, user_id, usage->key, events));
    log::info(conflict_restore_target, "[db-sync] remote delete preserved local row for restore: table={}, rowId={}",
              table.key, app_id);
    return RemoteDeleteResolution::RestorePrepared;
}

// Restores the group and the members whose membership is a local change, chosen by the same
// condition as conflict_dirty_live_members. The two conditions must stay alike, or the members
// found and the members marked would differ.
Result<RemoteDeleteResolution> conflict_restore_group(DbExecutor& executor, std::string_view user_id,
                                                      const SyncTable& table, std::string_view group_id) {
    std::vector<std::string> own;
    auto members = BC_TRY(conflict_bypassed(executor, [&]() -> Result<ConflictMarked> {
        own = BC_TRY(mark_single_row_for_restore(executor, user_id, table, group_id));
        ConflictMarked marked;
        for (const auto* member : canvas_group_member_tables()) {
            const auto local = BC_TRY(sql_identifier(member->local_table));
            auto rows = BC_TRY(query_rows(
                executor,
                fmt::format("UPDATE {} AS target SET sent_to_server = false WHERE target.group_id = $1::uuid AND "
                            "target.deleted = false AND (target.\"new\" OR 'group_id' = ANY(target.modified_columns)) "
                            "RETURNING target.id::text AS id",
                            local),
                {std::string(group_id)}));
            auto ids = BC_TRY(row_ids(rows));
            if (!ids.empty()) marked.emplace_back(member, std::move(ids));
        }
        return marked;
    }));
    if (own.size() != 1)
        return fail("remote delete restore target is missing or not owned: {} {}", table.key, group_id);
    BC_TRY(reconcile_mutations_for_restore(executor, user_id, table.key, own));
    std::size_t total = 0;
    for (const auto& [member, ids] : members) {
        BC_TRY(reconcile_mutations_for_restore(executor, user_id, member->key, ids));
        total += ids.size();
    }
    log::info(conflict_restore_target,
              "[db-sync] remote group delete preserved local group and {} dirty members for restore: rowId={}", total,
              group_id);
    return RemoteDeleteResolution::RestorePrepared;
}

// Checks for changes first, then for work under way, then restores. Take a synced context with one
// unsynced child: while the child's insert is 'sending' the answer is Deferred, and if that insert
// ends as 'rejected' the next call restores the context.
Result<RemoteDeleteResolution> conflict_context(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                                std::string_view row_id, bool local_unsynced) {
    // When the context itself is unsynced the children are not queried, as a conflict is already
    // certain.
    if (!local_unsynced && !BC_TRY(conflict_has_dirty_context_children(executor, row_id)))
        return RemoteDeleteResolution::NoConflict;
    if (BC_TRY(conflict_has_unfinished_context_upserts(executor, user_id, row_id)))
        return RemoteDeleteResolution::Deferred;
    return conflict_restore_context(executor, user_id, table, row_id);
}

// An app with local changes of its own is restored without a look at the outbox. Otherwise the
// splits that use it on either side decide: a live unsynced split leads to a restore, or to
// Deferred while its insert or update is unfinished.
Result<RemoteDeleteResolution> conflict_app(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                            std::string_view row_id, bool local_unsynced) {
    const Params app = {std::string(row_id)};
    const bool live_split = BC_TRY(query_bool(
        executor,
        "SELECT EXISTS (SELECT 1 FROM canvas_split WHERE (left_app_id = $1::uuid OR right_app_id = $1::uuid) "
        "AND deleted = false AND synced IS NOT TRUE) AS exists",
        app));
    if (local_unsynced) return conflict_restore_app(executor, user_id, table, row_id);
    if (!live_split) {
        // With no live unsynced split left, one that was deleted locally but not yet synced still
        // holds the app's delete back.
        const bool deleted_split = BC_TRY(query_bool(
            executor,
            "SELECT EXISTS (SELECT 1 FROM canvas_split WHERE (left_app_id = $1::uuid OR right_app_id = $1::uuid) "
            "AND deleted = true AND synced IS NOT TRUE) AS exists",
            app));
        return deleted_split ? RemoteDeleteResolution::Deferred : RemoteDeleteResolution::NoConflict;
    }
    // The mutation gives only the split's id, so the local row is looked up to see whether it is
    // live and has this app on the left or the right.
    const bool upsert = BC_TRY(query_bool(
        executor,
        fmt::format("SELECT EXISTS (SELECT 1 FROM sync_outbox_mutation mutation WHERE mutation.user_id = $1::uuid "
                    "AND mutation.table_key = 'canvas_split' AND mutation.op IN ('insert', 'update') AND "
                    "mutation.status IN {} AND EXISTS (SELECT 1 FROM canvas_split candidate WHERE candidate.id::text = "
                    "mutation.pk_json ->> 'id' AND candidate.deleted = false AND (candidate.left_app_id = $2::uuid OR "
                    "candidate.right_app_id = $2::uuid)) LIMIT 1) AS exists",
                    conflict_unfinished),
        {std::string(user_id), std::string(row_id)}));
    if (upsert) return RemoteDeleteResolution::Deferred;
    return conflict_restore_app(executor, user_id, table, row_id);
}

// Dirty members are looked at even when the group itself is synced, because they still refer to
// it. With no dirty members, the group's own unsynced state is enough for a restore, and the
// outbox is not consulted.
Result<RemoteDeleteResolution> conflict_group(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                              std::string_view row_id, bool local_unsynced) {
    auto members = BC_TRY(conflict_dirty_live_members(executor, row_id));
    if (!members.empty()) {
        // Goes through all member tables, not just those in `members`. The row condition is the
        // same, so a table without dirty members simply finds nothing.
        for (const auto* member : canvas_group_member_tables()) {
            const auto local = BC_TRY(sql_identifier(member->local_table));
            const bool upsert = BC_TRY(query_bool(
                executor,
                fmt::format(
                    "SELECT EXISTS (SELECT 1 FROM sync_outbox_mutation mutation WHERE mutation.user_id = "
                    "$1::uuid AND mutation.table_key = $2 AND mutation.op IN ('insert', 'update') AND "
                    "mutation.status IN {} AND EXISTS (SELECT 1 FROM {} candidate WHERE candidate.id::text = "
                    "mutation.pk_json ->> 'id' AND candidate.deleted = false AND candidate.group_id = $3::uuid "
                    "AND (candidate.\"new\" OR 'group_id' = ANY(candidate.modified_columns))) LIMIT 1) AS exists",
                    conflict_unfinished, local),
                {std::string(user_id), std::string(member->key), std::string(row_id)}));
            if (upsert) return RemoteDeleteResolution::Deferred;
        }
    }
    // Reached with dirty members only once none of them has an insert or update under way.
    if (!members.empty() || local_unsynced) return conflict_restore_group(executor, user_id, table, row_id);
    return RemoteDeleteResolution::NoConflict;
}

}  // namespace

std::string_view remote_delete_resolution_name(RemoteDeleteResolution resolution) {
    switch (resolution) {
        case RemoteDeleteResolution::NoConflict: return "no_conflict";
        case RemoteDeleteResolution::Deferred: return "deferred";
        case RemoteDeleteResolution::RestorePrepared: return "restore_prepared";
    }
    // Reached only by a value without a case above. Leaving out a default lets a compiler warn
    // when an enumerator is not handled.
    return "no_conflict";
}

// The caller says through local_unsynced whether the row itself has unsent changes. For the Row
// kind that settles the matter; the other kinds also look at dependent rows when it is false.
// NoConflict and Deferred are reached by queries alone, so nothing has been written.
// RestorePrepared means that the rows are already marked and the outbox reconciled, so the caller
// must keep those writes.
Result<RemoteDeleteResolution> resolve_remote_delete_conflict(DbExecutor& executor, std::string_view user_id,
                                                              const SyncTable& table, std::string_view row_id,
                                                              bool local_unsynced) {
    switch (table.delete_conflict_kind) {
        case SyncDeleteConflictKind::Row:
            if (!local_unsynced) return RemoteDeleteResolution::NoConflict;
            return conflict_restore_row(executor, user_id, table, row_id);
        case SyncDeleteConflictKind::Context: return conflict_context(executor, user_id, table, row_id, local_unsynced);
        case SyncDeleteConflictKind::CanvasApp: return conflict_app(executor, user_id, table, row_id, local_unsynced);
        case SyncDeleteConflictKind::CanvasGroup:
            return conflict_group(executor, user_id, table, row_id, local_unsynced);
    }
    return RemoteDeleteResolution::NoConflict;
}

}  // namespace bc::plugins::db::sync
