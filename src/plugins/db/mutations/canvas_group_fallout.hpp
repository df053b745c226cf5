#pragma once

// The group fallout: before canvas objects leave their groups (removed,
// hidden, taken into a split, moved away by a paste), the groups they leave
// are brought back into shape. The cluster of touching members that stays
// keeps each group (the anchor's cluster, else the largest), every other
// cluster of two or more gets a new group with a palette colour, and members
// left alone are released; the changes go through the same group update the
// front end sends, with all its checks.
//
// Runs on the database thread inside the caller's transaction, before the
// caller's own change; keeps no state. On failure the caller fails its
// mutation and the worker rolls back everything, the group changes included.

#include <optional>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/mutations/canvas_group_plan.hpp"
#include "plugins/db/types/mutation/group_args.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::canvas_group_fallout {

using canvas_group_plan::GroupMemberRow;
using connection::DbExecutor;
using types::mutation::CanvasGroupMemberRef;

// Takes `members` (any order, repeats allowed) out of their groups and
// regroups those who stay. Each member must be a live object of the current
// owner ("canvas {kind} {id} is missing or unavailable"). Ids may come in any
// form the database reads (upper case, braced): members and the anchor are
// matched by the id the database gives back. When none of them is in a group
// nothing more runs.
Result<void> apply_group_fallout(DbExecutor& executor, const std::vector<CanvasGroupMemberRef>& members,
                                 const std::optional<CanvasGroupMemberRef>& anchor);

// One row of the members statement: "canvas group member kind is invalid",
// or "canvas group member {column} is invalid" for a column that is missing
// or of the wrong type (a scale that is not a finite number included).
Result<GroupMemberRow> parse_member_row(const Json& row);

}  // namespace bc::plugins::db::mutations::canvas_group_fallout
