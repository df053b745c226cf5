/*
 * Keeps the outbox of local writes in step with what the server has taken in. Echoes are matched
 * to outbox mutations by client mutation id, or failing that by row, and the matched mutations are
 * moved to 'echoed'. The batches they came from follow once nothing in them is unsettled, so
 * mutations must be updated before their batches are checked. Alongside this, the sent_to_server
 * and "new" flags of the local rows are set or cleared, guarded by send times so that later edits
 * stay unsent. No transaction is opened or committed here: the functions that write in several
 * steps leave that to the caller.
 */
#include "plugins/sync/outbox.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "plugins/sync/json.hpp"

namespace bc::plugins::db::sync {

// Folds the four parts of a signature into one seed, where order matters: swapping two parts gives
// another result. It has to read the same fields that equality compares, or equal signatures could
// land in different buckets and a blocked payload would be missed.
std::size_t MutationSignatureHash::operator()(const MutationSignature& signature) const {
    std::size_t seed = std::hash<std::string>{}(signature.table_key);
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(signature.op));
    mix(std::hash<std::string>{}(signature.pk_hash));
    // An absent values_hash mixes in a fixed number and then 0, a present one mixes in its own
    // hash and then 1. The flag on the next line keeps the two cases apart even if a string should
    // happen to hash to the fixed number.
    mix(signature.values_hash ? std::hash<std::string>{}(*signature.values_hash) : 0x51ed270b27ULL);
    mix(signature.values_hash.has_value());
    return seed;
}

// Reduces a mutation to table, op and hashes of its pk and values, the same four parts that
// load_blocked_payload_signatures reads back from the table, so a payload can be looked up in that
// set. Both sides depend on the same canonical hashing: change it and signatures already stored no
// longer match.
Result<MutationSignature> mutation_signature(const Json& mutation) {
    if (!mutation.is_object()) return fail("sync mutation must be an object");
    auto pk = mutation.find("pk");
    // Checks presence alone: a pk member holding null passes and is hashed as it is.
    if (pk == mutation.end()) return fail("sync mutation is missing pk");
    MutationSignature signature;
    signature.table_key = BC_TRY(string_field(mutation, "table"));
    signature.op = BC_TRY(string_field(mutation, "op"));
    signature.pk_hash = canonical_json_hash(*pk);
    // A mutation without values keeps values_hash empty, while "values": null is present and gets
    // a hash, so the two give different signatures.
    if (auto values = mutation.find("values"); values != mutation.end())
        signature.values_hash = canonical_json_hash(*values);
    return signature;
}

// Collects the signatures of the user's mutations that ended as 'rejected' or 'failed_terminal'.
// Rows repeating the same four parts collapse into one entry, and a single malformed row fails the
// whole load instead of leaving a gap in the set.
Result<BlockedPayloadSet> load_blocked_payload_signatures(DbExecutor& executor, std::string_view user_id) {
    auto rows = BC_TRY(query_rows(executor,
                                  "SELECT table_key, op, pk_hash, values_hash FROM sync_outbox_mutation "
                                  "WHERE user_id = $1::uuid AND status IN ('rejected', 'failed_terminal')",
                                  {std::string(user_id)}));
    BlockedPayloadSet blocked;
    for (const auto& row : rows) {
        if (!row.is_object()) return fail("blocked outbox mutation row must be object");
        MutationSignature signature;
        auto values = row.find("values_hash");
        // SQL NULL is a legal value here and stays an empty optional, matching a mutation without
        // values. A missing column or another type is an error, since reading it as "no values"
        // would block the wrong payload.
        if (values == row.end() || !(values->is_null() || values->is_string()))
            return fail("blocked outbox mutation has invalid values_hash");
        if (values->is_string()) signature.values_hash = values->get<std::string>();
        signature.table_key = BC_TRY(string_field(row, "table_key"));
        signature.op = BC_TRY(string_field(row, "op"));
        signature.pk_hash = BC_TRY(string_field(row, "pk_hash"));
        blocked.insert(std::move(signature));
    }
    return blocked;
}

// Builds the SQL condition that ties a row to its user. Tables scoped by context are checked
// through the owner of their context, others by their own user_id. With alias "target" and
// user_param 2 the plain form is "target.user_id = $2::uuid", so the caller must pass the user id
// as the second parameter. The alias goes into the text unquoted and has to be a fixed name, not
// input.
std::string owner_condition(const SyncTable& table, std::string_view alias, int user_param) {
    if (!table.context_scoped) return fmt::format("{}.user_id = ${}::uuid", alias, user_param);
    return fmt::format(
        "EXISTS (SELECT 1 FROM context WHERE context.id = {}.context_id AND context.user_id = ${}::uuid)", alias,
        user_param);
}

