/*
 * Turns the state of the sync lanes and the whole database status into JSON, declares the schema
 * of that JSON, and reads blocked-mutation counts back out of a worker's answer. The writers, the
 * descriptions and the samples depend on one another: examples for the nested types are made by
 * writing sample values and picking out a member. A key renamed in a writer therefore has to be
 * renamed in the matching description, and in the member paths as well. The functions keep no
 * state of their own and take no locks.
 */
#include "plugins/sync/state/status.hpp"

namespace bc::plugins::db::sync {
namespace {

// An empty optional becomes null while an empty string stays "", so a reader can tell an unset
// value from an empty one.
Json status_optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Takes no lock itself, so the caller must keep the lane from changing during the call. The
// result's running flag says that a tick is in flight in this lane; whether the scheduler runs is
// carried separately by scheduler_running.
DbSchedulerTickStatus scheduler_tick_status(const SyncLaneState& lane) {
    // Filled by position: next_run_at and last_run_at have the same type in the result, so
    // swapping them would still compile.
    return DbSchedulerTickStatus{lane.in_flight, lane.next_run_at, lane.last_run_at, lane.last_status,
                                 lane.last_message};
}

Json write_json(const DbSchedulerTickStatus& lane) {
    Json out = Json::object();
    out["running"] = lane.running;
    out["nextRunAt"] = status_optional_text(lane.next_run_at);
    out["lastRunAt"] = status_optional_text(lane.last_run_at);
    out["lastStatus"] = lane.last_status ? Json(std::string(tick_status_name(*lane.last_status))) : Json(nullptr);
    out["lastMessage"] = status_optional_text(lane.last_message);
    return out;
}

Json write_json(const DbEmbeddedStatus& status) {
    // Built from the innermost object outwards, so that each finished part can be moved into its
    // parent.
    Json blocked = Json::object();
    blocked["rejected"] = status.sync.blocked_mutations.rejected;
    blocked["failedTerminal"] = status.sync.blocked_mutations.failed_terminal;
    Json sync = Json::object();
    sync["authConfigured"] = status.sync.auth_configured;
    sync["schedulerRunning"] = status.sync.scheduler_running;
    sync["blockedMutations"] = std::move(blocked);
    sync["read"] = write_json(status.sync.read);
    sync["write"] = write_json(status.sync.write);
    Json out = Json::object();
    out["storagePath"] = status_optional_text(status.storage_path);
    out["workerRunning"] = status.worker_running;
    out["startupError"] = status_optional_text(status.startup_error);
    out["sync"] = std::move(sync);
    return out;
}

namespace {
// Empty types that carry no data. They give json::named a distinct type argument for each nested
// definition that has no describe_json of its own.
struct DbEmbeddedSyncStatusType {};
struct DbSyncBlockedMutationsType {};
struct DbSyncTickStatusType {};

// Feeds both the declared enumeration and the sample lanes. A status added to the enum but not
// here would be absent from the schema without a compile error.
constexpr DbSyncTickStatus tick_statuses[] = {
    DbSyncTickStatus::Idle,    DbSyncTickStatus::Applied,          DbSyncTickStatus::Sent,
    DbSyncTickStatus::Aborted, DbSyncTickStatus::RetryableFailure, DbSyncTickStatus::TerminalFailure};

// The member at `path` of what the status writer writes for its samples.
std::vector<Json> status_members(std::initializer_list<std::string_view> path) {
    // Each key narrows the whole set at once: {"sync", "blockedMutations"} goes from the full
    // statuses to their sync objects, then to the count objects inside those.
    std::vector<Json> found = json::samples_of<DbEmbeddedStatus>();
    for (std::string_view key : path) found = json::members_of(found, key);
    return found;
}
}  // namespace

// The order matters to the status samples below, which take the first, second and last lane.
std::vector<DbSchedulerTickStatus> json_samples(json::Tag<DbSchedulerTickStatus>) {
    std::vector<DbSchedulerTickStatus> out;
    for (DbSyncTickStatus status : tick_statuses) {
        out.push_back({true, "2026-01-01T00:01:00Z", "2026-01-01T00:00:00Z", status, "done"});
    }
    // A lane that has not run yet: its optional fields are all written as null. It has to stay
    // last, because the bare status picks it with back().
    out.push_back({false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return out;
}

std::vector<DbEmbeddedStatus> json_samples(json::Tag<DbEmbeddedStatus>) {
    const auto lanes = json_samples(json::Tag<DbSchedulerTickStatus>{});
    // The counts {2, 1} are rejected 2 and failedTerminal 1. The read lane is the Idle sample and
    // the write lane the Applied one.
    DbEmbeddedStatus full{"/data/db", true, "the server did not start", {true, true, {2, 1}, lanes.front(), lanes[1]}};
    // The empty braces leave the counts at their default of 0; in the JSON they are numbers, not
    // null.
    DbEmbeddedStatus bare{std::nullopt, false, std::nullopt, {false, false, {}, lanes.back(), lanes.back()}};
    return {std::move(full), std::move(bare)};
}

json::NamedDefinition describe_json(json::Tag<DbSchedulerTickStatus>, json::TypeCollection& types) {
    using Text = std::optional<std::string>;
    // The names come from tick_status_name, which the writer uses too, so the declared values and
    // the written ones cannot drift apart.
    json::TypeDesc status = json::named<DbSyncTickStatusType>(
        types, "DbSyncTickStatus",
        [](json::TypeCollection&) {
            std::vector<std::string_view> names;
            for (auto s : tick_statuses) names.push_back(tick_status_name(s));
            return json::enumeration_of(names);
        },
        [](const json::TypeCollection&, const json::NamedType&) {
            std::vector<Json> found;
            for (const auto& lane : json_samples(json::Tag<DbSchedulerTickStatus>{})) {
                // Null is not one of the enumeration's values, so the lane without a status is
                // left out: seven sample lanes give six examples.
                if (Json status = write_json(lane).at("lastStatus"); !status.is_null())
                    found.push_back(std::move(status));
            }
            return found;
        });
    // The named type itself excludes null; nullable is added around it here because the writer
    // sends null for a lane without a status.
    return json::record_of({json::field_of<bool>("running", types),
                            json::field_of<Text>("nextRunAt", types),
                            json::field_of<Text>("lastRunAt", types),
                            {"lastStatus", json::TypeDesc::nullable(status)},
                            json::field_of<Text>("lastMessage", types)});
}

json::NamedDefinition describe_json(json::Tag<DbEmbeddedStatus>, json::TypeCollection& types) {
    using Text = std::optional<std::string>;
    std::vector<json::NamedDefinition::Field> fields;
    fields.push_back(json::field_of<Text>("storagePath", types));
    fields.push_back(json::field_of<bool>("workerRunning", types));
    fields.push_back(json::field_of<Text>("startupError", types));
    // The sync object and its counts are described in nested callbacks, each working on the
    // collection handed to it. Their examples come from the written status, so the paths given to
    // status_members must match the writer's keys.
    json::TypeDesc sync = json::named<DbEmbeddedSyncStatusType>(
        types, "DbEmbeddedSyncStatus",
        [](json::TypeCollection& c) {
            json::TypeDesc blocked = json::named<DbSyncBlockedMutationsType>(
                c, "DbSyncBlockedMutationsStatus",
                [](json::TypeCollection& b) {
                    return json::record_of({json::field_of<std::int64_t>("rejected", b),
                                            json::field_of<std::int64_t>("failedTerminal", b)});
                },
                [](const json::TypeCollection&, const json::NamedType&) {
                    return status_members({"sync", "blockedMutations"});
                });
            return json::record_of({json::field_of<bool>("authConfigured", c),
                                    json::field_of<bool>("schedulerRunning", c),
                                    {"blockedMutations", std::move(blocked)},
                                    json::field_of<DbSchedulerTickStatus>("read", c),
                                    json::field_of<DbSchedulerTickStatus>("write", c)});
        },
        [](const json::TypeCollection&, const json::NamedType&) { return status_members({"sync"}); });
    fields.push_back({"sync", std::move(sync)});
    return json::record_of(std::move(fields));
}

// Null is a valid answer and gives an empty optional, which differs from counts of 0. A partly
// filled object is refused rather than completed with zeros.
Result<std::optional<DbSyncBlockedMutationsStatus>> read_blocked_mutations(const Json& value) {
    if (value.is_null()) return std::optional<DbSyncBlockedMutationsStatus>();
    const auto count = [&](const char* key) -> Result<std::int64_t> {
        // The order of the tests matters: the key is looked up in an object only, and its value is
        // read once it is known to exist. A count sent as text, such as "2", fails.
        if (!value.is_object() || !value.contains(key) || !value[key].is_number_integer()) {
            return fail("blocked mutation status is missing the count {}", key);
        }
        return value[key].get<std::int64_t>();
    };
    DbSyncBlockedMutationsStatus counts;
    // The first failure returns at once, so an answer that lacks both counts is reported for
    // "rejected".
    counts.rejected = BC_TRY(count("rejected"));
    counts.failed_terminal = BC_TRY(count("failedTerminal"));
    return std::optional<DbSyncBlockedMutationsStatus>(counts);
}

}  // namespace bc::plugins::db::sync
