#pragma once

// The identity of an outbox mutation's payload, the set of payloads the
// server refused for good, and the mark of a local row as delivered. Runs on
// the database worker's thread, on its executor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plugins/sync/db.hpp"
#include "plugins/sync/tables.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

struct MutationSignature {
    std::string table_key;
    std::string op;
    std::string pk_hash;
    // Absent only when the mutation has no "values" member (deletes).
    std::optional<std::string> values_hash;

    friend bool operator==(const MutationSignature&, const MutationSignature&) = default;
};

struct MutationSignatureHash {
    std::size_t operator()(const MutationSignature& signature) const;
};

using BlockedPayloadSet = std::unordered_set<MutationSignature, MutationSignatureHash>;

// The signature of a mutation object ("table", "op", "pk", optional
// "values"). Failures: "sync mutation must be an object", "sync mutation is
// missing pk" (checked first), the string_field errors of table and op.
Result<MutationSignature> mutation_signature(const Json& mutation);

// The payloads of `user_id`'s mutations that are rejected or failed for good.
// Failures: "blocked outbox mutation row must be object", "blocked outbox
// mutation has invalid values_hash", the string_field errors, or the query's.
Result<BlockedPayloadSet> load_blocked_payload_signatures(DbExecutor& executor, std::string_view user_id);

// Marks one of the user's local rows of `table` delivered: sent_to_server
// when the row has not changed since `sent_at`, and new cleared when
// `clear_new` (whatever its changes). Rows of other users are left alone.
Result<void> mark_rows_sent(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                            std::string_view row_id, bool clear_new, std::string_view sent_at);

// A statement holding its own text, to be sent later with others.
struct PendingStatement {
    std::string sql;
    Params params;
};

// Which of a row's sent marks run: sent_to_server (while the row has not
// changed since the send), then new cleared.
struct RowSentMarks {
    bool sent = true;
    bool clear_new = false;
};

// The statements of mark_rows_sent, or the chosen marks of one row.
Result<std::vector<PendingStatement>> rows_sent_statements(const SyncTable& table, std::string_view user_id,
                                                           std::string_view row_id, RowSentMarks marks,
                                                           std::string_view sent_at);

// The marks of one row among many, with the send time of its batch.
struct RowToMark {
    std::string row_id;
    std::string sent_at;
    RowSentMarks marks;
};

// The marks of many distinct rows (ids in canonical form) in at most two
// statements: every sent_to_server mark, then every new cleared. Run in
// that order they end as each row's rows_sent_statements would, since a
// mark touches only its own row.
Result<std::vector<PendingStatement>> many_rows_sent_statements(const SyncTable& table, std::string_view user_id,
                                                                std::span<const RowToMark> rows);

// The owner condition of a row of `table` aliased `alias`, the user id being
// parameter `user_param` (a registry-fixed fragment of SQL).
std::string owner_condition(const SyncTable& table, std::string_view alias, int user_param);

// This client's own outbox mutation that an incoming shape row echoes.
struct EchoMutation {
    std::string client_mutation_id;
    std::string op;
    std::string created_at;
    // The send time of the mutation's batch; absent when never sent.
    std::optional<std::string> sent_at;
    // No unfinished mutation of the same row was created after it.
    bool is_latest = false;
    friend bool operator==(const EchoMutation&, const EchoMutation&) = default;
};

inline constexpr std::string_view stale_echo_settled_text = "stale sync echo settled after full shape refetch";

// The mutation a row echoes. With `client_mutation_id`, the exact match;
// when that id is none of this device's mutations at all (another client
// wrote the row's latest state), the row is matched as if it named none: by
// its pk hash, when exactly one accepted mutation of the row waits.
Result<std::optional<EchoMutation>> find_echo_mutation(DbExecutor& executor, std::string_view user_id,
                                                       std::string_view table_key, const Json& pk,
                                                       const std::optional<std::string>& client_mutation_id,
                                                       const std::optional<std::string>& op);
// The unsettled mutation of that id for the row (never an echoed or
// rejected one; a terminally failed one matches, since the server may have
// applied it before its reply was refused).
Result<std::optional<EchoMutation>> find_exact_echo_mutation(DbExecutor& executor, std::string_view user_id,
                                                             std::string_view table_key, const Json& pk,
                                                             std::string_view client_mutation_id,
                                                             const std::optional<std::string>& op);
