/*
 * Checks and writes changes to canvas groups: which member belongs to which group, and which
 * groups are created or deleted. apply_group_update checks the update itself and against the
 * database, works out the resulting membership in memory, and starts to write only when the rules
 * hold. A group that stays must end with at least two members, a deleted one with none, and a
 * group that loses or alters a member must be named with its complete membership.
 * dissolve_canvas_group is the short way that removes a single group.
 */
#include "plugins/db/mutations/canvas_groups.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/update.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::mutations::canvas_groups {

namespace {

namespace mt = types::mutation;

// {} is the kind's table. The id comes back too: callers match members with
// rows the database wrote, whatever letter case or form they were named in.
constexpr std::string_view member_state_sql =
    "SELECT member.id::text AS id,\n"
    "                        member.context_id::text AS context_id,\n"
    "                        member.group_id::text AS group_id\n"
    "                 FROM {} member\n"
    "                 INNER JOIN context ON context.id = member.context_id\n"
    "                 WHERE member.id = $1::uuid\n"
    "                   AND member.deleted = false\n"
    "                   AND context.deleted = false\n"
    "                   AND context.user_id IS NOT DISTINCT FROM (\n"
    "                     SELECT last_authenticated_user_id FROM app_state WHERE id = 1\n"
    "                   )";

// The states of many members of one kind, $1 their ids in the order asked;
// `ord` says which one a row answers. Scoped as member_state_sql.
constexpr std::string_view member_states_sql =
    "SELECT requested.ord,\n"
    "                        member.id::text AS id,\n"
    "                        member.context_id::text AS context_id,\n"
    "                        member.group_id::text AS group_id\n"
    "                 FROM unnest($1::uuid[]) WITH ORDINALITY AS requested (id, ord)\n"
    "                 INNER JOIN {} member ON member.id = requested.id\n"
    "                 INNER JOIN context ON context.id = member.context_id\n"
    "                 WHERE member.deleted = false\n"
    "                   AND context.deleted = false\n"
    "                   AND context.user_id IS NOT DISTINCT FROM (\n"
    "                     SELECT last_authenticated_user_id FROM app_state WHERE id = 1\n"
    "                   )";

// Gives a row only if the group and its context are live and the context belongs to the last
// authenticated user. IS NOT DISTINCT FROM treats two nulls as equal, so contexts without an owner
// are found while no user is recorded; with = they would not match.
constexpr std::string_view group_context_sql =
    "SELECT canvas_group.context_id::text AS context_id\n"
    "             FROM canvas_group\n"
    "             INNER JOIN context ON context.id = canvas_group.context_id\n"
    "             WHERE canvas_group.id = $1::uuid\n"
    "               AND canvas_group.deleted = false\n"
    "               AND context.deleted = false\n"
    "               AND context.user_id IS NOT DISTINCT FROM (\n"
    "                 SELECT last_authenticated_user_id FROM app_state WHERE id = 1\n"
    "               )";

// Looks at neither context nor owner. apply_group_update therefore passes a group through
// group_context_id before it lists its members.
constexpr std::string_view group_members_sql =
    "SELECT id::text AS id\n"
    "                     FROM {}\n"
    "                     WHERE group_id = $1::uuid AND deleted = false";

// Has no condition on deleted, so the id of a group marked as deleted still counts as taken.
constexpr std::string_view group_exists_sql =
    "SELECT EXISTS (SELECT 1 FROM canvas_group WHERE id = $1::uuid) AS exists";

constexpr std::string_view insert_group_sql =
    "INSERT INTO canvas_group (id, context_id, color)\n"
    "             VALUES ($1::uuid, $2::uuid, $3)";

constexpr std::string_view delete_group_sql = "DELETE FROM canvas_group WHERE id = $1::uuid AND deleted = false";

// The kind serves as an array index, so the enum values must run from 0 without gaps and stay
// below the size of member_kinds.
std::size_t kind_index(CanvasGroupMemberKind kind) { return static_cast<std::size_t>(kind); }

// One text per kind, the kind's table in place of the braces.
using KindStatements = std::array<std::string, std::size(member_kinds)>;

// The text is a parameter and not a constant, hence fmt::runtime. Only the table name is filled in
// here and it comes from kind_table; ids stay bound parameters such as $1. A literal brace in one
// of these statements would have to be doubled.
KindStatements per_kind(std::string_view sql) {
    KindStatements out;
    for (const auto kind : member_kinds) out[kind_index(kind)] = fmt::format(fmt::runtime(sql), kind_table(kind));
    return out;
}

// The texts are built on the first call and kept until the program ends, so the returned reference
// stays valid.
const std::string& member_state_statement(CanvasGroupMemberKind kind) {
    static const KindStatements statements = per_kind(member_state_sql);
    return statements[kind_index(kind)];
}

const std::string& member_states_statement(CanvasGroupMemberKind kind) {
    static const KindStatements statements = per_kind(member_states_sql);
    return statements[kind_index(kind)];
}

const std::string& group_members_statement(CanvasGroupMemberKind kind) {
    static const KindStatements statements = per_kind(group_members_sql);
    return statements[kind_index(kind)];
}

bool is_ascii_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "#" and six or eight hexadecimal digits of either case.
bool is_hex_color(std::string_view color) {
    // The length is tested first, so front() is not called on an empty text. #48C2FF has 7
    // characters and passes; a short form such as #48C is refused.
    if (color.size() != 7 && color.size() != 9) return false;
    if (color.front() != '#') return false;
    return std::all_of(color.begin() + 1, color.end(), is_ascii_hex_digit);
}

// False for a patch that names the same group before and after and sets neither position nor
// scale. Such a patch only states that the member is in the group: it counts towards the snapshot
// but is not written. A given position counts as a change even if it equals the stored one.
bool changes_member(const mt::CanvasGroupMemberPatchArgs& patch) {
    return patch.group_id != patch.expected_group_id || patch.position.has_value() || patch.scale.has_value();
}

// A missing key, a null and a value of another type all give no value. For group_id, a null column
// thus becomes the same "no group" that a patch expresses by leaving its expected group out.
std::optional<std::string> text_member(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The checks of the update that need no database, in their order.
Result<void> check_update_shape(const CanvasGroupUpdateArgs& update, std::unordered_set<std::string>& deleted,
                                std::unordered_set<std::string>& created) {
    MemberSet members;
    for (const auto& patch : update.members) members.insert(patch.member);
    // A set drops repeats, so it is smaller than the list exactly when a member is named twice.
    // Two patches for one member would make the result depend on their order.
    if (members.size() < update.members.size()) return fail("members must not contain duplicates");

    for (const auto& id : update.delete_group_ids) {
        BC_TRY(args::require_non_empty("deleteGroupIds", id));
        deleted.insert(id);
    }
    // Relies on the set being empty on entry, as does the check of created below. Both sets are
    // also results, which apply_group_update uses in its later steps.
    if (deleted.size() < update.delete_group_ids.size()) return fail("deleteGroupIds must not contain duplicates");

    for (const auto& group : update.create_groups) {
        BC_TRY(args::require_non_empty("createGroups.id", group.id));
        created.insert(group.id);
    }
    if (created.size() < update.create_groups.size()) return fail("createGroups must not contain duplicate ids");
    return {};
}

Result<void> check_created_groups(DbExecutor& executor, const CanvasGroupUpdateArgs& update,
                                  const std::unordered_set<std::string>& deleted) {
    for (const auto& group : update.create_groups) {
        if (!is_hex_color(group.color)) return fail("createGroups.color must be a hex color");
        // write_update inserts before it deletes, so a group in both lists would be removed by the
        // update that made it.
        if (deleted.contains(group.id)) return fail("new canvas group cannot also be deleted");
        const bool taken = BC_TRY(executor.query_bool(group_exists_sql, {Json(group.id)})
                                      .context(std::string(common::existence_query_context)));
        if (taken) return fail("canvasGroup {} already exists", group.id);
    }
    return {};
}

Result<void> check_patches(const CanvasGroupUpdateArgs& update, const std::unordered_set<std::string>& created) {
    for (const auto& patch : update.members) {
        BC_TRY(args::require_non_empty("member.id", patch.member.id));
        if (patch.position &&
            (!std::isfinite(patch.position->position_x) || !std::isfinite(patch.position->position_y))) {
            return fail("member position must be finite");
        }
        // Zero is refused along with negative values. Infinity would pass the comparison with 0,
        // so it needs the isfinite test.
        if (patch.scale && (!std::isfinite(*patch.scale) || !(*patch.scale > 0))) {
            return fail("member scale must be finite and positive");
        }
        if (patch.expected_group_id) BC_TRY(args::require_non_empty("groupId", *patch.expected_group_id));
        if (patch.group_id) BC_TRY(args::require_non_empty("groupId", *patch.group_id));
        // A group that does not exist yet has no members, so nobody can be leaving it.
        if (patch.expected_group_id && created.contains(*patch.expected_group_id)) {
            return fail("new canvas group cannot be an expected group");
        }
    }
    return {};
}

// Every group the update names, each once, in the order first named.
std::vector<std::string> referenced_groups(const CanvasGroupUpdateArgs& update) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& id) {
        if (seen.insert(id).second) out.push_back(id);
    };
    // The order decides which group's failure is reported first when several are at fault.
    for (const auto& id : update.delete_group_ids) add(id);
    for (const auto& patch : update.members) {
        if (patch.expected_group_id) add(*patch.expected_group_id);
        if (patch.group_id) add(*patch.group_id);
    }
    // Brings in new groups that no patch names. They then reach the check for two members in
    // apply_group_update, which refuses a group created empty.
    for (const auto& group : update.create_groups) add(group.id);
    return out;
}

