#pragma once

// What the read side remembers of one user's shape between responses: per
// row id the tag pairs the server delivered it with, its active conditions,
// and the server work the row apply deferred (a held value or delete); the
// disjuncts of the shape's condition; and the bookkeeping of a stale-echo
// recovery. Also the materialisation of one response's messages against it:
// move-outs resolved into deletes, tags recorded, held work offered again.
//
// A plain value owned by the request that loaded it (the database worker's
// thread); ordered maps and sets, so walks and the stored JSON are
// deterministic. The row operations cannot fail.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/sync/transport.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

struct ShapeTag {
    std::uint64_t pos = 0;
    std::string value;
    friend auto operator<=>(const ShapeTag&, const ShapeTag&) = default;
};

struct ShapeMembershipRow {
    std::set<ShapeTag> tags{};
    std::optional<std::vector<bool>> active_conditions{};
    std::optional<Json> pending_value{};
    bool pending_delete = false;
    friend bool operator==(const ShapeMembershipRow&, const ShapeMembershipRow&) = default;

    // One row's value in the stored form; a mismatch fails with "failed to
    // decode shape membership".
    static Result<ShapeMembershipRow> from_json(const Json& value);
    Json to_json() const;
    // Whether the row holds deferred server work (a value or a delete).
    bool holds_work() const { return pending_value.has_value() || pending_delete; }
};

struct MovePattern {
    std::uint64_t pos = 0;
    std::string value;
};

// (row id, client_mutation_id)
using RecoveryDelete = std::pair<std::string, std::string>;

struct ShapeMembership {
    std::vector<std::vector<std::uint64_t>> disjunct_positions;
    std::map<std::string, ShapeMembershipRow> rows;
    std::map<std::string, std::string> recovery_deletes;
    std::set<std::string> recovery_present;
    // During a full refetch after must-refetch: every row id it delivered so
    // far, so that its up-to-date end can drop the synced local rows the
    // server no longer has.
    std::optional<std::set<std::string>> refetch_delivered;

    friend bool operator==(const ShapeMembership&, const ShapeMembership&) = default;

    // The stored form (an object, or a string holding its text). Failures:
    // "failed to parse stored shape membership", "failed to decode shape
    // membership".
    static Result<ShapeMembership> from_json(Json value);
    Result<Json> to_json() const;
    // The stored form without "rows" (the rows are stored one by one).
    Json head_json() const;
    // Everything but the rows is equal.
    bool same_head(const ShapeMembership& other) const;

    // Holds the row's server value (merged over a value already held, later
    // members winning, so a held insert keeps its columns) and clears a held
    // delete.
    void defer_upsert(const std::string& id, const Json& value);
    // Holds a delete in place of whatever the row had.
    void defer_delete(const std::string& id);
    void finish_upsert(const std::string& id);
    void finish_delete(const std::string& id);
    // Keeps only the held deletes (bare) for a full refetch.
    void reset_for_refetch();
    // reset_for_refetch, and the start of the delivered-id tracking.
    void begin_full_refetch();
    void begin_stale_recovery(std::vector<RecoveryDelete> deletes);
    // The recovery deletes the refetch did not deliver, by row id; ends the recovery.
    std::vector<RecoveryDelete> finish_stale_recovery();

    // An upsert's tag changes: removed pairs out, added pairs in.
    void apply_change(const std::string& id, const std::set<ShapeTag>& added, const std::set<ShapeTag>& removed);
    // The ids of the rows that left the shape, ascending (already removed).
    Result<std::vector<std::string>> apply_move_out(const std::vector<MovePattern>& patterns);
    Result<void> apply_move_in(const std::vector<MovePattern>& patterns);
};

struct ParsedUpsert {
    Json value;
};
struct ParsedDelete {
    std::string id;
    std::optional<Json> value;
    std::optional<std::string> last_client_mutation_id;
};
struct ParsedControl {};
struct ParsedMustRefetch {};
using ParsedShapeMessage = std::variant<ParsedUpsert, ParsedDelete, ParsedControl, ParsedMustRefetch>;

// What materialising a response looks at in the membership besides the
// held rows: the rows of the ids it names, or every row (a move event walks
// them all).
struct MembershipReach {
    bool every_row = false;
    std::set<std::string> ids;
};
MembershipReach membership_reach(const std::vector<ElectricShapeMessage>& messages);

Result<std::vector<MovePattern>> move_patterns(const Json& headers);
Result<std::vector<std::string>> string_array_header(const Json& headers, std::string_view name);

struct NormalizedTags {
    std::set<ShapeTag> pairs;
    std::vector<std::vector<std::uint64_t>> positions;
};
NormalizedTags normalize_tags(const std::vector<std::string>& tags);

std::set<std::uint64_t> matching_positions(const std::vector<MovePattern>& patterns, const ShapeMembershipRow& row);

struct MaterializedShape {
    std::vector<ParsedShapeMessage> messages;
    ShapeMembership membership;
};

// The response's messages as upserts, deletes and controls, against the
// membership (taken over and handed back updated).
Result<MaterializedShape> materialize_shape_messages(const std::vector<ElectricShapeMessage>& messages,
                                                     ShapeMembership membership, bool up_to_date);

}  // namespace bc::plugins::db::sync