// The unsettled mutations of the table among `client_mutation_ids`, as
// find_exact_echo_mutation would match them, with each one's pk hash: the
// exact look-ups of a whole response in one query. They hold for a row until
// that row is applied, since applying a row touches only its own mutations.
struct ExactEchoCandidate {
    std::string pk_hash;
    EchoMutation echo;
    // The mutation's stored values_hash and batch (none when null).
    std::optional<std::string> values_hash;
    std::optional<std::string> client_batch_id;
};
Result<std::map<std::string, ExactEchoCandidate>> find_exact_echo_candidates(
    DbExecutor& executor, std::string_view user_id, std::string_view table_key,
    const std::set<std::string>& client_mutation_ids);
// find_exact_echo_candidates in halves, for a caller that sends it with
// other reads: its statement (none for no ids) and what its rows mean.
std::optional<std::pair<std::string, Params>> exact_echo_candidates_statement(
    std::string_view user_id, std::string_view table_key, const std::set<std::string>& client_mutation_ids);
Result<std::map<std::string, ExactEchoCandidate>> exact_echo_candidates_of(const Rows& rows);
// An echo look-up's row (client_mutation_id, op, created_at, sent_at, is_latest).
Result<EchoMutation> echo_mutation_from_row(const Json& row);
// For a latest echo: marks the local row delivered as of its batch's send
// time, the `sent_at` read with the echo (none: never sent, nothing to mark).
Result<void> mark_row_sent_for_echo(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                    std::string_view row_id, const EchoMutation& echo);
// The mutation, and every older accepted one of its row, become echoed; so
// does each of their batches whose mutations all are.
Result<void> mark_mutation_echoed_and_maybe_batch(DbExecutor& executor, std::string_view user_id,
                                                  std::string_view client_mutation_id);
// mark_mutation_echoed_and_maybe_batch for many echoes of one table's rows,
// one per row, in one statement, the mutations' pk hashes and creation
// times known from their look-up.
struct EchoToMark {
    std::string client_mutation_id;
    std::string pk_hash;
    std::string created_at;
};
Result<void> mark_mutations_echoed_and_maybe_batches(DbExecutor& executor, std::string_view user_id,
                                                     std::string_view table_key, const std::vector<EchoToMark>& echoes);
// Each of the user's batches among `batches` whose mutations are all echoed
// becomes echoed, in one statement; a batch already echoed keeps its time.
Result<void> mark_batches_echoed(DbExecutor& executor, std::string_view user_id, const std::set<std::string>& batches);
Result<void> maybe_mark_batch_echoed(DbExecutor& executor, std::string_view user_id, std::string_view client_batch_id);
// mark_batches_echoed's statement (none for no batches).
std::optional<std::pair<std::string, Params>> batches_echoed_statement(std::string_view user_id,
                                                                       const std::set<std::string>& batches);
// The echo of a message that a later message of the same response
// overrides: settles the row's change flags through the update trigger.
Result<void> reconcile_intermediate_echo(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                         std::string_view row_id, const EchoMutation& echo);
// Whether the row's newest mutation is an unfinished insert or update.
Result<bool> has_latest_unfinished_upsert(DbExecutor& executor, std::string_view user_id, std::string_view table_key,
                                          const Json& pk);

// Closes the rejected and terminally failed mutations (for usage events
// also the unfinished upserts) of rows just restored, in chunks of 500 ids,
// each chunk one statement with the hashes as one array parameter.
Result<void> reconcile_mutations_for_restore(DbExecutor& executor, std::string_view user_id, std::string_view table_key,
                                             const std::vector<std::string>& row_ids);
inline constexpr std::size_t restore_reconcile_chunk = 500;
// A live row changed after our delete was sent becomes new again (run with
// electric.bypass_triggers on).
Result<void> mark_restored_after_delete(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                                        std::string_view row_id, std::string_view sent_at);
// The send time of the row's newest mutation when that is a sent, unsettled
// delete.
Result<std::optional<std::string>> latest_local_delete_sent_at(DbExecutor& executor, std::string_view user_id,
                                                               std::string_view table_key, const Json& pk);

