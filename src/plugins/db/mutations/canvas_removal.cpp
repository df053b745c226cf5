/*
 * Widens a list of canvas references into the full set of rows to remove, then deletes that set
 * table by table. Both entry points meet in remove_members, which turns each reference into the id
 * the database holds, adds the live splits of the apps in the list, hands the finished list to the
 * group fallout and then deletes. That one list feeds every later step, so it has to be complete
 * before the fallout runs. An error at any step ends the call at once and leaves the undoing to
 * the surrounding transaction.
 */
#include "plugins/db/mutations/canvas_removal.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/canvas_group_fallout.hpp"
#include "plugins/db/mutations/canvas_groups.hpp"
#include "plugins/db/mutations/common.hpp"

namespace bc::plugins::db::mutations::canvas_removal {

namespace {

constexpr std::string_view duplicate_members_text = "canvas members to delete must not contain duplicates";
constexpr std::string_view split_query_context = "failed to query cascaded canvas splits";
constexpr std::string_view split_id_invalid_text = "canvas split id is invalid";

// The apps go as one array, so the statement is the same for any count.
constexpr std::string_view splits_of_apps_sql = R"(SELECT id::text AS id
                 FROM canvas_split
                 WHERE deleted = false
                   AND (left_app_id = ANY($1::uuid[]) OR right_app_id = ANY($1::uuid[])))";

// Kind and id both count in the comparison, so an app and a note with the same id are two entries.
bool removal_lists(const std::vector<CanvasGroupMemberRef>& list, const CanvasGroupMemberRef& member) {
    return std::find(list.begin(), list.end(), member) != list.end();
}

std::vector<std::string> removal_ids_of(const std::vector<CanvasGroupMemberRef>& list, CanvasGroupMemberKind kind) {
    std::vector<std::string> ids;
    for (const auto& member : list) {
        if (member.kind == kind) ids.push_back(member.id);
    }
    return ids;
}

}  // namespace

Result<void> remove_one(DbExecutor& executor, CanvasGroupMemberKind kind, const CanvasObjectRemoveArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    return remove_members(executor, {CanvasGroupMemberRef{kind, args.id}});
}

Result<std::vector<CanvasGroupMemberRef>> parse_split_rows(const connection::Rows& rows) {
    std::vector<CanvasGroupMemberRef> splits;
    splits.reserve(rows.size());
    for (const auto& row : rows) {
        // A row that is no object gets end() here and is refused on the next line, as is an id
        // that is missing or null. One bad row refuses the whole result.
        const auto id = row.is_object() ? row.find("id") : row.end();
        if (!row.is_object() || id == row.end() || !id->is_string()) return fail(std::string(split_id_invalid_text));
        splits.push_back({CanvasGroupMemberKind::Split, id->get<std::string>()});
    }
    return splits;
}

Result<void> remove_members(DbExecutor& executor, const std::vector<CanvasGroupMemberRef>& members) {
    // Compares the ids as they were written. Two spellings of one id pass here and are merged
    // below, once the database's form is known.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (std::find(members.begin() + static_cast<std::ptrdiff_t>(i) + 1, members.end(), members[i]) !=
            members.end()) {
            return fail(std::string(duplicate_members_text));
        }
    }

    // Kept under the id the database writes, so that a split named in
    // another form and found again through its app stands once.
    std::vector<CanvasGroupMemberRef> removal;
    for (const auto& member : members) {
        const auto state = BC_TRY(canvas_groups::member_state(executor, member));
        // No state means the owner cannot see the object, so it drops out of the list without an
        // error.
        if (!state) continue;
        CanvasGroupMemberRef kept{member.kind, state->id};
        if (!removal_lists(removal, kept)) removal.push_back(std::move(kept));
    }
    // With nothing visible left, the call succeeds before the fallout or any delete is sent.
    if (removal.empty()) return {};

    const auto apps = removal_ids_of(removal, CanvasGroupMemberKind::App);
    if (!apps.empty()) {
        const auto rows = BC_TRY(executor.query_rows(splits_of_apps_sql, {common::uuid_array(apps)})
                                     .context(std::string(split_query_context)));
        auto splits = BC_TRY(parse_split_rows(rows));
        for (auto& split : splits) {
            // A split the caller also named is already listed and is not added again.
            if (!removal_lists(removal, split)) removal.push_back(std::move(split));
        }
    }

    BC_TRY(canvas_group_fallout::apply_group_fallout(executor, removal, std::nullopt));

    for (const auto kind : canvas_groups::member_kinds) {
        const auto ids = removal_ids_of(removal, kind);
        if (ids.empty()) continue;
        // The table name comes from the kind and not from the caller; the ids travel as one array
        // parameter.
        const std::string sql =
            fmt::format("DELETE FROM {} WHERE id = ANY($1::uuid[])", canvas_groups::kind_table(kind));
        BC_TRY(common::execute_sql(executor, sql, {common::uuid_array(ids)}));
    }
    return {};
}

}  // namespace bc::plugins::db::mutations::canvas_removal