// Hyphenated, 36 characters: a text the database always reads as a uuid.
bool is_plain_uuid(std::string_view id) {
    // Accepts the 8-4-4-4-12 layout, whose hyphens stand at indexes 8, 13, 18 and 23. Other
    // spellings, such as one without hyphens, give false, which only sends the update down the
    // slower path of single reads.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? id[i] != '-' : !is_ascii_hex_digit(id[i])) return false;
    }
    return true;
}

// The state of every patch's member, in the patches' order: one statement per
// kind instead of one per member, so a large group costs a few round trips.
// Needs ids the database reads (a failed statement would end the
// transaction); otherwise none, and the members are read one by one. A
// failure names the kind's first member, as the first read would.
Result<std::optional<std::vector<std::optional<MemberState>>>> read_member_states(DbExecutor& executor,
                                                                                  const CanvasGroupUpdateArgs& update) {
    using States = std::vector<std::optional<MemberState>>;
    // One id in another form is enough to give up the batch for the whole update.
    for (const auto& patch : update.members) {
        if (!is_plain_uuid(patch.member.id)) return std::optional<States>();
    }
    // Entries start without a value and are filled only by rows that come back, so a member that
    // is deleted, unknown or out of scope stays empty and check_members reports it.
    States states(update.members.size());
    // Each kind's patch positions; the kinds in the order first named.
    std::array<std::vector<std::size_t>, std::size(member_kinds)> positions;
    std::vector<CanvasGroupMemberKind> order;
    for (std::size_t i = 0; i < update.members.size(); ++i) {
        const auto kind = update.members[i].member.kind;
        if (positions[kind_index(kind)].empty()) order.push_back(kind);
        positions[kind_index(kind)].push_back(i);
    }
    for (const auto kind : order) {
        const auto& at = positions[kind_index(kind)];
        std::vector<std::string> ids;
        ids.reserve(at.size());
        for (const std::size_t i : at) ids.push_back(update.members[i].member.id);
        const auto& first = update.members[at.front()].member.id;
        auto rows = BC_TRY(executor.query_rows(member_states_statement(kind), {common::uuid_array(ids)})
                               .context(fmt::format("failed to query canvas {} {}", kind_word(kind), first)));
        for (const auto& row : rows) {
            auto ord = row.find("ord");
            if (ord == row.end() || !ord->is_number_integer()) return fail("canvas group member ord is invalid");
            const auto n = ord->get<std::int64_t>();
            if (n < 1 || static_cast<std::size_t>(n) > at.size()) return fail("canvas group member ord is invalid");
            // ord counts from 1 within the ids of this kind, and at leads back to the patch. With
            // patches note, app, note, the notes have at = {0, 2}, so ord 2 reads at[1] and fills
            // states[2]. The range test above keeps the index inside at and the cast free of
            // negative numbers.
            const std::size_t i = at[static_cast<std::size_t>(n) - 1];
            MemberState state;
            state.id = text_member(row, "id").value_or(update.members[i].member.id);
            state.context_id = text_member(row, "context_id").value_or("");
            state.group_id = text_member(row, "group_id");
            states[i] = std::move(state);
        }
    }
    return std::optional<States>(std::move(states));
}

