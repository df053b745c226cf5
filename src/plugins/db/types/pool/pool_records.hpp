#pragma once

// The records of the live-pool subscription reads: what the front end asks
// for ("name", and for change pools an optional "contextId") and the rows it
// gets back. Inputs are read by key or, as the front end may also send them,
// as an array of the field values in declaration order; unknown keys are
// skipped. Plain values.

#include <optional>
#include <string>
#include <vector>

#include "plugins/db/types/live/live_value.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types {

struct SubscribePoolSnapshotInput {
    std::string name;
};

// How a change pool's first read is written: every row as a change entry
// (its keys and the insert marker each time), or the column names once and
// each row as its values in their order, about two thirds of the bytes on a
// pool of thousands of rows, for a reader that builds the rows itself.
enum class PoolReplyShape { Rows, Columns };

// A part of a canvas, in canvas fractions, and the size of one card at scale
// 1 there: a card pool read with it gives only the cards whose box reaches
// the part (and any placed where the canvas cannot draw it as stored), so a
// view's cards can come before the rest of a large canvas.
struct PoolNear {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    double width = 0;
    double height = 0;
};

struct SubscribePoolChangesInput {
    std::string name;
    // A context id (by-context pools) or a user id (owner-scoped pools);
    // absent and null both mean none.
    std::optional<std::string> context_id = std::nullopt;
    // Absent and null both mean rows.
    std::optional<PoolReplyShape> shape = std::nullopt;
    // Absent and null both mean every row.
    std::optional<PoolNear> near = std::nullopt;
};

struct SubscribePoolSnapshotOutput {
    // The pool's rows, without marker columns.
    std::vector<live::DbLiveRow> initial_rows;
};

struct SubscribePoolChangesOutput {
    // The pool's rows, each with "__op__" "INSERT"; empty in the columns shape.
    std::vector<live::DbLiveRow> initial_changes;
    // The columns shape only: the rows' keys in byte order, without the
    // marker, and each row's values in that order (every row an insert).
    // A column whose value is the same in every row of two or more may be
    // given once, in `same`, and then each row leaves it out.
    std::optional<std::vector<std::string>> columns = std::nullopt;
    std::optional<live::DbLiveRow> same = std::nullopt;
    std::optional<std::vector<std::vector<live::DbLiveValue>>> rows = std::nullopt;
};

constexpr auto json_enum(json::Tag<PoolReplyShape>) {
    return json::enumeration<PoolReplyShape>("PoolReplyShape",
                                             {{PoolReplyShape::Rows, "rows"}, {PoolReplyShape::Columns, "columns"}});
}

constexpr auto json_record(json::Tag<SubscribePoolSnapshotInput>) {
    using namespace json;
    return record<SubscribePoolSnapshotInput>("SubscribePoolSnapshotInput", Unknown::Ignore,
                                              field("name", &SubscribePoolSnapshotInput::name));
}
constexpr auto json_record(json::Tag<PoolNear>) {
    using namespace json;
    return record<PoolNear>("PoolNear", Unknown::Ignore, field("left", &PoolNear::left), field("top", &PoolNear::top),
                            field("right", &PoolNear::right), field("bottom", &PoolNear::bottom),
                            field("width", &PoolNear::width), field("height", &PoolNear::height));
}
// The array form needs the first two elements: a second one that is null is
// fine, a missing one is a length error; the shape and the part may be left out.
constexpr auto json_record(json::Tag<SubscribePoolChangesInput>) {
    using namespace json;
    return record<SubscribePoolChangesInput>("SubscribePoolChangesInput", Unknown::Ignore,
                                             field("name", &SubscribePoolChangesInput::name),
                                             field("contextId", &SubscribePoolChangesInput::context_id),
                                             field("shape", &SubscribePoolChangesInput::shape).or_default(),
                                             field("near", &SubscribePoolChangesInput::near).or_default());
}
constexpr auto json_record(json::Tag<SubscribePoolSnapshotOutput>) {
    using namespace json;
    return record<SubscribePoolSnapshotOutput>("SubscribePoolSnapshotOutput", Unknown::Ignore,
                                               field("initialRows", &SubscribePoolSnapshotOutput::initial_rows));
}
constexpr auto json_record(json::Tag<SubscribePoolChangesOutput>) {
    using namespace json;
    return record<SubscribePoolChangesOutput>("SubscribePoolChangesOutput", Unknown::Ignore,
                                              field("initialChanges", &SubscribePoolChangesOutput::initial_changes),
                                              field("columns", &SubscribePoolChangesOutput::columns).omit_if_absent(),
                                              field("same", &SubscribePoolChangesOutput::same).omit_if_absent(),
                                              field("rows", &SubscribePoolChangesOutput::rows).omit_if_absent());
}

}  // namespace bc::plugins::db::types
