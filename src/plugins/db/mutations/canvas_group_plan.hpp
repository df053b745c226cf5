#pragma once

// The group fallout planner: when canvas objects leave their groups, decides
// from the positions of the members that stay which cluster keeps each
// group, which clusters become new groups and who ends in no group, and
// writes that as group updates in the form the front end sends.
//
// Pure: reads no database, keeps no state between calls, cannot fail; any
// thread. The only outside input is the canvas geometry, read once.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plugins/db/types/mutation/group_args.hpp"

namespace bc::plugins::db::mutations::canvas_group_plan {

using types::mutation::CanvasGroupMemberRef;
using types::mutation::CanvasGroupUpdateArgs;

// One live member of an affected group, as the fallout reads it from its
// table. Positions are fractions of the viewport (x of its width, y of its
// height); scale multiplies the kind's size.
struct GroupMemberRow {
    CanvasGroupMemberRef member;
    std::string context_id;
    std::string group_id;
    double position_x = 0;
    double position_y = 0;
    double scale = 1;

    friend bool operator==(const GroupMemberRow&, const GroupMemberRow&) = default;
};

// A member's rectangle in viewport fractions: x to x + width, y to y + height.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// The clusters of rectangles that touch: two are in contact when, grown by
// half the canvas gap on every side, they overlap by more than the contact
// epsilon along one axis and at least meet (within epsilon) along the other;
// meeting only corner to corner is no contact. A rectangle with a NaN edge
// touches nothing. Each cluster lists indices into `rects` in ascending
// order; clusters are ordered by their smallest index. Same clusters as
// comparing every pair, found in about n log n for canvas layouts.
std::vector<std::vector<std::size_t>> connected_components(std::span<const Rect> rects);

// The group changes that take `departing` out of their groups, one update
// per context in ascending byte order of context id, to be applied in order.
//
// What the caller passes:
// - rows: every live member of every group that a departing member is in,
//   departing members included, each member once, in any order. Rows of
//   groups without a departing member are ignored.
// - departing: the members that leave. Matched with rows by kind and id byte
//   for byte, so ids must be in the form the database writes them (lower-case
//   hyphenated UUID text, as the member rows carry them), not as received.
// - anchor: a member (database form as well) whose cluster keeps its old
//   group when that cluster has two or more members; otherwise the largest
//   cluster keeps it (ties: the smallest member key "kind:id").
// - group_colors: group id to current colour of the affected groups; these
//   colours are not given to new groups while a palette colour is free.
// - new_group_id: called once per new group, in plan order; must return a
//   fresh id each time (the fallout passes random v4 UUIDs in lower case).
//
// Each old group's patches list all its members (expected group = that
// group) in member-key order; a patch's target is the old group for the
// keeper cluster, a new group, or none for departing and lone members. Old
// groups that no cluster keeps are deleted. The plan depends only on the
// contents of the inputs, never on the order of the rows.
std::vector<CanvasGroupUpdateArgs> plan_group_fallout(std::span<const GroupMemberRow> rows,
                                                      const std::unordered_set<CanvasGroupMemberRef>& departing,
                                                      const std::optional<CanvasGroupMemberRef>& anchor,
                                                      const std::unordered_map<std::string, std::string>& group_colors,
                                                      const std::function<std::string()>& new_group_id);

}  // namespace bc::plugins::db::mutations::canvas_group_plan