Result<void> check_members(DbExecutor& executor, const CanvasGroupUpdateArgs& update) {
    const auto read = BC_TRY(read_member_states(executor, update));
    for (std::size_t i = 0; i < update.members.size(); ++i) {
        const auto& patch = update.members[i];
        const auto word = kind_word(patch.member.kind);
        // The single read runs only when the batch was given up. Both ways apply the same scope,
        // so the checks below need not know which one was used.
        const auto state = read ? (*read)[i] : BC_TRY(member_state(executor, patch.member));
        if (!state) return fail("canvas {} {} is missing or unavailable", word, patch.member.id);
        if (state->context_id != update.context_id) {
            return fail("canvas {} {} belongs to another context", word, patch.member.id);
        }
        // The expected group is what the caller saw when it prepared the update; a different one
        // now means that somebody moved the member since. Two absent values are equal, so a member
        // in no group passes when none was expected.
        if (state->group_id != patch.expected_group_id) {
            return fail("canvas {} {} group changed since update started", word, patch.member.id);
        }
    }
    return {};
}

// Groups are inserted first, so they exist before a member points at them, and deleted last, once
// their members have moved away. A failed statement ends the function at once and nothing here
// takes back the earlier ones; that is left to the caller's transaction.
Result<void> write_update(DbExecutor& executor, const CanvasGroupUpdateArgs& update) {
    for (const auto& group : update.create_groups) {
        BC_TRY(common::execute_sql(executor, insert_group_sql,
                                   {Json(group.id), Json(update.context_id), Json(group.color)}));
    }
    for (const auto& patch : update.members) {
        if (!changes_member(patch)) continue;
        update::PartialUpdate change;
        // Set even when only position or scale changes, in which case it writes the same group
        // again. Null takes the member out of its group.
        update::append_set(change, "group_id", patch.group_id ? Json(*patch.group_id) : Json(nullptr));
        if (patch.position) {
            update::append_set(change, "position_x", Json(patch.position->position_x));
            update::append_set(change, "position_y", Json(patch.position->position_y));
        }
        if (patch.scale) update::append_set(change, "scale", Json(*patch.scale));
        BC_TRY(update::execute_update(executor, kind_table(patch.member.kind), std::move(change), patch.member.id));
    }
    for (const auto& id : update.delete_group_ids) {
        BC_TRY(common::execute_sql(executor, delete_group_sql, {Json(id)}));
    }
    return {};
}

}  // namespace

