#pragma once

// The read side's position per user and shape (sync_shape_state): which
// shape version and endpoint it follows, where it stands in the server's log,
// its membership, status and last error; the shape requests of a read tick.
// Statuses: "idle", "snapshot", "catching_up", "live", "must_refetch",
// "error". Runs on the database worker's thread, on the connection or inside
// the apply's transaction; every SQL failure carries the sync SQL contexts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/sync/db.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/shape_membership.hpp"
#include "plugins/sync/tables.hpp"
#include "plugins/sync/transport.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

inline constexpr std::string_view stale_echo_unresolved_text =
    "stale sync echo remains unresolved after full shape refetch";

// The membership's rows are stored one per row (sync_shape_membership_row),
// beside the rest of it in the state row's JSON, so that a response reads
// and writes only the rows it touches. Which rows a load brings: every row,
// or the held ones (their work is offered again by every response) and those
// of `ids`.
struct MembershipScope {
    bool every_row = true;
    std::set<std::string> ids{};
};

// A membership as a load found it, to write back only what changed.
struct LoadedMembership {
    ShapeMembership membership;
    // Stored whole in the state row's JSON (as before the row table, or in a
    // form its migration left): the next write moves every row out.
    bool rows_in_head = false;
};

struct StoredShapeState {
    std::optional<std::string> handle;
    std::optional<std::string> offset;
    std::optional<std::string> cursor;
    std::string status;
    std::optional<std::string> last_error;
    // The rows of the load's scope only.
    ShapeMembership membership;
    bool membership_rows_in_head = false;
};

using PreparedShapeRead = ShapeRequest;

enum class ShapeApplyStatus { CatchingUp, Live };
std::string_view shape_apply_status_name(ShapeApplyStatus status);

// One shape response to apply, for the signed-in user.
struct ApplyShapeResponseInput {
    std::string user_id;
    std::string table_key;
    ShapeResponse response;
};

struct ShapeApplyResult {
    std::uint64_t applied = 0;
    std::uint64_t deleted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t own_echoes = 0;
    ShapeApplyStatus status = ShapeApplyStatus::CatchingUp;
    friend bool operator==(const ShapeApplyResult&, const ShapeApplyResult&) = default;
};

struct ShapeApplied {
    ShapeApplyResult result;
};
// The response told the client to read the shape again from the start.
struct RefetchRequested {
    std::string message;
};
// A full refetch made to settle a stale echo ended with the echo still waiting.
struct RecoveryFailed {
    std::string message;
};
using AppliedShapeResponse = std::variant<ShapeApplied, RefetchRequested, RecoveryFailed>;

// A status to record on a shape after a failed read.
struct MarkShapeStateInput {
    std::string user_id;
    std::string shape_key;
    std::string status;
    std::optional<std::string> last_error{};
};

Result<bool> is_shape_live(DbExecutor& executor, std::string_view user_id, const SyncTable& table);

// The stored state, creating an "idle" row when there is none.
Result<StoredShapeState> read_shape_state(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                          const MembershipScope& scope = {});

// The state row's membership JSON (none: an empty one) with the rows of the
// row table that `scope` asks for.
Result<LoadedMembership> load_membership(DbExecutor& executor, std::string_view user_id, std::string_view shape_key,
                                         const Json* head, const MembershipScope& scope);
// Adds the rows of the row table that `scope` asks for (those of an earlier
// load are read again, unchanged).
Result<void> load_membership_rows(DbExecutor& executor, std::string_view user_id, std::string_view shape_key,
                                  const MembershipScope& scope, ShapeMembership& membership);
// Writes the rows of `membership` that differ from `loaded` and removes the
// loaded ones it no longer has; without `loaded`, or when the rows were in
// the state row's JSON, replaces them all. Answers the JSON that the state
// row keeps (the membership without its rows). Rows of a state row that
// does not exist are not written.
Result<Json> store_membership(DbExecutor& executor, std::string_view user_id, std::string_view shape_key,
                              const ShapeMembership& membership, const LoadedMembership* loaded);