// At the end of an up-to-date recovery refetch: the table's accepted
// mutations still waiting 60 s or more for their echo become echoed with
// stale_echo_settled_text, and their local rows unsent (an insert whose row
// is not in `delivered` also new again), so the outbox sends the local state
// once more. Returns how many were settled.
Result<std::uint64_t> settle_stale_accepted_echoes(DbExecutor& executor, std::string_view user_id,
                                                   const SyncTable& table, const std::set<std::string>& delivered);

}  // namespace bc::plugins::db::sync

namespace bc::plugins::db::sync {

// The bounds of one write request: mutations, and the estimate of their
// compact JSON (a single larger mutation still goes alone).
inline constexpr std::int64_t max_write_batch_limit = 1000;
inline constexpr std::size_t max_write_payload_bytes = 4'194'304;
inline constexpr std::size_t write_envelope_reserve = 128;
inline constexpr std::size_t min_dirty_page_size = 100;

// A mutation's canonical text and the hash of its "values" (none without
// them), made once when the scan measures it and reused for the stored
// request, its hash and the mutation row.
struct MutationText {
    std::string text;
    std::optional<std::string> values_hash;
    // The hash of its "pk" (none without one): the mutation row's pk_hash.
    std::optional<std::string> pk_hash;
};

// The state of one outbox scan.
struct DirtySelection {
    std::vector<Json> mutations;
    // One per mutation, in the same order.
    std::vector<MutationText> texts;
    // Ids of context and profile rows whose upsert travels in this request.
    std::set<std::string> context_ids;
    std::set<std::string> cef_profile_ids;
    std::size_t payload_bytes = 0;
    // A mutation did not fit under the size bound: the scan is over.
    bool full = false;
};

// The write mutations of the user's next batch, deletes first (children
// before parents), then inserts and updates (parents before children), each
// table in (updated_at, id) order. `limit` below 1 gives none without a query;
// above 1000 it is 1000.
Result<std::vector<Json>> find_dirty_mutations(DbExecutor& executor, std::string_view user_id, std::int64_t limit);
// find_dirty_mutations with the texts of its mutations.
Result<DirtySelection> find_dirty_selection(DbExecutor& executor, std::string_view user_id, std::int64_t limit);

// One table's dirty rows of one pass ("delete" or "non_delete") added to
// `selection`, in keyset pages. Failures: "unsafe SQL identifier {}",
// "unsupported dirty operation filter {}", the row and cursor errors.
Result<void> find_dirty_batch_for_table(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                        std::string_view operation_filter, const BlockedPayloadSet& blocked,
                                        DirtySelection& selection, std::size_t limit);

// The query of a pass's first page of `page_size` dirty rows when nothing is
// chosen yet; $1 is the user id.
Result<std::string> first_dirty_page_sql(const SyncTable& table, bool deletes, std::size_t page_size);

// The SELECT expression of a declared column (ids and enums as text).
Result<std::string> column_expr(const SyncTable& table, std::string_view column);

// The columns a dirty row is read with: the insert columns, then the change
// flags.
Result<std::string> dirty_row_select_list(const SyncTable& table);

// The ids of a dependency set, checked and canonical, to bind as a uuid[]
// parameter: "invalid sync dependency UUID {}".
Result<Json> dependency_id_array(const std::set<std::string>& ids);

// The object in a result row's "row_json" member (given as an object or as
// JSON text): "dirty row is missing row_json", "invalid row_json value",
// "failed to parse row_json".
Result<Json> parse_row_json(const Json& row);

// The write mutation of a dirty row, or nothing when an update touches none
// of the columns a client may change.
Result<std::optional<Json>> build_write_mutation(const SyncTable& table, const Json& row);
// The same, the values moved out of `row`.
Result<std::optional<Json>> build_write_mutation(const SyncTable& table, Json&& row);

// The canonical text of a mutation, and its values' hash.
MutationText mutation_text(const Json& mutation);

// The listed columns that the row has, in list order (null values kept).
Json value_object_for_columns(const Json& row, const std::vector<std::string_view>& columns);

// A stored batch handed to the write tick.
struct PreparedSyncWrite {
    std::string client_batch_id;
    // {"client_batch_id", "mutations"}, as stored.
    Json request;
    friend bool operator==(const PreparedSyncWrite&, const PreparedSyncWrite&) = default;
};
using PreparedSyncWriteResult = std::optional<PreparedSyncWrite>;

// Stores a new batch of `mutations` ("pending", its mutations
// "pending_send") in one transaction; nothing is kept when it fails.
Result<PreparedSyncWrite> create_outbox_batch(connection::EmbeddedDbConnection& connection, std::string_view user_id,
                                              const std::vector<Json>& mutations);
// create_outbox_batch for a scan's selection, whose texts are reused.
Result<PreparedSyncWrite> store_outbox_batch(connection::EmbeddedDbConnection& connection, std::string_view user_id,
                                             DirtySelection&& selection);

// The batch "sending" (its first send time kept) and its unsent mutations too.
Result<void> mark_batch_sending(connection::EmbeddedDbConnection& connection, std::string_view client_batch_id);

// Called at named steps of the outbox's own work so that a test can stop the
// process there; the worker passes its test hook, null in production.
using SyncStepHook = void (*)(std::string_view point);
inline constexpr std::string_view step_after_batch_stored = "after write batch stored";
inline constexpr std::string_view step_after_batch_sending = "after write batch marked sending";
inline constexpr std::string_view step_inside_reply_apply = "inside write reply apply";
inline constexpr std::string_view step_after_reply_commit = "after write reply commit";
// The write tick's own transport points: the POST is out and its reply not
// yet read; the reply is read and not yet handed to the worker.
inline constexpr std::string_view step_after_write_post = "after write POST";
inline constexpr std::string_view step_after_write_reply = "after write reply received";

// The batch to send now: a due stored batch again as stored, else nothing
// while one is in flight or waits for its retry time, else a new batch of the
// dirty rows (nothing when there are none). `hook` sees
// step_after_batch_stored for a new batch and step_after_batch_sending for
// every batch handed out.
Result<PreparedSyncWriteResult> prepare_sync_write_batch(connection::EmbeddedDbConnection& connection,
                                                         std::string_view user_id, std::int64_t limit,
                                                         SyncStepHook hook = nullptr);

}  // namespace bc::plugins::db::sync

