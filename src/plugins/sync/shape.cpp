/*
 * Turns the stored position of a user's sync shapes into the next read requests, and writes the
 * position back after a response or a failure. A shape's state lies in two places that must move
 * together: the state row (position, status and the membership's JSON head) and the row table with
 * the membership's rows. Changes to a membership follow one path: load it, keep the loaded form,
 * alter a copy, let store_membership write the difference, then put the JSON it answers into the
 * state row. Preparation first asks whether all shapes are live, then builds a request per table,
 * which may itself reset a shape or start a recovery. The status column steers this, above all
 * "snapshot", which marks a refetch that must be continued and not started again.
 */
#include "plugins/sync/shape.hpp"

#include "plugins/sync/json.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::sync {

namespace {

constexpr std::string_view shape_log_target = "brindlecourt_lib::plugins::db::sync::shape";

// A missing member, a JSON null and a value that is not a string all come out as no value. For
// handle and offset this means "no position", so the shape is read from the start and decoding
// does not fail.
std::optional<std::string> shape_text_member(const Json& row, std::string_view name) {
    auto it = row.find(name);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// No value becomes JSON null, not an empty string, so that a cleared column stays distinct from
// one holding empty text.
Json shape_optional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// In the Electric protocol offset "-1" asks for the shape from its beginning. No handle or cursor
// goes with it, since both belong to a position already reached.
ShapeRequest shape_fresh_request(const SyncTable& table) {
    return ShapeRequest{.table_key = std::string(table.key),
                        .endpoint = std::string(table.shape_endpoint),
                        .offset = "-1"};
}

// Needs a state with both handle and offset; the callers check this first, as an offset has
// meaning only within the log that its handle names.
ShapeRequest shape_continuing_request(const SyncTable& table, const StoredShapeState& state, bool live) {
    return ShapeRequest{.table_key = std::string(table.key),
                        .endpoint = std::string(table.shape_endpoint),
                        .handle = state.handle,
                        .offset = state.offset,
                        .cursor = state.cursor,
                        .live = live};
}

}  // namespace

std::string_view shape_apply_status_name(ShapeApplyStatus status) {
    return status == ShapeApplyStatus::Live ? "Live" : "CatchingUp";
}

// Answers a pointer into the argument and copies nothing, so the caller must keep the value alive
// while using the object.
Result<const Json*> row_object(const Json& value) {
    if (!value.is_object()) return fail("sync shape state row must be object");
    return &value;
}

namespace {

// Each statement takes the user as $1 and the shape key as $2, so the parameter lists built below
// share their first two entries.
constexpr std::string_view membership_every_row_sql =
    "SELECT row_id, entry FROM sync_shape_membership_row WHERE user_id = $1::uuid AND shape_key = $2";
// The ids are joined rather than tested with = ANY: once the statement runs
// on its generic plan, = ANY of a parameter becomes a filter that compares
// every stored row with every id (10,000 ids over 5,000 rows: a second).
constexpr std::string_view membership_scoped_rows_sql =
    "SELECT row_id, entry FROM sync_shape_membership_row WHERE user_id = $1::uuid AND shape_key = $2 AND pending "
    "UNION ALL SELECT member.row_id, member.entry FROM unnest($3::text[]) AS wanted(row_id) "
    "JOIN sync_shape_membership_row member ON member.user_id = $1::uuid AND member.shape_key = $2 "
    "AND member.row_id = wanted.row_id WHERE NOT member.pending";
constexpr std::string_view membership_delete_every_row_sql =
    "DELETE FROM sync_shape_membership_row WHERE user_id = $1::uuid AND shape_key = $2";
constexpr std::string_view membership_delete_rows_sql =
    "DELETE FROM sync_shape_membership_row WHERE user_id = $1::uuid AND shape_key = $2 AND row_id = ANY($3::text[])";
// $3: {row id: {"entry": stored value, "pending": holds work}}.
constexpr std::string_view membership_upsert_rows_sql =
    "INSERT INTO sync_shape_membership_row (user_id, shape_key, row_id, entry, pending) "
    "SELECT $1::uuid, $2, changed.key, changed.value -> 'entry', (changed.value ->> 'pending')::boolean "
    "FROM jsonb_each($3::jsonb) AS changed "
    "WHERE EXISTS (SELECT 1 FROM sync_shape_state WHERE user_id = $1::uuid AND shape_key = $2) "
    "ON CONFLICT (user_id, shape_key, row_id) DO UPDATE SET entry = EXCLUDED.entry, pending = EXCLUDED.pending";

// A membership written before the row table (or left by its migration in
// a form it did not move) keeps its rows in the state row's JSON.
bool membership_rows_in_head(const Json& head) {
    return head.is_string() || (head.is_object() && head.contains("rows"));
}

}  // namespace

// Merges stored rows into a membership that may already hold some. A stored row overwrites the one
// in memory with the same id, so call this before changing the membership: a later call would undo
// unsaved changes to the rows it reads.
Result<void> load_membership_rows(DbExecutor& executor, std::string_view user_id, std::string_view shape_key,
                                  const MembershipScope& scope, ShapeMembership& membership) {
    Rows rows;
    if (scope.every_row) {
        rows = BC_TRY(query_rows(executor, membership_every_row_sql, {std::string(user_id), std::string(shape_key)}));
    } else {
        // With no ids the join yields nothing and just the pending rows come back. An id whose row
        // is pending is brought by the first half of the union and excluded from the second, so it
        // comes once.
        Json ids = Json::array();
        for (const auto& id : scope.ids) ids.push_back(id);
        rows = BC_TRY(query_rows(executor, membership_scoped_rows_sql,
                                 {std::string(user_id), std::string(shape_key), std::move(ids)}));
    }
    for (const auto& row : rows) {
        const Json& object = *BC_TRY(row_object(row));
        std::string id = BC_TRY(string_field(object, "row_id"));
        auto entry = object.find("entry");
        if (entry == object.end()) return fail("failed to decode shape membership");
        membership.rows.insert_or_assign(std::move(id), BC_TRY(ShapeMembershipRow::from_json(*entry)));
    }
    return {};
}

// When the head itself carries the rows, the row table is not read and the scope has no effect.
// The flag that records this must travel on to store_membership, which decides by it between a
// replacement and a difference.
Result<LoadedMembership> load_membership(DbExecutor& executor, std::string_view user_id, std::string_view shape_key,
                                         const Json* head, const MembershipScope& scope) {
    const Json empty = Json::object();
    // A reference to the fallback object, which is why that object is a named local that lives as
    // long as the function.
    const Json& stored = head != nullptr ? *head : empty;
    LoadedMembership loaded;
    loaded.membership = BC_TRY(ShapeMembership::from_json(stored));
    loaded.rows_in_head = membership_rows_in_head(stored);
    if (!loaded.rows_in_head) BC_TRY(load_membership_rows(executor, user_id, shape_key, scope, loaded.membership));
    return loaded;
}

// Writes the difference between two memberships. For example, with a, b and c loaded, and a
// unchanged, b altered, c gone and d new, it upserts b and d and deletes c. After a scoped load,
// stored rows outside the scope are in neither membership and stay untouched. The state row itself
// is not written here: the caller must store the answered JSON, or an old head that still has its
// rows would go on hiding the row table from later loads.
Result<Json> store_membership(DbExecutor& executor, std::string_view user_id, std::string_view shape_key,
                              const ShapeMembership& membership, const LoadedMembership* loaded) {
    const bool replace = loaded == nullptr || loaded->rows_in_head;
    Json changed = Json::object();
    // Appending straight to the object's storage skips the key check for each row. This needs
    // unique ids, which holds because they are the keys of the membership's rows.
    auto& changed_members = changed.get_ref<Json::object_t&>();
    Json removed = Json::array();
    // The pending flag is derived from the row on each write, because the scoped load selects by
    // that column without looking into the entry.
    auto stored = [](const ShapeMembershipRow& row) {
        return Json{{"entry", row.to_json()}, {"pending", row.holds_work()}};
    };
    for (const auto& [id, row] : membership.rows) {
        if (!replace) {
            auto before = loaded->membership.rows.find(id);
            if (before != loaded->membership.rows.end() && before->second == row) continue;
        }
        changed_members.emplace_back(id, stored(row));
    }
    if (!replace) {
        for (const auto& [id, row] : loaded->membership.rows) {
            if (!membership.rows.contains(id)) removed.push_back(id);
        }
    }
    const std::string user(user_id), key(shape_key);
    std::vector<connection::Statement> writes;
    // The deletions come before the upsert. In a replacement the other order would erase the rows
    // just written.
    if (replace) writes.push_back({membership_delete_every_row_sql, {user, key}});
    if (!removed.empty()) writes.push_back({membership_delete_rows_sql, {user, key, std::move(removed)}});
    if (!changed_members.empty()) writes.push_back({membership_upsert_rows_sql, {user, key, std::move(changed)}});
    if (!writes.empty()) {
        for (auto& outcome : executor.query_rows_together(writes)) {
            if (!outcome) return std::unexpected(std::move(outcome).error().context("failed to execute sync SQL"));
        }
    }
    return membership.head_json();
}

// Mutations in another status, or with no accepted_at, do not count. The limit is inclusive: a
// write accepted at 12:00:00 counts from 12:01:00 on.
Result<bool> has_stale_accepted_echo(DbExecutor& executor, std::string_view user_id, std::string_view table_key) {
    return query_bool(executor,
                      "SELECT EXISTS (SELECT 1 FROM sync_outbox_mutation WHERE user_id = $1::uuid AND table_key = $2 "
                      "AND status = 'accepted_waiting_echo' AND accepted_at IS NOT NULL "
                      "AND accepted_at <= now() - interval '60 seconds') AS exists",
                      {std::string(user_id), std::string(table_key)});
}

// The stored version and endpoint must match the table's current ones too. A shape whose
// definition has changed is therefore not live, even though its row still says so until
// request_for_table resets it.
Result<bool> is_shape_live(DbExecutor& executor, std::string_view user_id, const SyncTable& table) {
    return query_bool(executor,
                      "SELECT EXISTS (SELECT 1 FROM sync_shape_state WHERE user_id = $1::uuid AND shape_key = $2 "
                      "AND shape_version = $3 AND endpoint = $4 AND status = 'live' AND handle IS NOT NULL "
                      "AND \"offset\" IS NOT NULL) AS exists",
                      {std::string(user_id), std::string(table.key), std::string(table.shape_version),
                       std::string(table.shape_endpoint)});
}

Result<StoredShapeState> read_shape_state(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                          const MembershipScope& scope) {
    auto row = BC_TRY(query_one(executor,
                                "SELECT handle, \"offset\", cursor, status, last_error, membership "
                                "FROM sync_shape_state WHERE user_id = $1::uuid AND shape_key = $2",
                                {std::string(user_id), std::string(table.key)}));
    StoredShapeState state;
    // A first read leaves the state without handle, offset or rows, which request_for_table turns
    // into a request from the start.
    if (!row) {
        BC_TRY(exec(executor,
                    "INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status) "
                    "VALUES ($1::uuid, $2, $3, $4, 'idle')",
                    {std::string(user_id), std::string(table.key), std::string(table.shape_version),
                     std::string(table.shape_endpoint)}));
        state.status = "idle";
        return state;
    }
    const Json& object = *BC_TRY(row_object(*row));
    state.handle = shape_text_member(object, "handle");
    state.offset = shape_text_member(object, "offset");
    state.cursor = shape_text_member(object, "cursor");
    state.status = BC_TRY(string_field(object, "status"));
    auto last_error = object.find("last_error");
    state.last_error = nullable_string(last_error == object.end() ? nullptr : &*last_error);
    auto membership = object.find("membership");
    auto loaded = BC_TRY(
        load_membership(executor, user_id, table.key, membership == object.end() ? nullptr : &*membership, scope));
    state.membership = std::move(loaded.membership);
    state.membership_rows_in_head = loaded.rows_in_head;
    return state;
}

// The order of steps matters: first the reset for a changed version or endpoint, then the read of
// the state, which sees that reset, then the check for a stale echo, and last the choice between a
// fresh and a continuing request.
Result<ShapeRequest> request_for_table(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                       bool live_allowed) {
    const Params key_params = {std::string(user_id), std::string(table.key)};
    auto stored = BC_TRY(query_one(executor,
                                   "SELECT shape_version, endpoint, membership FROM sync_shape_state "
                                   "WHERE user_id = $1::uuid AND shape_key = $2",
                                   key_params));
    if (stored) {
        const Json& object = *BC_TRY(row_object(*stored));
        // A stored version or endpoint that reads as no value differs from any text, so it leads
        // to the reset as well.
        if (shape_text_member(object, "shape_version") != table.shape_version ||
            shape_text_member(object, "endpoint") != table.shape_endpoint) {
            auto membership = object.find("membership");
            // The empty scope means every row here, since the reset has to work on the whole
            // membership. The loaded form stays const and a copy is altered, as store_membership
            // finds the changes by comparing the two.
            const auto loaded = BC_TRY(
                load_membership(executor, user_id, table.key, membership == object.end() ? nullptr : &*membership, {}));
            ShapeMembership refetch = loaded.membership;
            refetch.reset_for_refetch();
            Json reset = BC_TRY(store_membership(executor, user_id, table.key, refetch, &loaded));
            BC_TRY(exec(executor,
                        "UPDATE sync_shape_state SET shape_version = $3, endpoint = $4, handle = NULL, "
                        "\"offset\" = NULL, cursor = NULL, membership = $5::jsonb, status = 'idle', "
                        "last_synced_at = NULL, last_error = NULL, updated_at = now() "
                        "WHERE user_id = $1::uuid AND shape_key = $2",
                        {std::string(user_id), std::string(table.key), std::string(table.shape_version),
                         std::string(table.shape_endpoint), std::move(reset)}));
        }
    }
    // The rows are needed only to start a recovery, read then.
    auto state = BC_TRY(read_shape_state(executor, user_id, table, MembershipScope{.every_row = false}));
    // Both parts are needed. After the reset above both are NULL, so such a shape starts afresh.
    const bool positioned = state.handle && state.offset;
    if (BC_TRY(has_stale_accepted_echo(executor, user_id, table.key))) {
        // A recovery is already under way. Beginning another would clear its position on each tick
        // for as long as the echo waits, and the refetch could not reach its end. With no position
        // stored yet, it asks from the start again.
        if (state.status == "snapshot") {
            return positioned ? shape_continuing_request(table, state, false) : shape_fresh_request(table);
        }
        // Any other status, a failed earlier recovery included: refetch the
        // whole shape, whose end settles the echo (it never stops the shape).
        auto rows = BC_TRY(query_rows(executor,
                                      "SELECT client_mutation_id, pk_json ->> 'id' AS id FROM sync_outbox_mutation "
                                      "WHERE user_id = $1::uuid AND table_key = $2 AND op = 'delete' "
                                      "AND status = 'accepted_waiting_echo' ORDER BY created_at",
                                      key_params));
        std::vector<RecoveryDelete> deletes;
        for (const auto& row : rows) {
            const Json& object = *BC_TRY(row_object(row));
            std::string id = BC_TRY(string_field(object, "id"));
            deletes.emplace_back(std::move(id), BC_TRY(string_field(object, "client_mutation_id")));
        }
        // The state above was read with the pending rows only, while the recovery needs all of
        // them. Rows kept in the head are already complete.
        if (!state.membership_rows_in_head)
            BC_TRY(load_membership_rows(executor, user_id, table.key, {}, state.membership));
        // This copy must be taken after the remaining rows are loaded and before the recovery
        // alters them. Taken earlier, the rows loaded since would look new; taken later, no change
        // would be found.
        const LoadedMembership loaded{state.membership, state.membership_rows_in_head};
        state.membership.begin_stale_recovery(std::move(deletes));
        Json membership = BC_TRY(store_membership(executor, user_id, table.key, state.membership, &loaded));
        BC_TRY(exec(executor,
                    "UPDATE sync_shape_state SET status = 'snapshot', handle = NULL, \"offset\" = NULL, "
                    "cursor = NULL, membership = $3::jsonb, last_synced_at = NULL, last_error = NULL, "
                    "updated_at = now() WHERE user_id = $1::uuid AND shape_key = $2",
                    {std::string(user_id), std::string(table.key), std::move(membership)}));
        return shape_fresh_request(table);
    }
    // A live request needs the caller's leave and the shape's own "live" status. A shape in
    // "catching_up" with a position continues from it without live.
    if (positioned) return shape_continuing_request(table, state, live_allowed && state.status == "live");
    return shape_fresh_request(table);
}

// One shape that is not live takes live away from all tables in this tick. Even when all are live,
// a table with a stale echo gets a request from the start within the single group, because
// request_for_table decides that by itself.
Result<std::vector<std::vector<PreparedShapeRead>>> prepare_read_groups(DbExecutor& executor,
                                                                        std::string_view user_id) {
    bool all_live = true;
    for (const auto& table : sync_tables()) {
        if (!BC_TRY(is_shape_live(executor, user_id, table))) all_live = false;
    }
    std::vector<std::vector<const SyncTable*>> levels;
    if (all_live) {
        levels.emplace_back();
        for (const auto& table : sync_tables()) levels.back().push_back(&table);
    } else {
        levels = BC_TRY(read_dependency_groups());
    }
    std::vector<std::vector<PreparedShapeRead>> groups;
    for (const auto& level : levels) {
        std::vector<PreparedShapeRead> group;
        for (const auto* table : level) {
            auto request = request_for_table(executor, user_id, *table, all_live);
            if (!request) {
                log::warn(shape_log_target, "[db-sync] shape read preparation failed: table={}, error={}", table->key,
                          request.error().to_string());
                continue;
            }
            group.push_back(std::move(*request));
        }
        // A level whose tables all failed to prepare leaves no empty group behind, so the groups
        // answered may be fewer than the levels.
        if (!group.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

// Other statuses, such as "error", leave position and membership as they are, so reading can
// resume from the same place. The error text is replaced in each case, and no value clears it.
Result<void> mark_shape_state(DbExecutor& executor, std::string_view user_id, std::string_view table_key,
                              std::string_view status, const std::optional<std::string>& last_error) {
    const bool reset = status == "snapshot" || status == "must_refetch";
    Json membership;
    if (reset) {
        auto row = BC_TRY(
            query_one(executor, "SELECT membership FROM sync_shape_state WHERE user_id = $1::uuid AND shape_key = $2",
                      {std::string(user_id), std::string(table_key)}));
        // Points into the row read above, which therefore has to outlive the load. With no state
        // row it stays null; the upsert's own check and the final UPDATE then write nothing.
        const Json* stored = nullptr;
        if (row) {
            const Json& object = *BC_TRY(row_object(*row));
            if (auto it = object.find("membership"); it != object.end()) stored = &*it;
        }
        const auto loaded = BC_TRY(load_membership(executor, user_id, table_key, stored, {}));
        ShapeMembership held = loaded.membership;
        if (status == "must_refetch") {
            // The refetch tracks what it delivers, so its end can drop what
            // the server no longer has.
            held.begin_full_refetch();
        } else {
            held.reset_for_refetch();
        }
        membership = BC_TRY(store_membership(executor, user_id, table_key, held, &loaded));
    }
    // The flag in $6 guards each column that a reset clears. Without a reset the membership passed
    // as $5 is JSON null, and the CASE keeps the stored one.
    return exec(executor,
                "UPDATE sync_shape_state SET status = $3, "
                "handle = CASE WHEN $6::boolean THEN NULL ELSE handle END, "
                "\"offset\" = CASE WHEN $6::boolean THEN NULL ELSE \"offset\" END, "
                "cursor = CASE WHEN $6::boolean THEN NULL ELSE cursor END, "
                "membership = CASE WHEN $6::boolean THEN $5::jsonb ELSE membership END, "
                "last_synced_at = CASE WHEN $6::boolean THEN NULL ELSE last_synced_at END, "
                "last_error = $4, updated_at = now() WHERE user_id = $1::uuid AND shape_key = $2",
                {std::string(user_id), std::string(table_key), std::string(status), shape_optional(last_error),
                 std::move(membership), reset});
}

// Handle, offset and cursor are taken from the headers as given. A missing handle or offset is
// stored as NULL, after which the next request starts from the beginning.
Result<void> save_shape_cursor(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                               const ElectricShapeHeaders& headers, bool up_to_date, const ShapeMembership& membership,
                               std::string_view previous_status, const LoadedMembership* loaded) {
    // Only the memberships are compared, not where they were stored: rows still in the state row's
    // JSON stay there until a response changes something. The flag goes into the UPDATE too, so
    // that the column is kept and not overwritten by the empty value.
    const bool unchanged = loaded != nullptr && loaded->membership == membership;
    Json written;
    if (!unchanged) written = BC_TRY(store_membership(executor, user_id, table.key, membership, loaded));
    // Keeping "snapshot" between the parts of a refetch lets request_for_table recognise a running
    // recovery; "catching_up" would make it begin again while the echo is stale. Thus "snapshot"
    // stays "snapshot" until up to date and then becomes "live", while "idle" or "live" with more
    // to read becomes "catching_up".
    std::string status = "catching_up";
    if (up_to_date)
        status = "live";
    else if (previous_status == "snapshot" || previous_status == "must_refetch")
        status = std::string(previous_status);
    auto rows = executor.query_rows(
        "UPDATE sync_shape_state SET shape_version = $3, endpoint = $4, handle = $5, \"offset\" = $6, cursor = $7, "
        "status = $8, membership = CASE WHEN $10::boolean THEN membership ELSE $9::jsonb END, "
        "last_synced_at = now(), last_error = NULL, updated_at = now() "
        "WHERE user_id = $1::uuid AND shape_key = $2",
        {std::string(user_id), std::string(table.key), std::string(table.shape_version),
         std::string(table.shape_endpoint), shape_optional(headers.handle), shape_optional(headers.offset),
         shape_optional(headers.cursor), status, std::move(written), unchanged});
    if (!rows) return std::unexpected(std::move(rows).error().context("failed to execute sync SQL"));
    return {};
}

}  // namespace bc::plugins::db::sync
