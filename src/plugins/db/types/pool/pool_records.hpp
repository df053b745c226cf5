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

struct SubscribePoolChangesInput {
    std::string name;
    // A context id (by-context pools) or a user id (owner-scoped pools);
    // absent and null both mean none.
    std::optional<std::string> context_id;
};

struct SubscribePoolSnapshotOutput {
    // The pool's rows, without marker columns.
    std::vector<live::DbLiveRow> initial_rows;
};

struct SubscribePoolChangesOutput {
    // The pool's rows, each with "__op__" "INSERT".
    std::vector<live::DbLiveRow> initial_changes;
};

constexpr auto json_record(json::Tag<SubscribePoolSnapshotInput>) {
    using namespace json;
    return record<SubscribePoolSnapshotInput>("SubscribePoolSnapshotInput", Unknown::Ignore,
                                              field("name", &SubscribePoolSnapshotInput::name));
}
// The array form needs both elements: a second one that is null is fine, a
// missing one is a length error.
constexpr auto json_record(json::Tag<SubscribePoolChangesInput>) {
    using namespace json;
    return record<SubscribePoolChangesInput>("SubscribePoolChangesInput", Unknown::Ignore,
                                             field("name", &SubscribePoolChangesInput::name),
                                             field("contextId", &SubscribePoolChangesInput::context_id));
}
constexpr auto json_record(json::Tag<SubscribePoolSnapshotOutput>) {
    using namespace json;
    return record<SubscribePoolSnapshotOutput>("SubscribePoolSnapshotOutput", Unknown::Ignore,
                                               field("initialRows", &SubscribePoolSnapshotOutput::initial_rows));
}
constexpr auto json_record(json::Tag<SubscribePoolChangesOutput>) {
    using namespace json;
    return record<SubscribePoolChangesOutput>("SubscribePoolChangesOutput", Unknown::Ignore,
                                              field("initialChanges", &SubscribePoolChangesOutput::initial_changes));
}

}  // namespace bc::plugins::db::types