namespace bc::plugins::db::sync {

struct ApplyWriteResponseInput {
    std::string user_id;
    std::string client_batch_id;
    Json response;
};

struct MarkWriteFailureInput {
    std::string client_batch_id;
    std::string error;
    // Read by the retryable mark only.
    std::optional<std::uint64_t> retry_delay_ms;
};

inline constexpr std::uint64_t default_write_retry_delay_ms = 30000;
inline constexpr std::string_view stuck_sending_text = "Recovered stuck sending batch";
inline constexpr std::string_view default_rejection_text = "Sync write rejected";

// A reply checked against its stored request: the entries in results order.
struct ValidatedWriteResponse {
    std::string batch_status;
    std::vector<Json> applied;
    std::vector<Json> rejected;
};

// Checks every member of a write reply against the stored request; the
// first fault's text, nothing written.
Result<ValidatedWriteResponse> validate_write_response(const Json& request, const Json& response);

// Confirms the user, loads the batch, validates the reply and applies it in
// one transaction. Returns (applied, rejected). `hook` sees
// step_inside_reply_apply before COMMIT and step_after_reply_commit after it.
Result<std::pair<std::uint64_t, std::uint64_t>> apply_sync_write_response(connection::EmbeddedDbConnection& connection,
                                                                          const ApplyWriteResponseInput& input,
                                                                          SyncStepHook hook = nullptr);

// The transaction body of a validated reply; `request` is the batch's stored
// request.
Result<void> apply_write_response(DbExecutor& executor, std::string_view user_id, std::string_view client_batch_id,
                                  std::string_view batch_status, const Json& request, const Json& response,
                                  const std::vector<Json>& applied, std::string_view sent_at,
                                  const std::vector<Json>& rejected);

// A failed send: the batch due again after the delay, or ended for good.
Result<void> mark_write_retryable(connection::EmbeddedDbConnection& connection, const MarkWriteFailureInput& input);
Result<void> mark_write_terminal(connection::EmbeddedDbConnection& connection, const MarkWriteFailureInput& input);

// Removes settled outbox rows older than 72 hours (a refused payload stays
// while the local row still carries it), then makes batches sending for 2
// minutes or more due again.
Result<void> clean_up_outbox(connection::EmbeddedDbConnection& connection, std::string_view user_id);
Result<void> recover_stuck_sending(connection::EmbeddedDbConnection& connection, std::string_view user_id);

// Both of the above in one transaction, with what a preparation asks next:
// the oldest batch due to be sent, and whether a batch is sending or waits
// for its retry. One round trip for the statements while no refused payload
// needs a look.
struct TidiedOutbox {
    std::optional<Json> due;
    bool in_flight = false;
};
Result<TidiedOutbox> tidy_outbox(connection::EmbeddedDbConnection& connection, std::string_view user_id);

// mark_rows_sent for the row of an accepted mutation, but only while the row
// still holds the values the mutation sent: an edit stamped before the send
// (a clock stepped back) must not be settled by the older payload. Otherwise
// only `new` is cleared, for an insert.
Result<void> mark_rows_sent_for_mutation(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                                         std::string_view row_id, bool clear_new, std::string_view sent_at,
                                         std::string_view client_mutation_id);

// While one is open on a thread, the column names that the mutations of a
// stored batch sent are read once per batch (a stored request never changes)
// instead of once for every row an echo settles. Open one for the length of
// one transaction; scopes nest.
class SentColumnsScope {
public:
    SentColumnsScope();
    ~SentColumnsScope();
    SentColumnsScope(const SentColumnsScope&) = delete;
    SentColumnsScope& operator=(const SentColumnsScope&) = delete;