// Returns the statements without running them, so that a caller can send them together with
// others. The result holds zero, one or two statements depending on the marks.
Result<std::vector<PendingStatement>> rows_sent_statements(const SyncTable& table, std::string_view user_id,
                                                           std::string_view row_id, RowSentMarks marks,
                                                           std::string_view sent_at) {
    // The table name cannot be a bound parameter, so it goes through sql_identifier before being
    // formatted into the text; a failure there ends the call before a statement is built.
    const auto local = BC_TRY(sql_identifier(table.local_table));
    const std::string owner = owner_condition(table, "target", 2);
    std::vector<PendingStatement> statements;
    // The updated_at bound protects edits made after sending. With sent_at 10:00:05, a row last
    // changed at 10:00:03 is marked as sent, while one changed at 10:00:07 matches nothing and
    // stays unsent. A row changed exactly at the send time counts as sent.
    if (marks.sent) {
        statements.push_back({fmt::format("UPDATE {} AS target SET sent_to_server = true WHERE target.id = $1::uuid "
                                          "AND {} AND target.updated_at <= $3::timestamptz",
                                          local, owner),
                              {std::string(row_id), std::string(user_id), std::string(sent_at)}});
    }
    // No time bound here: once the insert has gone out, a later local edit does not make the row
    // new again. That is also why this statement has two parameters where the one above has three.
    if (marks.clear_new) {
        statements.push_back(
            {fmt::format("UPDATE {} AS target SET \"new\" = false WHERE target.id = $1::uuid AND {}", local, owner),
             {std::string(row_id), std::string(user_id)}});
    }
    return statements;
}

// The same two marks as rows_sent_statements, but for many rows in at most two statements, however
// long the list is. Rows with neither mark add nothing, and an empty list gives an empty result.
Result<std::vector<PendingStatement>> many_rows_sent_statements(const SyncTable& table, std::string_view user_id,
                                                                std::span<const RowToMark> rows) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    const std::string owner = owner_condition(table, "target", 2);
    Json sent_ids = Json::array(), sent_at = Json::array(), cleared_ids = Json::array();
    for (const auto& row : rows) {
        // The two arrays must grow together, because unnest pairs them by position: the third id
        // is compared with the third time. Pushing to one without the other would leave ids with a
        // NULL time, which the updated_at comparison never accepts.
        if (row.marks.sent) {
            sent_ids.push_back(row.row_id);
            sent_at.push_back(row.sent_at);
        }
        if (row.marks.clear_new) cleared_ids.push_back(row.row_id);
    }
    std::vector<PendingStatement> statements;
    // The ids again as a list, so that the rows are found by their key (a
    // join with the array alone scans the table).
    if (!sent_ids.empty()) {
        statements.push_back({fmt::format("UPDATE {} AS target SET sent_to_server = true FROM unnest($1::uuid[], "
                                          "$3::timestamptz[]) AS mark(id, sent_at) WHERE target.id = mark.id AND "
                                          "target.id = ANY($1::uuid[]) AND {} AND target.updated_at <= mark.sent_at",
                                          local, owner),
                              {std::move(sent_ids), std::string(user_id), std::move(sent_at)}});
    }
    if (!cleared_ids.empty()) {
        statements.push_back(
            {fmt::format("UPDATE {} AS target SET \"new\" = false WHERE target.id = ANY($1::uuid[]) AND {}", local,
                         owner),
             {std::move(cleared_ids), std::string(user_id)}});
    }
    return statements;
}

// Runs the statements of rows_sent_statements in order and stops at the first that fails, which
// leaves undoing an earlier one to the surrounding transaction. A row edited after sent_at is not
// an error: its update simply matches nothing.
Result<void> mark_rows_sent(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                            std::string_view row_id, bool clear_new, std::string_view sent_at) {
    for (const auto& statement : BC_TRY(
             rows_sent_statements(table, user_id, row_id, RowSentMarks{.sent = true, .clear_new = clear_new}, sent_at)))
        BC_TRY(exec(executor, statement.sql, statement.params));
    return {};
}

}  // namespace bc::plugins::db::sync

