#pragma once

// Live-change capture: a write transaction runs as a live batch, the pool
// triggers log its visible row changes into meta.pool_change_log (only while
// the transaction carries the batch id), and before the commit the batch's
// log rows are read back, turned into pool events and deleted. After the
// commit the events go to the front end.
//
// One request:
//   BEGIN; begin_with_source; the writes; collect; COMMIT; emit_live_events.
// A rollback anywhere before COMMIT discards the log rows and nothing is sent.
//
// Threads: everything but the emits runs on the database thread, inside the
// request's transaction; emit_live_events runs there after the commit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/live/live_value.hpp"
#include "plugins/db/types/live/pool_events.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::db::live {

// Where a batch's writes came from; copied into every change entry as
// "__source__".
enum class LiveSource {
    Local,       // "local": named mutations and canvas clipboard pastes
    ServerEcho,  // "server-echo": one applied shape response of the server sync
};

std::string_view source_text(LiveSource source);

inline constexpr std::string_view batch_id_setting = "brindlecourt.pool_change_batch_id";

// One parsed row of meta.pool_change_log.
struct PoolLogRow {
    std::string table_name;
    std::string pool_name;
    bool snapshot = false;
    std::string op;  // "INSERT", "UPDATE" or "DELETE"
    std::string row_id;
    std::optional<std::string> context_id;
    std::optional<Json> row_json;  // an object; none for a DELETE
};

// A row that the batch changed in a non-snapshot pool; `deleted` when its
// last log entry in the batch is a DELETE.
struct DirtyIdentity {
    std::string table_name;
    std::string row_id;
    std::optional<std::string> context_id;
    bool deleted = false;

    friend bool operator==(const DirtyIdentity&, const DirtyIdentity&) = default;
};

// What one batch produced.
struct MutationLiveEvents {
    // One per snapshot pool that changed, by pool name.
    std::vector<types::live::DbPoolSnapshotPayload> snapshots;
    // One per distinct (table, row id, context id), in that order (no
    // context first).
    std::vector<DirtyIdentity> touched;
    // Absent when no non-snapshot pool changed.
    std::optional<types::live::DbPoolChangesPayload> changes;
};

// One capture in progress, from BEGIN to collect.
class MutationLiveBatch {
public:
    // Draws a new batch id (a random version 4 UUID, lower-case) and sets it
    // as the transaction-local batch id. Called right after BEGIN, before the
    // first write. Fails with the executor's error under "failed to begin
    // embedded DB live batch".
    static Result<MutationLiveBatch> begin_with_source(connection::DbExecutor& tx, LiveSource source);
    // The same batch id drawn before BEGIN, for a caller that sends
    // local_setting() with its BEGIN (one round trip less).
    static MutationLiveBatch prepare(LiveSource source);
    std::pair<std::string_view, std::string_view> local_setting() const { return {batch_id_setting, m_batch_id}; }

    // After the last write and before COMMIT: takes (reads in log order and
    // deletes, in one statement) the batch's log rows ("failed to read
    // embedded DB pool change log"), parses them (parse_log_row's errors) and
    // builds the events. Any failure must roll the transaction back.
    Result<MutationLiveEvents> collect(connection::DbExecutor& tx) &&;
    // collect() in two halves, for a caller that sends the statement with
    // others: the statement, then its rows (or its failure) made into events.
    connection::Statement collect_statement() const;
    Result<MutationLiveEvents> collected(Result<connection::Rows> rows) &&;

    const std::string& batch_id() const { return m_batch_id; }
    LiveSource source() const { return m_source; }

private:
    MutationLiveBatch(std::string batch_id, LiveSource source) : m_batch_id(std::move(batch_id)), m_source(source) {}

    std::string m_batch_id;
    LiveSource m_source;
};

// One log row as the executor returns it. Fails with
// "embedded DB pool change log row must be an object",
// "embedded DB pool change log has invalid context_id",
// "embedded DB pool change row_json must be an object" (also under
// "failed to parse embedded DB pool change row_json" for bad JSON text),
// "embedded DB pool change log is missing {key}",
// "embedded DB pool change log has unsupported op {op}",
// "embedded DB pool change log {op} is missing row_json",
// "embedded DB pool change log is missing snapshot".
Result<PoolLogRow> parse_log_row(const Json& row);

// The events of a batch's rows in log order. Never fails.
MutationLiveEvents build_events(std::vector<PoolLogRow> rows, LiveSource source);

// Sends the snapshot events (in order), then the changes event; a failed
// delivery is logged and reported once with "db-projection-invalidated-event".
// Never fails and never retries; the touched identities are dropped.
void emit_live_events(const platform::shell::AppHandle& app, MutationLiveEvents events);

}  // namespace bc::plugins::db::live
