#pragma once

// The live-pool events and their payloads. Each event is written as exactly
// its payload's JSON object (no envelope) and sent to every window and
// in-process listener under its type's registered name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/types/live/live_value.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::db::types::live {

// The change-entry marker keys; they sort before every lower-case column.
inline constexpr std::string_view live_op_key = "__op__";
inline constexpr std::string_view live_source_key = "__source__";

// The changes of one pool in one scope.
struct DbPoolChangesSet {
    std::string name;
    // A context id (by-context pools), a user id (owner-scoped pools), or none
    // (global pools, rows whose scope column is null); always written.
    std::optional<std::string> context_id;
    // Change entries in capture order: an image plus "__op__" "INSERT" and
    // "__source__", or "id", "__op__" "DELETE" and "__source__".
    std::vector<DbLiveRow> changes;
};

struct DbPoolChangesPayload {
    std::vector<DbPoolChangesSet> sets;
};

// The new row image of a snapshot pool ("pool.appState"), without markers.
struct DbPoolSnapshotPayload {
    std::string name;
    std::vector<DbLiveRow> rows;
};

struct DbProjectionInvalidatedPayload {
    std::string reason;
};

constexpr auto json_record(json::Tag<DbPoolChangesSet>) {
    using namespace json;
    return record<DbPoolChangesSet>("DbPoolChangesSet", Unknown::Ignore, field("name", &DbPoolChangesSet::name),
                                    field("contextId", &DbPoolChangesSet::context_id),
                                    field("changes", &DbPoolChangesSet::changes));
}
constexpr auto json_record(json::Tag<DbPoolChangesPayload>) {
    using namespace json;
    return record<DbPoolChangesPayload>("DbPoolChangesPayload", Unknown::Ignore,
                                        field("sets", &DbPoolChangesPayload::sets));
}
constexpr auto json_record(json::Tag<DbPoolSnapshotPayload>) {
    using namespace json;
    return record<DbPoolSnapshotPayload>("DbPoolSnapshotPayload", Unknown::Ignore,
                                         field("name", &DbPoolSnapshotPayload::name),
                                         field("rows", &DbPoolSnapshotPayload::rows));
}
constexpr auto json_record(json::Tag<DbProjectionInvalidatedPayload>) {
    using namespace json;
    return record<DbProjectionInvalidatedPayload>("DbProjectionInvalidatedPayload", Unknown::Ignore,
                                                  field("reason", &DbProjectionInvalidatedPayload::reason));
}

// The events. emit() looks up the type's registered event name and sends the
// payload, serialised once, with the shell's emit to all targets; it returns
// the shell's error (also "event type {} is not registered"). Any thread.
struct DbPoolChangesEvent {
    static constexpr std::string_view type_name = "DbPoolChangesEvent";
    DbPoolChangesPayload payload;
    Result<void> emit(const platform::shell::AppHandle& app) const;
};

struct DbPoolSnapshotEvent {
    static constexpr std::string_view type_name = "DbPoolSnapshotEvent";
    DbPoolSnapshotPayload payload;
    Result<void> emit(const platform::shell::AppHandle& app) const;
};

struct DbProjectionInvalidatedEvent {
    static constexpr std::string_view type_name = "DbProjectionInvalidatedEvent";
    DbProjectionInvalidatedPayload payload;
    Result<void> emit(const platform::shell::AppHandle& app) const;
};

}  // namespace bc::plugins::db::types::live
