/*
 * Turns a list of departing canvas members into group updates. Each member is first looked up for
 * its stored id and current group; the distinct groups then drive two reads, one for their live
 * members and one for their colours. Those rows, the departing set and the anchor go to the
 * planner, and the updates it returns are applied one by one. Both reads finish before the first
 * update, so the plan is worked out from the groups as they stood beforehand. Any failed step ends
 * the run and returns its error.
 */
#include "plugins/db/mutations/canvas_group_fallout.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "plugins/db/mutations/canvas_groups.hpp"
#include "plugins/db/mutations/common.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::mutations::canvas_group_fallout {

namespace {

// The group ids go as one array, so the text is the same for any count.
constexpr std::string_view members_sql =
    "SELECT 'app' AS kind, id::text AS id, context_id::text AS context_id, group_id::text AS group_id,\n"
    "                        position_x, position_y, scale\n"
    "                 FROM canvas_app WHERE deleted = false AND group_id = ANY($1::uuid[])\n"
    "                 UNION ALL\n"
    "                 SELECT 'split' AS kind, id::text AS id, context_id::text AS context_id, group_id::text AS group_id,\n"
    "                        position_x, position_y, scale\n"
    "                 FROM canvas_split WHERE deleted = false AND group_id = ANY($1::uuid[])\n"
    "                 UNION ALL\n"
    "                 SELECT 'file' AS kind, id::text AS id, context_id::text AS context_id, group_id::text AS group_id,\n"
    "                        position_x, position_y, scale\n"
    "                 FROM canvas_file WHERE deleted = false AND group_id = ANY($1::uuid[])\n"
    "                 UNION ALL\n"
    "                 SELECT 'note' AS kind, id::text AS id, context_id::text AS context_id, group_id::text AS group_id,\n"
    "                        position_x, position_y, scale\n"
    "                 FROM canvas_note WHERE deleted = false AND group_id = ANY($1::uuid[])";

constexpr std::string_view colors_sql =
    "SELECT id::text AS id, color\n"
    "                 FROM canvas_group\n"
    "                 WHERE deleted = false AND id = ANY($1::uuid[])";

// The member with the id as the database writes it; fails as the fallout
// reports a member it cannot see.
Result<CanvasGroupMemberRef> stored_form(DbExecutor& executor, const CanvasGroupMemberRef& member,
                                         std::optional<std::string>& group_id) {
    const auto state = BC_TRY(canvas_groups::member_state(executor, member));
    if (!state) {
        return fail("canvas {} {} is missing or unavailable", canvas_groups::kind_word(member.kind), member.id);
    }
    // Handed back beside the id so that one lookup serves both; it stays empty for a member that
    // is in no group.
    group_id = state->group_id;
    return CanvasGroupMemberRef{member.kind, state->id};
}

Result<std::string> text_column(const Json& row, const char* column) {
    auto it = row.find(column);
    // A SQL null arrives as a non-string and fails here too, so a member row without a context_id
    // is rejected.
    if (it == row.end() || !it->is_string()) return fail("canvas group member {} is invalid", column);
    return it->get<std::string>();
}

Result<double> number_column(const Json& row, const char* column) {
    // A value that is not finite comes back as its text, so it fails here.
    auto it = row.find(column);
    // Whole numbers pass as well: a JSON 1 is read as 1.0.
    if (it == row.end() || !it->is_number()) return fail("canvas group member {} is invalid", column);
    return it->get<double>();
}

}  // namespace

Result<GroupMemberRow> parse_member_row(const Json& row) {
    GroupMemberRow out;
    auto kind = row.find("kind");
    if (kind == row.end() || !kind->is_string()) return fail("canvas group member kind is invalid");
    bool known = false;
    // The kind literals in members_sql must equal the kind_word texts. A new kind needs its own
    // SELECT there, or its members are left out of the plan.
    for (const auto candidate : canvas_groups::member_kinds) {
        if (kind->get_ref<const std::string&>() == canvas_groups::kind_word(candidate)) {
            out.member.kind = candidate;
            known = true;
        }
    }
    if (!known) return fail("canvas group member kind is invalid");
    out.member.id = BC_TRY(text_column(row, "id"));
    out.context_id = BC_TRY(text_column(row, "context_id"));
    out.group_id = BC_TRY(text_column(row, "group_id"));
    out.position_x = BC_TRY(number_column(row, "position_x"));
    out.position_y = BC_TRY(number_column(row, "position_y"));
    out.scale = BC_TRY(number_column(row, "scale"));
    return out;
}

Result<void> apply_group_fallout(DbExecutor& executor, const std::vector<CanvasGroupMemberRef>& members,
                                 const std::optional<CanvasGroupMemberRef>& anchor) {
    // Holds stored ids, so one object listed twice, once in upper case and once in lower case, is
    // a single entry.
    std::unordered_set<CanvasGroupMemberRef> departing;
    std::vector<std::string> group_ids;
    std::unordered_set<std::string> seen_groups;
    for (const auto& member : members) {
        std::optional<std::string> group;
        departing.insert(BC_TRY(stored_form(executor, member, group)));
        // Keeps each group once, in order of first appearance: members in g1, g1 and g2 give [g1,
        // g2]. The set takes its own copy before the string is moved out.
        if (group && seen_groups.insert(*group).second) group_ids.push_back(std::move(*group));
    }
    // Comes after the whole loop, so a missing member is an error even when no other member has a
    // group.
    if (group_ids.empty()) return {};

    // The anchor is matched like the members; one the owner cannot see stays
    // as given and so keeps nothing.
    std::optional<CanvasGroupMemberRef> stored_anchor = anchor;
    if (anchor) {
        const auto state = BC_TRY(canvas_groups::member_state(executor, *anchor));
        if (state) stored_anchor->id = state->id;
    }

    const Json ids = common::uuid_array(group_ids);
    // The rows include the departing members, which still belong to their groups at this point;
    // the departing set is what tells the planner who leaves.
    const auto member_rows =
        BC_TRY(executor.query_rows(members_sql, {ids}).context("failed to query canvas group members for fallout"));
    std::vector<GroupMemberRow> rows;
    rows.reserve(member_rows.size());
    // One malformed row fails the call before anything has been written.
    for (const auto& row : member_rows) rows.push_back(BC_TRY(parse_member_row(row)));

    const auto color_rows =
        BC_TRY(executor.query_rows(colors_sql, {ids}).context("failed to query canvas group colors for fallout"));
    std::unordered_map<std::string, std::string> colors;
    for (const auto& row : color_rows) {
        auto id = row.find("id");
        auto color = row.find("color");
        // Unlike a bad member row, a group without a text colour is passed over and simply has no
        // entry in the map.
        if (id == row.end() || color == row.end() || !id->is_string() || !color->is_string()) continue;
        colors.emplace(id->get<std::string>(), color->get<std::string>());
    }

    const auto plan = canvas_group_plan::plan_group_fallout(rows, departing, stored_anchor, colors, uuid::new_v4);
    // Stops at the first failing update; the earlier ones are already written and are undone only
    // by the caller's rollback.
    for (const auto& update : plan) BC_TRY(canvas_groups::apply_group_update(executor, update));
    return {};
}

}  // namespace bc::plugins::db::mutations::canvas_group_fallout