// The request for one table, after the state changes it implies (a version
// reset, the start of a stale-echo recovery).
Result<ShapeRequest> request_for_table(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                       bool live_allowed);

// The requests grouped by level: one group of all ten, live, when every
// shape is live; otherwise the dependency levels without live. A table whose
// preparation fails is left out of this tick (and logged) so that one
// table's trouble never stops the others; a failure of the liveness check
// fails the whole preparation.
Result<std::vector<std::vector<PreparedShapeRead>>> prepare_read_groups(DbExecutor& executor, std::string_view user_id);

// Records a status; "snapshot" and "must_refetch" also clear the position and
// reset the membership. A missing row is not created.
Result<void> mark_shape_state(DbExecutor& executor, std::string_view user_id, std::string_view table_key,
                              std::string_view status, const std::optional<std::string>& last_error);

// Stores the position after an applied response: "live" when up to date,
// else "snapshot" or "must_refetch" kept, else "catching_up". With `loaded`
// (the membership the response was applied over) only what changed is
// written, and nothing when nothing did; without it the membership replaces
// the stored one.
Result<void> save_shape_cursor(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                               const ElectricShapeHeaders& headers, bool up_to_date, const ShapeMembership& membership,
                               std::string_view previous_status, const LoadedMembership* loaded = nullptr);

// Whether one of the user's accepted writes to the table has waited 60 s or
// more for its echo.
Result<bool> has_stale_accepted_echo(DbExecutor& executor, std::string_view user_id, std::string_view table_key);

// The value when it is an object, else "sync shape state row must be object".
Result<const Json*> row_object(const Json& value);

// Row apply, inside the apply's transaction (electric.syncing on). Outcome
// words: "applied", "deleted", "skipped", "deferred", "restore_prepared";
// the checks answer "ready", "deferred" or "skipped". Every error abandons
// the whole response.
inline constexpr std::string_view outcome_applied = "applied";
inline constexpr std::string_view outcome_deleted = "deleted";
inline constexpr std::string_view outcome_skipped = "skipped";
inline constexpr std::string_view outcome_deferred = "deferred";
inline constexpr std::string_view outcome_restore_prepared = "restore_prepared";
inline constexpr std::string_view outcome_ready = "ready";

// Steps of one response inside the apply's transaction, after the user
// check and the live batch: must-refetch first (recorded, nothing applied),
// the cursor headers, electric.syncing, then the last message per row with
// its echo, the membership's held work, the end of a stale-echo recovery,
// and the new position. electric.own_echo is "false" again at the end.
Result<AppliedShapeResponse> apply_shape_response(DbExecutor& executor, std::string_view user_id,
                                                  const SyncTable& table, const ShapeResponse& response);

// One server row (insert or update message). A row that leaves out some of
// the table's columns (a partial update) is checked against the local row's
// values for what it leaves out, and writes only what it carries. With
// `echo_marks`, the echo of an applied row is added there for the caller to
// mark once the response's rows are applied, instead of marked at once.
// What apply_upsert reads of a row, read for many rows of one response at
// once: the local state and the newest outbox mutation of each row, by id,
// the parent contexts, by id, and what marking the rows sent reads. They hold
// for a row until that row is applied, since applying a row touches only its
// own rows.
struct UpsertReadAhead {
    std::map<std::string, std::optional<Json>> local;
    std::map<std::string, std::optional<Json>> latest;
    std::map<std::string, std::optional<Json>> contexts;
    SentMarkReadAhead marks;
};

// The writes of own echoes held back, so that a run of them reaches the
// server in one round trip with the rows' sent marks set-based. Every other
// statement sent through it first sends what it holds: statements run in the
// order the rows were applied, only fewer trips carry them. Held rows' marks
// run before the held writes, which is the same since a mark touches only
// its own row; the first row keeps its marks in its own form, as they run
// under the electric.own_echo left by what came before. After a failure of
// what it held, everything sent through it fails with that failure.
class OwnEchoWrites final : public DbExecutor {
public:
    // At most this many rows are held; one more sends them. Small enough
    // that a response of a thousand rows already overlaps our work with the
    // server's.
    static constexpr std::size_t max_held_rows = 250;