namespace bc::plugins::db::sync {

namespace {

constexpr std::string_view outbox_unfinished_statuses =
    "('pending_send', 'sending', 'accepted_waiting_echo', 'failed_retryable')";
// A batch ended for good after the server had applied it (a 2xx reply that
// failed validation) is still settled by its exact echo, so that its rows
// do not stay dirty for ever.
constexpr std::string_view outbox_exact_echo_statuses =
    "('pending_send', 'sending', 'accepted_waiting_echo', 'failed_retryable', 'failed_terminal')";

// The columns of an echo look-up: whether the mutation is the row's latest
// comes with it, so a look-up is one round trip.
// The newer-write check reads status through `|| ''` so that the partial
// index of unsettled rows cannot serve it: analysed while few rows were
// unsettled, that index looks empty to the planner after a burst of accepted
// writes, and a check per echo then walked every unsettled row of the user
// (10,000 echoes: 82 s instead of 0.1). The row index finds the row's few
// mutations whatever the statistics say.
const std::string& outbox_echo_columns() {
    // The aliases mutation and batch are fixed by this text, so a query using these columns must
    // name its tables that way. The comparison with newer writes is strict: two mutations of a row
    // with the same created_at do not displace each other and can both come back as latest.
    static const std::string columns = fmt::format(
        "mutation.client_mutation_id, mutation.op, mutation.created_at::text AS created_at, "
        "batch.sent_at::text AS sent_at, NOT EXISTS (SELECT 1 FROM sync_outbox_mutation newer "
        "WHERE newer.user_id = mutation.user_id AND newer.table_key = mutation.table_key "
        "AND newer.pk_hash = mutation.pk_hash AND newer.status || '' IN {} "
        "AND newer.created_at > mutation.created_at) AS is_latest",
        outbox_unfinished_statuses);
    return columns;
}

// An empty optional becomes JSON null, which the look-ups test with IS NULL to skip their filter
// on op.
Json outbox_optional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Treats a missing member, a null and a non-string alike, as no value. Use string_field instead
// where absence has to be an error.
std::optional<std::string> outbox_text_member(const Json& row, std::string_view name) {
    auto it = row.find(name);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The string client_batch_id values of returned rows, once each.
std::set<std::string> outbox_batch_ids(const Rows& rows) {
    std::set<std::string> batches;
    for (const auto& row : rows) {
        // Rows without a batch id are passed over, so a mutation that was never put in a batch
        // does not hinder settling the others.
        if (auto batch = row.is_object() ? outbox_text_member(row, "client_batch_id") : std::nullopt)
            batches.insert(std::move(*batch));
    }
    return batches;
}

}  // namespace

// Reads a row selected with outbox_echo_columns. The id, creation time and op are required, while
// sent_at may be missing because the batch comes from a LEFT JOIN.
Result<EchoMutation> echo_mutation_from_row(const Json& row) {
    if (!row.is_object()) return fail("outbox echo row must be object");
    EchoMutation echo;
    echo.client_mutation_id = BC_TRY(string_field(row, "client_mutation_id"));
    echo.created_at = BC_TRY(string_field(row, "created_at"));
    auto latest = row.find("is_latest");
    // Anything but a true boolean counts as not latest. That is the cautious side: the row's flags
    // are then left alone, and a newer local write cannot be passed off as sent.
    echo.is_latest = latest != row.end() && latest->is_boolean() && latest->get<bool>();
    echo.op = BC_TRY(string_field(row, "op"));
    echo.sent_at = outbox_text_member(row, "sent_at");
    return echo;
}

// Finds the mutation that an echo names by id, provided that user, table, pk and, when given, op
// agree as well. A mutation already 'echoed' or 'rejected' is not found, which find_echo_mutation
// tells apart from an unknown id by a second query.
Result<std::optional<EchoMutation>> find_exact_echo_mutation(DbExecutor& executor, std::string_view user_id,
                                                             std::string_view table_key, const Json& pk,
                                                             std::string_view client_mutation_id,
                                                             const std::optional<std::string>& op) {
    auto row = BC_TRY(
        query_one(executor,
                  fmt::format("SELECT {} FROM sync_outbox_mutation mutation "
                              "LEFT JOIN sync_outbox_batch batch ON batch.client_batch_id = mutation.client_batch_id "
                              "WHERE mutation.user_id = $1::uuid AND mutation.table_key = $2 AND mutation.pk_hash = $3 "
                              "AND mutation.client_mutation_id = $4 AND mutation.status IN {} "
                              "AND ($5::text IS NULL OR mutation.op = $5) LIMIT 1",
                              outbox_echo_columns(), outbox_exact_echo_statuses),
                  {std::string(user_id), std::string(table_key), canonical_json_hash(pk),
                   std::string(client_mutation_id), outbox_optional(op)}));
    if (!row) return std::optional<EchoMutation>();
    return std::optional<EchoMutation>(BC_TRY(echo_mutation_from_row(*row)));
}

// Builds one query for many echoes of a table, or nothing for an empty set. Unlike
// find_exact_echo_mutation it compares neither pk nor op; it returns pk_hash, values_hash and op,
// so those checks are left to whoever uses the candidates.
std::optional<std::pair<std::string, Params>> exact_echo_candidates_statement(
    std::string_view user_id, std::string_view table_key, const std::set<std::string>& client_mutation_ids) {
    if (client_mutation_ids.empty()) return std::nullopt;
    Json ids = Json::array();
    for (const auto& id : client_mutation_ids) ids.push_back(id);
    // Each id looked up by its key, whatever plan the session has cached.
    // On the generic plan = ANY of a parameter filtered every kept mutation
    // of the table against every id; a plain join of the ids did the same
    // once the partial index of unsettled rows looked empty to the planner
    // (10,000 echoes: 7.3 s instead of 0.1-0.4), and its custom plan read every
    // mutation the user keeps. The LIMIT (the key is unique) keeps the
    // look-up per id, and the key is all it is given: with the user and
    // table inside, statistics taken while the table was small made the row
    // index look as cheap, and each id then walked the user's rows of the
    // table (1,000 echoes: 330-550 ms instead of 8-13).
    static const std::string sql = fmt::format(
        "SELECT mutation.pk_hash, mutation.values_hash, mutation.client_batch_id, {} "
        "FROM unnest($3::text[]) AS wanted(client_mutation_id) CROSS JOIN LATERAL (SELECT m.client_mutation_id, "
        "m.client_batch_id, m.user_id, m.table_key, m.op, m.pk_hash, m.values_hash, m.created_at, m.status "
        "FROM sync_outbox_mutation m WHERE m.client_mutation_id = wanted.client_mutation_id LIMIT 1) AS mutation "
        "LEFT JOIN sync_outbox_batch batch ON batch.client_batch_id = mutation.client_batch_id "
        "WHERE mutation.user_id = $1::uuid AND mutation.table_key = $2 AND mutation.status IN {}",
        outbox_echo_columns(), outbox_exact_echo_statuses);
    return std::pair(sql, Params{std::string(user_id), std::string(table_key), std::move(ids)});
}

// Turns the rows into a map keyed by client mutation id. Ids that found no mutation are simply
// absent from it, while one malformed row fails the whole result.
Result<std::map<std::string, ExactEchoCandidate>> exact_echo_candidates_of(const Rows& rows) {
    std::map<std::string, ExactEchoCandidate> out;
    for (const auto& row : rows) {
        auto echo = BC_TRY(echo_mutation_from_row(row));
        std::string pk_hash = BC_TRY(string_field(row, "pk_hash"));
        // Copied before the next statement moves echo into the candidate, where the id is still
        // needed as well.
        std::string id = echo.client_mutation_id;
        out.insert_or_assign(std::move(id), ExactEchoCandidate{std::move(pk_hash), std::move(echo),
                                                               outbox_text_member(row, "values_hash"),
                                                               outbox_text_member(row, "client_batch_id")});
    }
    return out;
}

// Builds, runs and parses in one call; an empty set of ids returns an empty map without a query.
// The two halves are separate functions so that a caller can also run the statement by its own
// means.
Result<std::map<std::string, ExactEchoCandidate>> find_exact_echo_candidates(
    DbExecutor& executor, std::string_view user_id, std::string_view table_key,
    const std::set<std::string>& client_mutation_ids) {
    auto statement = exact_echo_candidates_statement(user_id, table_key, client_mutation_ids);
    if (!statement) return std::map<std::string, ExactEchoCandidate>();
    return exact_echo_candidates_of(BC_TRY(query_rows(executor, statement->first, statement->second)));
}

// Tries the exact id first and falls back to the row itself. The fallback takes an accepted
// mutation waiting for its echo, and only if it is the sole one for that pk.
Result<std::optional<EchoMutation>> find_echo_mutation(DbExecutor& executor, std::string_view user_id,
                                                       std::string_view table_key, const Json& pk,
                                                       const std::optional<std::string>& client_mutation_id,
                                                       const std::optional<std::string>& op) {
    if (client_mutation_id) {
        auto exact = BC_TRY(find_exact_echo_mutation(executor, user_id, table_key, pk, *client_mutation_id, op));
        if (exact) return exact;
        // An id this device never wrote (or no longer keeps) is another
        // client's: the row is later than our accepted write, which it then
        // settles as a row without an id would. An id of ours that is settled
        // or refused echoes nothing.
        const bool ours = BC_TRY(query_bool(
            executor, "SELECT EXISTS (SELECT 1 FROM sync_outbox_mutation WHERE client_mutation_id = $1) AS exists",
            {*client_mutation_id}));
        if (ours) return std::optional<EchoMutation>();
    }
    const std::string pk_hash = canonical_json_hash(pk);
    // LIMIT 2 is enough to tell one candidate from several. With one waiting mutation the echo is
    // taken to be its own; with two there is no telling which was meant, so neither is returned.
    // Lowering the limit to 1 would hide that case and settle the older one by guesswork.
    auto rows = BC_TRY(query_rows(
        executor,
        fmt::format("SELECT {} FROM sync_outbox_mutation mutation "
                    "LEFT JOIN sync_outbox_batch batch ON batch.client_batch_id = mutation.client_batch_id "
                    "WHERE mutation.user_id = $1::uuid AND mutation.table_key = $2 AND mutation.pk_hash = $3 "
                    "AND mutation.status = 'accepted_waiting_echo' AND ($4::text IS NULL OR mutation.op = $4) "
                    "ORDER BY mutation.created_at ASC LIMIT 2",
                    outbox_echo_columns()),
        {std::string(user_id), std::string(table_key), pk_hash, outbox_optional(op)}));
    if (rows.size() != 1) return std::optional<EchoMutation>();
    return std::optional<EchoMutation>(BC_TRY(echo_mutation_from_row(rows[0])));
}

// Marks the row as sent on behalf of an echoed mutation. Nothing happens if a newer unsettled
// write exists, as the row then still has something to send, or if the send time is unknown, as
// later edits could not be told apart. The "new" flag is cleared just for an insert.
Result<void> mark_row_sent_for_echo(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                    std::string_view row_id, const EchoMutation& echo) {
    // The echo's send time was read with it in this transaction.
    if (!echo.is_latest || !echo.sent_at) return {};
    return mark_rows_sent_for_mutation(executor, table, user_id, row_id, echo.op == "insert", *echo.sent_at,
                                       echo.client_mutation_id);
}

// Builds the update that closes those of the given batches in which all the user's mutations are
// 'echoed'. If a batch holds one echoed and one rejected mutation, it stays as it is until the
// second is settled too. A batch already 'echoed' is not in the status list, so its echoed_at
// keeps the first time.
std::optional<std::pair<std::string, Params>> batches_echoed_statement(std::string_view user_id,
                                                                       const std::set<std::string>& batches) {
    if (batches.empty()) return std::nullopt;
    Json ids = Json::array();
    for (const auto& batch : batches) ids.push_back(batch);
    // Only the asked batches are checked, each by the batch index, which
    // stops at its first unsettled mutation. Read through `|| ''`, status
    // keeps the partial index of unsettled rows out of it: analysed while
    // few rows waited, that index looks empty to the planner, and a check by
    // it walked every unsettled row of the user once per batch (11-61 ms a
    // batch with 100,000 waiting).
    static const std::string sql =
        "UPDATE sync_outbox_batch AS batch SET status = 'echoed', echoed_at = now(), last_error = NULL "
        "FROM (SELECT asked.client_batch_id FROM unnest($2::text[]) AS asked(client_batch_id) WHERE NOT EXISTS "
        "(SELECT 1 FROM sync_outbox_mutation mutation WHERE mutation.client_batch_id = asked.client_batch_id "
        "AND mutation.user_id = $1::uuid AND mutation.status || '' <> 'echoed')) AS settled "
        "WHERE batch.client_batch_id = settled.client_batch_id AND batch.user_id = $1::uuid AND batch.status IN "
        "('pending', 'sending', 'failed_retryable', 'failed_terminal', 'acked', 'acked_with_rejections')";
    return std::pair(sql, Params{std::string(user_id), std::move(ids)});
}

// Call this after the mutations themselves were updated, on the same executor: the statement reads
// their stored status. Batches with work left are skipped without an error.
Result<void> mark_batches_echoed(DbExecutor& executor, std::string_view user_id, const std::set<std::string>& batches) {
    auto statement = batches_echoed_statement(user_id, batches);
    if (!statement) return {};
    return exec(executor, statement->first, statement->second);
}

Result<void> maybe_mark_batch_echoed(DbExecutor& executor, std::string_view user_id, std::string_view client_batch_id) {
    return mark_batches_echoed(executor, user_id, {std::string(client_batch_id)});
}

// Settles one mutation whatever its status, together with accepted writes to the same row that are
// no younger. With accepted writes from 10:00, 10:01 and 10:02, an echo of the 10:01 one settles
// the first two and leaves the third waiting. Older writes in another status, such as 'sending',
// are not touched.
Result<void> mark_mutation_echoed_and_maybe_batch(DbExecutor& executor, std::string_view user_id,
                                                  std::string_view client_mutation_id) {
    // The row's key and creation time are read first because the update needs them to find the
    // older writes. It also lets an unknown id fail here, before anything is changed.
    auto row = BC_TRY(query_one(executor,
                                "SELECT table_key, pk_hash, created_at::text AS created_at FROM sync_outbox_mutation "
                                "WHERE user_id = $1::uuid AND client_mutation_id = $2",
                                {std::string(user_id), std::string(client_mutation_id)}));
    if (!row) return fail("sync outbox echo mutation not found");
    if (!row->is_object()) return fail("sync outbox echo mutation row must be object");
    std::string table_key = BC_TRY(string_field(*row, "table_key"));
    std::string pk_hash = BC_TRY(string_field(*row, "pk_hash"));
    std::string created_at = BC_TRY(string_field(*row, "created_at"));
    // COALESCE keeps the time of the first echo when a mutation is settled twice. The batch ids
    // come back from the update because the older writes it settles may belong to other batches
    // than the named mutation.
    auto rows = BC_TRY(query_rows(
        executor,
        "UPDATE sync_outbox_mutation SET status = 'echoed', echoed_at = COALESCE(echoed_at, now()), "
        "updated_at = now(), last_error = NULL WHERE user_id = $1::uuid AND (client_mutation_id = $2 OR "
        "(table_key = $3 AND pk_hash = $4 AND created_at <= $5::timestamptz AND status = 'accepted_waiting_echo')) "
        "RETURNING client_batch_id",
        {std::string(user_id), std::string(client_mutation_id), std::move(table_key), std::move(pk_hash),
         std::move(created_at)}));
    return mark_batches_echoed(executor, user_id, outbox_batch_ids(rows));
}

// Does for many echoes of one table what mark_mutation_echoed_and_maybe_batch does for one, in a
// single update. The pk_hash and created_at come from the caller here, so they must be the stored
// values of the mutation, as the echo look-ups return them.
Result<void> mark_mutations_echoed_and_maybe_batches(DbExecutor& executor, std::string_view user_id,
                                                     std::string_view table_key,
                                                     const std::vector<EchoToMark>& echoes) {
    if (echoes.empty()) return {};
    Json list = Json::array();
    for (const auto& echo : echoes) {
        list.push_back({{"client_mutation_id", echo.client_mutation_id},
                        {"pk_hash", echo.pk_hash},
                        {"created_at", echo.created_at}});
    }
    // Each echo's own mutation always matches, so one missing from what
    // comes back does not exist.
    auto rows = BC_TRY(query_rows(
        executor,
        "UPDATE sync_outbox_mutation AS mutation SET status = 'echoed', "
        "echoed_at = COALESCE(mutation.echoed_at, now()), updated_at = now(), last_error = NULL "
        "FROM jsonb_to_recordset($3::jsonb) AS echo(client_mutation_id text, pk_hash text, created_at timestamptz) "
        "WHERE mutation.user_id = $1::uuid AND mutation.table_key = $2 AND mutation.pk_hash = echo.pk_hash "
        "AND (mutation.client_mutation_id = echo.client_mutation_id OR "
        "(mutation.created_at <= echo.created_at AND mutation.status = 'accepted_waiting_echo')) "
        "RETURNING mutation.client_batch_id, mutation.client_mutation_id",
        {std::string(user_id), std::string(table_key), std::move(list)}));
    // Ids settled as older writes land in this set too, which is harmless, as it is just searched
    // for the ids that were asked for. A mutation matched by two echoes is still updated once.
    std::set<std::string> marked;
    for (const auto& row : rows) {
        if (auto id = row.is_object() ? outbox_text_member(row, "client_mutation_id") : std::nullopt)
            marked.insert(std::move(*id));
    }
    // An id stored under another user, table or pk_hash ends here as well. The update has already
    // run by then, so the failure relies on the caller rolling back; the batches have not been
    // touched yet.
    for (const auto& echo : echoes) {
        if (!marked.contains(echo.client_mutation_id)) return fail("sync outbox echo mutation not found");
    }
    return mark_batches_echoed(executor, user_id, outbox_batch_ids(rows));
}

// Settles the flags of a local row for an echo whose values are not written to it. An echo with a
// newer unsettled write behind it changes nothing, since that write will bring its own echo.
Result<void> reconcile_intermediate_echo(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                         std::string_view row_id, const EchoMutation& echo) {
    if (!echo.is_latest) return {};
    BC_TRY(mark_row_sent_for_echo(executor, user_id, table, row_id, echo));
    // Has to come before the update below, whose trigger runs while that statement does and could
    // not see a setting made afterwards. It is not switched back here.
    BC_TRY(set_local(executor, "electric.own_echo", "true"));
    const auto local = BC_TRY(sql_identifier(table.local_table));
    // Writes nothing new: the update trigger settles the row's flags.
    return exec(executor,
                fmt::format("UPDATE {} AS target SET updated_at = target.updated_at WHERE target.id = $1::uuid AND {}",
                            local, owner_condition(table, "target", 2)),
                {std::string(row_id), std::string(user_id)});
}

// Tells whether the last word on a row is an insert or update that is still under way. The latest
// mutation is picked first and tested afterwards: for a pending insert followed by a pending
// delete the answer is false. Filtering inside the subquery would find the insert and answer true.
Result<bool> has_latest_unfinished_upsert(DbExecutor& executor, std::string_view user_id, std::string_view table_key,
                                          const Json& pk) {
    auto row = BC_TRY(query_one(
        executor,
        fmt::format("SELECT 1 AS found FROM (SELECT op, status FROM sync_outbox_mutation WHERE user_id = $1::uuid "
                    "AND table_key = $2 AND pk_hash = $3 ORDER BY created_at DESC LIMIT 1) latest "
                    "WHERE latest.op IN ('insert', 'update') AND latest.status IN {}",
                    outbox_unfinished_statuses),
        {std::string(user_id), std::string(table_key), canonical_json_hash(pk)}));
    return row.has_value();
}

// Settles refused mutations of rows that are being restored, so that they no longer count as
// blocked or hold their batches open. For usage_event, unfinished inserts and updates are settled
// as well; deletes under way are left alone.
Result<void> reconcile_mutations_for_restore(DbExecutor& executor, std::string_view user_id, std::string_view table_key,
                                             const std::vector<std::string>& row_ids) {
    if (row_ids.empty()) return {};
    const std::string extra =
        table_key == "usage_event"
            ? fmt::format(" OR (op IN ('insert', 'update') AND status IN {})", outbox_unfinished_statuses)
            : std::string();
    // The extra condition is placed inside the parentheses with the status test. Outside them its
    // OR would escape the user, table and pk conditions and settle mutations of other rows.
    const std::string sql = fmt::format(
        "UPDATE sync_outbox_mutation SET status = 'echoed', echoed_at = COALESCE(echoed_at, now()), "
        "updated_at = now(), last_error = NULL WHERE user_id = $1::uuid AND table_key = $2 "
        "AND pk_hash = ANY($3::text[]) AND (status IN ('rejected', 'failed_terminal'){}) RETURNING client_batch_id",
        extra);
    std::set<std::string> batches;
    // Works through the ids in chunks to bound the size of one parameter. Were the chunk 500, then
    // 1,200 ids would go as 0-499, 500-999 and 1000-1199, with min cutting off the last. An id
    // repeated in a later chunk finds its refused mutations already 'echoed' and changes nothing.
    for (std::size_t start = 0; start < row_ids.size(); start += restore_reconcile_chunk) {
        const std::size_t end = std::min(row_ids.size(), start + restore_reconcile_chunk);
        Json hashes = Json::array();
        // The hash must equal the stored pk_hash, so this suits tables whose pk is an object with
        // the single member "id"; a pk of another shape would match nothing.
        for (std::size_t i = start; i < end; ++i) hashes.push_back(canonical_json_hash(Json{{"id", row_ids[i]}}));
        auto rows =
            BC_TRY(query_rows(executor, sql, {std::string(user_id), std::string(table_key), std::move(hashes)}));
        // Gathered over all chunks and settled once at the end, because one batch can have
        // mutations in several chunks and is not finished until the last of them has run.
        batches.merge(outbox_batch_ids(rows));
    }
    return mark_batches_echoed(executor, user_id, batches);
}

// Flags a row as new and unsent if it is alive again after its delete was sent. The test on
// updated_at is strict, the counterpart of the "at or before" in rows_sent_statements: for the
// same send time a row falls under one or the other, never both. A row still deleted or not
// changed since is left as it is.
Result<void> mark_restored_after_delete(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                                        std::string_view row_id, std::string_view sent_at) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    return exec(executor,
                fmt::format("UPDATE {} AS target SET \"new\" = true, sent_to_server = false WHERE target.id = $1::uuid "
                            "AND {} AND target.deleted = false AND target.updated_at > $3::timestamptz",
                            local, owner_condition(table, "target", 2)),
                {std::string(row_id), std::string(user_id), std::string(sent_at)});
}

// Returns when the row's delete was sent, if that delete is its latest mutation and not yet
// settled. A delete still in 'pending_send' gives nothing, and neither does one followed by a
// newer write, since the latest mutation is chosen before its op is tested. The time stays text,
// the form in which mark_restored_after_delete takes its sent_at.
Result<std::optional<std::string>> latest_local_delete_sent_at(DbExecutor& executor, std::string_view user_id,
                                                               std::string_view table_key, const Json& pk) {
    auto row = BC_TRY(query_one(
        executor,
        "SELECT latest.sent_at FROM (SELECT mutation.op, mutation.status, batch.sent_at::text AS sent_at "
        "FROM sync_outbox_mutation mutation LEFT JOIN sync_outbox_batch batch "
        "ON batch.client_batch_id = mutation.client_batch_id WHERE mutation.user_id = $1::uuid "
        "AND mutation.table_key = $2 AND mutation.pk_hash = $3 ORDER BY mutation.created_at DESC LIMIT 1) latest "
        "WHERE latest.op = 'delete' AND latest.status IN ('sending', 'failed_retryable', 'accepted_waiting_echo') "
        "AND latest.sent_at IS NOT NULL",
        {std::string(user_id), std::string(table_key), canonical_json_hash(pk)}));
    if (!row || !row->is_object()) return std::optional<std::string>();
    return outbox_text_member(*row, "sent_at");
}

// Gives up waiting for echoes of writes accepted at least 60 seconds ago: the mutations become
// 'echoed', with a note in last_error, and their rows are flagged as unsent again. The result
// counts mutations, not rows, so an insert and an update of one row count as 2.
Result<std::uint64_t> settle_stale_accepted_echoes(DbExecutor& executor, std::string_view user_id,
                                                   const SyncTable& table, const std::set<std::string>& delivered) {
    auto rows =
        BC_TRY(query_rows(executor,
                          "UPDATE sync_outbox_mutation SET status = 'echoed', echoed_at = COALESCE(echoed_at, now()), "
                          "updated_at = now(), last_error = $3 WHERE user_id = $1::uuid AND table_key = $2 "
                          "AND status = 'accepted_waiting_echo' AND accepted_at IS NOT NULL "
                          "AND accepted_at <= now() - interval '60 seconds' "
                          "RETURNING client_batch_id, op, pk_json ->> 'id' AS id",
                          {std::string(user_id), std::string(table.key), std::string(stale_echo_settled_text)}));
    // Leaves before the trigger setting is touched, so a call with nothing stale costs one
    // statement.
    if (rows.empty()) return std::uint64_t{0};
    Json unsent = Json::array();
    Json renewed = Json::array();
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto id = outbox_text_member(row, "id");
        // A mutation whose pk has no id cannot be traced to a local row, so no flag is changed for
        // it. It still counts in the result, and its batch is still checked below.
        if (!id) continue;
        unsent.push_back(*id);
        // An insert whose row is not among the delivered ids is flagged "new" again; if the row
        // was delivered, being unsent is enough. For a stale insert and update of an undelivered
        // row A, unsent holds A twice and renewed once, and the repetition does no harm in = ANY.
        if (outbox_text_member(row, "op") == "insert" && !delivered.contains(*id)) renewed.push_back(*id);
    }
    const auto local = BC_TRY(sql_identifier(table.local_table));
    const std::string owner = owner_condition(table, "target", 2);
    // The marks must stay as written: the triggers would clear them under
    // electric.syncing.
    BC_TRY(set_local(executor, "electric.bypass_triggers", "true"));
    BC_TRY(exec(executor,
                fmt::format("UPDATE {} AS target SET sent_to_server = false WHERE target.id = ANY($1::uuid[]) AND {}",
                            local, owner),
                {std::move(unsent), std::string(user_id)}));
    if (!renewed.empty()) {
        BC_TRY(exec(executor,
                    fmt::format("UPDATE {} AS target SET \"new\" = true WHERE target.id = ANY($1::uuid[]) AND {}",
                                local, owner),
                    {std::move(renewed), std::string(user_id)}));
    }
    // Switched back once both flag updates are done, so that statements after this point run with
    // the triggers again.
    BC_TRY(set_local(executor, "electric.bypass_triggers", "false"));
    // Comes last, after the mutations were settled at the top. It clears last_error on the
    // batches, while the note on the mutations stays.
    BC_TRY(mark_batches_echoed(executor, user_id, outbox_batch_ids(rows)));
    return static_cast<std::uint64_t>(rows.size());
}

}  // namespace bc::plugins::db::sync