std::string_view kind_word(CanvasGroupMemberKind kind) { return json::enum_name(kind); }

std::string_view kind_table(CanvasGroupMemberKind kind) {
    switch (kind) {
        case CanvasGroupMemberKind::App: return common::table_name(common::CanvasTable::App);
        case CanvasGroupMemberKind::Split: return common::table_name(common::CanvasTable::Split);
        case CanvasGroupMemberKind::File: return common::table_name(common::CanvasTable::File);
        case CanvasGroupMemberKind::Note: return common::table_name(common::CanvasTable::Note);
    }
    // Reached only by a value outside the four cases. The switch has no default, so a compiler can
    // warn when a new kind is added without a table.
    return common::table_name(common::CanvasTable::App);
}

// A failure means that the id was refused or the query failed. Success without a value means that
// no live member with this id exists in a live context of the current owner.
Result<std::optional<MemberState>> member_state(DbExecutor& executor, const CanvasGroupMemberRef& member) {
    BC_TRY(args::require_non_empty("member.id", member.id));
    auto rows = BC_TRY(executor.query_rows(member_state_statement(member.kind), {Json(member.id)})
                           .context(fmt::format("failed to query canvas {} {}", kind_word(member.kind), member.id)));
    if (rows.empty()) return std::optional<MemberState>();
    const Json& row = rows.front();
    MemberState state;
    state.id = text_member(row, "id").value_or(member.id);
    state.context_id = text_member(row, "context_id").value_or("");
    state.group_id = text_member(row, "group_id");
    return std::optional<MemberState>(std::move(state));
}

Result<std::optional<std::string>> group_context_id(DbExecutor& executor, std::string_view group_id) {
    auto rows =
        BC_TRY(executor.query_rows(group_context_sql, {Json(group_id)}).context("failed to query canvas group"));
    if (rows.empty()) return std::optional<std::string>();
    return text_member(rows.front(), "context_id");
}

Result<MemberSet> group_members(DbExecutor& executor, std::string_view group_id) {
    MemberSet out;
    for (const auto kind : member_kinds) {
        auto rows = BC_TRY(executor.query_rows(group_members_statement(kind), {Json(group_id)})
                               .context(fmt::format("failed to query {} canvas group members", kind_word(kind))));
        for (const auto& row : rows) {
            auto id = text_member(row, "id");
            // Skipping the row would make the set smaller than the group, and the checks on group
            // size and snapshot would then judge a wrong membership.
            if (!id) return fail("canvas group member id is invalid");
            out.insert(CanvasGroupMemberRef{kind, std::move(*id)});
        }
    }
    return out;
}