    // The innermost scope open on this thread, if any.
    static SentColumnsScope* current();

    // The names of the "values" that the mutation of the user's batch sent
    // (none when it sent none, or is not in the batch's request).
    Result<std::vector<std::string>> columns(DbExecutor& executor, const std::string& user, const std::string& batch,
                                             const std::string& mutation_id);

private:
    SentColumnsScope* m_outer;
    // At most sent_columns_batches batches, the oldest read dropped first.
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<std::string>>> m_batches;
    std::vector<std::pair<std::string, std::string>> m_order;
};

inline constexpr std::size_t sent_columns_batches = 16;

// The column names that mutations sent, as SentColumnsScope::columns gives
// them, read for many mutations at once; equal lists are kept once.
struct SentColumnNames {
    std::map<std::string, std::size_t> of;
    std::vector<std::vector<std::string>> lists;

    // The names the mutation sent, or nothing when it was not read.
    const std::vector<std::string>* find(const std::string& mutation_id) const;
};

// The names of the "values" that each mutation of `batch_of` sent in its
// batch of the user's, by mutation id, in one statement: each batch's request
// is read once instead of once a batch in the middle of an apply's writes.
// Every mutation of `batch_of` is in the answer (with none when its batch's
// request does not carry it).
Result<SentColumnNames> sent_columns_of(DbExecutor& executor, const std::string& user,
                                        const std::map<std::string, std::string>& batch_of);

// What mark_rows_sent_for_mutation reads, read beforehand for many rows: the
// stored values_hash and batch of each mutation, by id, the current columns
// of the rows in `read` (as current_rows reads them; a row of `read` missing
// from `current` is not the user's) and the names each mutation sent.
struct SentMarkReadAhead {
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> stored;
    std::set<std::string> read;
    std::map<std::string, Json> current;
    SentColumnNames sent;
};

// The marks mark_rows_sent_for_mutation would run, decided from what was
// read ahead; nothing when that lacks the mutation or, where it is needed,
// the row.
Result<std::optional<RowSentMarks>> rows_sent_marks_read_ahead(DbExecutor& executor, std::string_view user_id,
                                                               std::string_view row_id, bool clear_new,
                                                               std::string_view client_mutation_id,
                                                               const SentMarkReadAhead& ahead);

// The local rows of `table` among `ids` (canonical) as the outbox scan reads
// them, by id; only the user's.
Result<std::map<std::string, Json>> current_rows(DbExecutor& executor, const SyncTable& table, const std::string& user,
                                                 const std::set<std::string>& ids);

// Whether the local row's current values of `values`' columns still hash to
// `values_hash` (the payload that was sent has not been overwritten since).
Result<bool> row_still_carries_payload(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                                       std::string_view row_id, const Json& values, std::string_view values_hash);

}  // namespace bc::plugins::db::sync