    OwnEchoWrites(DbExecutor& inner, const SyncTable& table, std::string user_id);
    OwnEchoWrites(const OwnEchoWrites&) = delete;
    OwnEchoWrites& operator=(const OwnEchoWrites&) = delete;

    // Holds one row's marks and write (the row once among the held, its id
    // in canonical form); they run with electric.own_echo "true".
    Result<void> hold(RowToMark marks, std::pair<std::string, Params> write);
    // Sends what is held, once what it sent before is answered; does not
    // wait for the server to run it, so that the next rows are made
    // meanwhile.
    Result<void> send();
    // Waits for what was sent; its first failure.
    Result<void> answer();
    // send, then answer.
    Result<void> finish();
    // The first failure of what was held.
    const std::optional<Failure>& failure() const { return m_failure; }

protected:
    Result<Rows> do_query_rows(std::string_view sql, const Params& params) override;
    Result<void> do_execute_batch(std::string_view sql) override;
    std::vector<Result<Rows>> do_query_rows_together(std::span<const Statement> statements) override;
    Result<void> do_query_cells(std::string_view sql, const Params& params,
                                const connection::CellReader& read) override;

private:
    struct HeldRow {
        RowToMark marks;
        std::string write_sql;
        Params write_params;
    };
    Result<void> failed(Failure failure);

    DbExecutor& m_inner;
    const SyncTable& m_table;
    std::string m_user_id;
    std::vector<HeldRow> m_rows;
    // The error texts of the statements sent and not yet answered.
    std::vector<std::string_view> m_sent_contexts;
    std::optional<Failure> m_failure;
};

// With `ahead`, a row it holds is not read again, and its sent marks go with
// its write. With `held` (which must be `executor`), the marks and write of
// a row whose marks were read ahead are held there.
Result<std::string> apply_upsert(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                 const Json& row, const std::optional<EchoMutation>& echo,
                                 std::vector<EchoToMark>* echo_marks = nullptr, const UpsertReadAhead* ahead = nullptr,
                                 OwnEchoWrites* held = nullptr);
Result<std::string> apply_delete(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                 std::string_view row_id, const std::optional<EchoMutation>& echo);
// (deleted, skipped) for the stale accepted deletes a full refetch did not
// deliver again.
Result<std::pair<std::uint64_t, std::uint64_t>> reconcile_absent_snapshot_deletes(
    DbExecutor& executor, std::string_view user_id, const SyncTable& table, ShapeMembership& membership,
    const std::vector<RecoveryDelete>& pairs);
// Inserts the row, or updates the local row with the members the row
// carries (deleted always false).
Result<void> upsert_row(DbExecutor& executor, const SyncTable& table, const Json& row);
Result<std::optional<Json>> local_state(DbExecutor& executor, const SyncTable& table, std::string_view row_id);
Result<std::optional<Json>> context_state(DbExecutor& executor, std::string_view context_id);
Json value_for_column(const SyncTable& table, const Json& row, std::string_view column);
Result<std::string> placeholder_for_column(int n, const SyncTable& table, std::string_view column);

Result<std::string> validate_canvas_group_ref(DbExecutor& executor, const Json& row);
Result<std::string> validate_split_members(DbExecutor& executor, const Json& row);
Result<void> validate_canvas_group_color(const Json& row);
Result<void> validate_canvas_group_context_immutable(DbExecutor& executor, const Json& row);
Result<std::string> validate_usage_history(DbExecutor& executor, const SyncTable& table, const Json& row);
Result<bool> is_row_newer_than_sent_at(DbExecutor& executor, const Json& row, std::string_view sent_at);

}  // namespace bc::plugins::db::sync
