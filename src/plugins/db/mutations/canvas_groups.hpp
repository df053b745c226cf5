#pragma once

// Colour groups of canvas objects: where a member is now, which context a
// group belongs to, a group's live members, and the two group mutations
// ("canvasGroup.update", "canvasGroup.dissolve").
//
// Runs only on the database thread, inside the transaction of the current
// mutation, through the executor the caller received; keeps no state. Every
// look-up is scoped by the current owner: a row the owner cannot see is
// reported as missing. A failed update has written nothing that survives: the
// worker rolls the transaction back.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/group_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::canvas_groups {

using connection::DbExecutor;
using types::mutation::CanvasGroupDissolveArgs;
using types::mutation::CanvasGroupMemberKind;
using types::mutation::CanvasGroupMemberRef;
using types::mutation::CanvasGroupUpdateArgs;

using MemberSet = std::unordered_set<CanvasGroupMemberRef>;

// The kinds in the order groups are read, kind by kind.
inline constexpr CanvasGroupMemberKind member_kinds[] = {CanvasGroupMemberKind::App, CanvasGroupMemberKind::Split,
                                                         CanvasGroupMemberKind::File, CanvasGroupMemberKind::Note};

// Where a live member is now. `id` is the member's id as the database writes
// it (lower-case hyphenated), whatever form the caller named it in.
struct MemberState {
    std::string id;
    std::string context_id;
    std::optional<std::string> group_id;

    friend bool operator==(const MemberState&, const MemberState&) = default;
};

// The kind's word in messages ("app", "split", "file", "note") and its table.
std::string_view kind_word(CanvasGroupMemberKind kind);
std::string_view kind_table(CanvasGroupMemberKind kind);

// The member's state, or none when it is not a live row of a live context of
// the current owner. Fails with the argument error of "member.id" for an
// empty id, and with "failed to query canvas {kind} {id}" over the
// database's error.
Result<std::optional<MemberState>> member_state(DbExecutor& executor, const CanvasGroupMemberRef& member);

// The context id of a live group in a live context of the current owner, or
// none. Does not test for an empty id. Failure context "failed to query
// canvas group".
Result<std::optional<std::string>> group_context_id(DbExecutor& executor, std::string_view group_id);

// The live members of the group, ids as the database writes them; one query
// per kind. Failure context "failed to query {kind} canvas group members".
Result<MemberSet> group_members(DbExecutor& executor, std::string_view group_id);

// For each group that a patch with an expected group changes (moves, scales
// or regroups a member of it): the members of every patch that names that
// group as expected. Pure.
std::unordered_map<std::string, MemberSet> changed_source_member_snapshots(const CanvasGroupUpdateArgs& update);

// "canvasGroup.update": checks everything first, then inserts the new
// groups, updates the changed members and deletes the listed groups, in that
// order. Every live group it touches ends with at least two members, and a
// group it reshapes must be sent with all its live members.
Result<void> apply_group_update(DbExecutor& executor, const CanvasGroupUpdateArgs& update);

// "canvasGroup.dissolve": deletes a live, visible group (the schema releases
// its members); a group that is gone or invisible is success without effect.
Result<void> dissolve_canvas_group(DbExecutor& executor, const CanvasGroupDissolveArgs& dissolve);

}  // namespace bc::plugins::db::mutations::canvas_groups