// Collects, for each group that a changing patch starts from, all members the update names as
// being in it. The first pass has to finish before the second: if a and b stay in g1 and c, listed
// last, leaves it, a single pass would miss a and b, while two passes give {a, b, c}. Groups named
// only by unchanged patches, or only as targets, get no entry.
std::unordered_map<std::string, MemberSet> changed_source_member_snapshots(const CanvasGroupUpdateArgs& update) {
    std::unordered_map<std::string, MemberSet> out;
    for (const auto& patch : update.members) {
        if (patch.expected_group_id && changes_member(patch)) out.try_emplace(*patch.expected_group_id);
    }
    for (const auto& patch : update.members) {
        if (!patch.expected_group_id) continue;
        auto it = out.find(*patch.expected_group_id);
        if (it != out.end()) it->second.insert(patch.member);
    }
    return out;
}

Result<void> apply_group_update(DbExecutor& executor, const CanvasGroupUpdateArgs& update) {
    BC_TRY(args::require_non_empty("contextId", update.context_id));
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, update.context_id));
    if (!visible) return fail("context {} is missing or unavailable", update.context_id);
    if (update.members.empty()) return fail("members must not be empty");

    std::unordered_set<std::string> deleted;
    std::unordered_set<std::string> created;
    BC_TRY(check_update_shape(update, deleted, created));
    BC_TRY(check_created_groups(executor, update, deleted));
    BC_TRY(check_patches(update, created));

    const auto referenced = referenced_groups(update);
    for (const auto& id : referenced) {
        // New groups have no row to look up; check_created_groups has already made sure that their
        // ids are free.
        if (created.contains(id)) continue;
        const auto context = BC_TRY(group_context_id(executor, id));
        if (!context) return fail("canvasGroup {} is missing or unavailable", id);
        if (*context != update.context_id) return fail("canvasGroup {} belongs to another context", id);
    }
    BC_TRY(check_members(executor, update));

    std::unordered_map<std::string, MemberSet> current;
    for (const auto& id : referenced) {
        current[id] = created.contains(id) ? MemberSet{} : BC_TRY(group_members(executor, id));
    }
    // after is changed patch by patch into the membership the update would leave, while current
    // stays as read for the snapshot comparison at the end.
    auto after = current;
    for (const auto& patch : update.members) {
        if (patch.expected_group_id) {
            auto from = after.find(*patch.expected_group_id);
            // Removal comes before insertion, so a patch that keeps its group takes the member out
            // and puts it back; the other way round it would be lost. Members read by
            // group_members carry ids as the database writes them, and a patch has to use the same
            // spelling to be found here.
            if (from == after.end() || from->second.erase(patch.member) == 0) {
                return fail("expected canvas group membership is stale");
            }
        }
        if (patch.group_id) {
            auto to = after.find(*patch.group_id);
            if (to == after.end()) return fail("target canvas group is not referenced");
            to->second.insert(patch.member);
        }
    }
    for (const auto& id : update.delete_group_ids) {
        if (!after[id].empty()) return fail("all live members of deleted canvasGroup {} must be moved", id);
    }
    for (const auto& id : referenced) {
        if (deleted.contains(id)) continue;
        // If g1 holds a, b and c and c leaves, two remain and the update passes. If it holds only
        // a and b and b leaves, one remains, so the update must also move a out and delete g1.
        if (after[id].size() < 2) return fail("live canvasGroup {} must have at least two members", id);
    }
    const auto snapshots = changed_source_member_snapshots(update);
    for (const auto& id : referenced) {
        auto snapshot = snapshots.find(id);
        // Compared with the membership before the update, since snapshots go by the expected
        // group. A member that joined after the caller read the group is in current but not in the
        // snapshot, so an update based on an outdated view is refused.
        if (snapshot != snapshots.end() && snapshot->second != current[id]) {
            return fail("updating canvasGroup {} requires its full member snapshot", id);
        }
    }
    return write_update(executor, update);
}

Result<void> dissolve_canvas_group(DbExecutor& executor, const CanvasGroupDissolveArgs& dissolve) {
    BC_TRY(args::require_non_empty("groupId", dissolve.group_id));
    const auto context = BC_TRY(group_context_id(executor, dissolve.group_id));
    // A group that is already gone, or not visible to the current owner, counts as success, so
    // dissolving twice does no harm.
    if (!context) return {};
    return common::execute_sql(executor, delete_group_sql, {Json(dissolve.group_id)});
}

}  // namespace bc::plugins::db::mutations::canvas_groups
