#include <fmt/format.h>

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/sync/delete_conflict.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "plugins/sync/shape.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::sync {

using connection::Statement;

namespace {

constexpr std::string_view apply_log_target = "brindlecourt_lib::plugins::db::sync::shape";

const Json* apply_member(const Json& row, std::string_view name) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(name);
    return it == row.end() ? nullptr : &*it;
}

bool apply_truthy(const Json& row, std::string_view name) { return is_truthy_bool(apply_member(row, name)); }

bool apply_text_is(const Json& row, std::string_view name, std::string_view expected) {
    const Json* member = apply_member(row, name);
    return member != nullptr && member->is_string() && member->get_ref<const std::string&>() == expected;
}

std::optional<std::string> apply_text(const Json& row, std::string_view name) {
    const Json* member = apply_member(row, name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

Result<void> apply_mark_echoed(DbExecutor& executor, std::string_view user_id,
                               const std::optional<EchoMutation>& echo) {
    if (!echo) return {};
    return mark_mutation_echoed_and_maybe_batch(executor, user_id, echo->client_mutation_id);
}

Result<void> apply_mark_unless_latest(DbExecutor& executor, std::string_view user_id,
                                      const std::optional<EchoMutation>& echo) {
    if (!echo || echo->is_latest) return {};
    return mark_mutation_echoed_and_maybe_batch(executor, user_id, echo->client_mutation_id);
}

// The data columns a full server row of the table carries.
bool apply_is_partial(const SyncTable& table, const Json& row) {
    for (const auto column : table.upsert_columns) {
        if (!row.contains(column)) return true;
    }
    return !table.context_scoped && !row.contains("user_id");
}

// The row as the checks see it: what a partial update leaves out is taken
// from the local row, so ownership and references are checked on the whole
// row that results.
Result<Json> apply_checked_row(DbExecutor& executor, const SyncTable& table, const Json& row, const std::string& id) {
    if (!apply_is_partial(table, row)) return row;
    const auto local = BC_TRY(sql_identifier(table.local_table));
    auto found = BC_TRY(query_one(
        executor, fmt::format("SELECT to_jsonb(target) AS row FROM {} AS target WHERE target.id = $1::uuid", local),
        {id}));
    if (!found) return row;
    const Json* stored = apply_member(*BC_TRY(row_object(*found)), "row");
    if (stored == nullptr || !stored->is_object()) return row;
    Json merged = *stored;
    for (auto it = row.begin(); it != row.end(); ++it) merged[it.key()] = it.value();
    return merged;
}

// The column checks of a row under a live, owned context.
Result<std::string> apply_table_checks(DbExecutor& executor, const SyncTable& table, const Json& row) {
    const std::string_view key = table.key;
    if (key == "canvas_group") {
        BC_TRY(validate_canvas_group_context_immutable(executor, row));
        BC_TRY(validate_canvas_group_color(row));
        return std::string(outcome_ready);
    }
    if (key == "canvas_app" || key == "canvas_note" || key == "canvas_file")
        return validate_canvas_group_ref(executor, row);
    if (key == "canvas_split") {
        auto group = BC_TRY(validate_canvas_group_ref(executor, row));
        if (group != outcome_ready) return group;
        return validate_split_members(executor, row);
    }
    if (key == "usage_event") return validate_usage_history(executor, table, row);
    return std::string(outcome_ready);
}

// Steps of the profile name check; "deferred", or nothing to go on.
Result<std::optional<std::string>> apply_profile_conflicts(DbExecutor& executor, std::string_view user_id,
                                                           const Json& row) {
    const std::string id = BC_TRY(string_field(row, "id"));
    const std::string name = BC_TRY(string_field(row, "name"));
    const Json* is_default = apply_member(row, "is_default");
    if (is_default == nullptr || !is_default->is_boolean()) return fail("cef_profile shape row is missing is_default");
    const bool incoming_default = is_default->get<bool>();
    auto rows =
        BC_TRY(query_rows(executor,
                          "SELECT id::text AS id, lower(name) = lower($3) AS name_conflict, is_default, \"new\" "
                          "FROM cef_profile WHERE id != $2::uuid AND user_id = $1::uuid AND deleted = false "
                          "AND (lower(name) = lower($3) OR (is_default AND $4::boolean))",
                          {std::string(user_id), id, name, incoming_default}));
    for (const auto& other : rows) {
        const Json& object = *BC_TRY(row_object(other));
        const std::string other_id = BC_TRY(string_field(object, "id"));
        if (incoming_default && apply_truthy(object, "is_default")) return std::optional<std::string>(outcome_deferred);
        if (apply_truthy(object, "new")) return std::optional<std::string>(outcome_deferred);
        if (BC_TRY(has_latest_unfinished_upsert(executor, user_id, "cef_profile", Json{{"id", other_id}})))
            return std::optional<std::string>(outcome_deferred);
        if (apply_truthy(object, "name_conflict"))
            return fail("cef_profile shape contains unresolved name conflict for {}", name);
    }
    return std::optional<std::string>();
}

// Ownership and parents: nothing to go on, or the outcome to return.
// `read_context`, when given, is the parent context already read with the
// row's other reads.
Result<std::optional<std::string>> apply_upsert_parents(DbExecutor& executor, std::string_view user_id,
                                                        const SyncTable& table, const Json& row,
                                                        const std::optional<EchoMutation>& echo,
                                                        std::optional<std::optional<Json>> read_context) {
    using Outcome = std::optional<std::string>;
    if (table.context_scoped) {
        const std::string context_id = BC_TRY(string_field(row, "context_id"));
        auto context = read_context ? std::move(*read_context) : BC_TRY(context_state(executor, context_id));
        if (!context) {
            BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
            return Outcome(outcome_deferred);
        }
        if (!apply_text_is(*context, "user_id", user_id)) return fail("shape row parent context user_id mismatch");
        if (apply_truthy(*context, "deleted")) {
            BC_TRY(apply_mark_echoed(executor, user_id, echo));
            return Outcome(outcome_skipped);
        }
        auto checked = BC_TRY(apply_table_checks(executor, table, row));
        if (checked == outcome_ready) return Outcome();
        if (table.key == "usage_event" && checked == outcome_skipped) {
            BC_TRY(apply_mark_echoed(executor, user_id, echo));
            return Outcome(outcome_skipped);
        }
        BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
        return Outcome(std::move(checked));
    }
    if (!apply_text_is(row, "user_id", user_id)) return fail("{} shape row user_id mismatch", table.key);
    if (table.key == "context") {
        const std::string profile_id = BC_TRY(string_field(row, "cef_profile_id"));
        auto profile =
            BC_TRY(query_one(executor, "SELECT user_id::text AS user_id, deleted FROM cef_profile WHERE id = $1::uuid",
                             {profile_id}));
        if (!profile) {
            BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
            return Outcome(outcome_deferred);
        }
        const Json& object = *BC_TRY(row_object(*profile));
        if (!apply_text_is(object, "user_id", user_id)) return fail("context shape cef_profile user_id mismatch");
        if (apply_truthy(object, "deleted")) {
            BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
            return Outcome(outcome_deferred);
        }
    } else if (table.key == "cef_profile") {
        return apply_profile_conflicts(executor, user_id, row);
    }
    return Outcome();
}

// Whether the update path writes `column` of a row: only what the row
// carries (a partial update leaves the rest alone), deleted always.
bool apply_carried(const SyncTable& table, const Json& row, std::string_view column) {
    if (column == "deleted") return true;
    if (column == "updated_at") {
        return row.contains("updated_at") ||
               (table.key == "usage_event" ? row.contains("occurred_at") : row.contains("created_at"));
    }
    return row.contains(column);
}

}  // namespace

Json value_for_column(const SyncTable& table, const Json& row, std::string_view column) {
    if (column == "deleted") return false;
    if (column == "updated_at") {
        if (const Json* updated = apply_member(row, "updated_at")) return *updated;
        const Json* fallback = apply_member(row, table.key == "usage_event" ? "occurred_at" : "created_at");
        return fallback != nullptr ? *fallback : Json();
    }
    const Json* member = apply_member(row, column);
    return member != nullptr ? *member : Json();
}

Result<std::string> placeholder_for_column(int n, const SyncTable& table, std::string_view column) {
    const auto type = BC_TRY(table.column_type(column));
    if (auto cast = sql_cast_name(type)) return fmt::format("${}::{}", n, *cast);
    return fmt::format("${}", n);
}

namespace {

// The local state of the rows that `where` picks.
Result<std::string> local_state_sql(const SyncTable& table, std::string_view where = "id = $1::uuid") {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    return table.context_scoped
               ? fmt::format(
                     "SELECT id::text AS id, context_id::text AS context_id, deleted, synced, \"new\", "
                     "updated_at::text AS updated_at FROM {} WHERE {}",
                     local, where)
               : fmt::format(
                     "SELECT id::text AS id, deleted, synced, \"new\", updated_at::text AS updated_at, "
                     "user_id::text AS user_id FROM {} WHERE {}",
                     local, where);
}

Result<std::optional<Json>> local_state_of(Rows rows) {
    if (rows.empty()) return std::optional<Json>();
    BC_TRY(row_object(rows.front()));
    return std::optional<Json>(std::move(rows.front()));
}

// The outcome of one statement sent with others, under the context its own
// call would have given.
Result<Rows> statement_rows(Result<Rows>& outcome, std::string_view context) {
    if (!outcome) return std::unexpected(std::move(outcome).error().context(std::string(context)));
    return std::move(*outcome);
}

}  // namespace

Result<std::optional<Json>> local_state(DbExecutor& executor, const SyncTable& table, std::string_view row_id) {
    const std::string sql = BC_TRY(local_state_sql(table));
    return local_state_of(BC_TRY(query_rows(executor, sql, {std::string(row_id)})));
}

namespace {

constexpr std::string_view context_state_sql =
    "SELECT id::text AS id, user_id::text AS user_id, deleted FROM context WHERE id = $1::uuid";
// The newest outbox mutation of a row ($3 its pk hash).
constexpr std::string_view latest_mutation_sql =
    "SELECT mutation.client_mutation_id, mutation.op, mutation.status, batch.sent_at::text AS sent_at "
    "FROM sync_outbox_mutation mutation LEFT JOIN sync_outbox_batch batch "
    "ON batch.client_batch_id = mutation.client_batch_id WHERE mutation.user_id = $1::uuid "
    "AND mutation.table_key = $2 AND mutation.pk_hash = $3 ORDER BY mutation.created_at DESC LIMIT 1";
// The same for many rows at once ($3 their distinct pk hashes), with each
// one's hash: one look into the row index per hash. (With = ANY of the
// array, the generic plan filtered every mutation the user keeps against
// every hash: 10,000 echoes over 80,000 kept mutations took 13 s.) The
// batch is joined to the one newest mutation: joined inside, every hash
// read and hashed every batch kept.
constexpr std::string_view latest_mutations_sql =
    "SELECT wanted.pk_hash, latest.client_mutation_id, latest.op, latest.status, batch.sent_at::text AS sent_at "
    "FROM unnest($3::text[]) AS wanted(pk_hash) CROSS JOIN LATERAL (SELECT mutation.client_mutation_id, "
    "mutation.client_batch_id, mutation.op, mutation.status FROM sync_outbox_mutation mutation "
    "WHERE mutation.user_id = $1::uuid AND mutation.table_key = $2 AND mutation.pk_hash = wanted.pk_hash "
    "ORDER BY mutation.created_at DESC LIMIT 1) AS latest "
    "LEFT JOIN sync_outbox_batch batch ON batch.client_batch_id = latest.client_batch_id";
constexpr std::string_view context_states_sql =
    "SELECT id::text AS id, user_id::text AS user_id, deleted FROM context WHERE id = ANY($1::uuid[])";

}  // namespace

Result<std::optional<Json>> context_state(DbExecutor& executor, std::string_view context_id) {
    return local_state_of(BC_TRY(query_rows(executor, context_state_sql, {std::string(context_id)})));
}

namespace {

// The statement of upsert_row once it is known whether the local row exists.
Result<std::pair<std::string, Params>> apply_write_statement(const SyncTable& table, const Json& row,
                                                             const std::string& id, bool exists) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    std::vector<std::string_view> columns(table.upsert_columns.begin(), table.upsert_columns.end());
    if (!table.context_scoped) columns.push_back("user_id");
    if (row.contains("created_at") && table.key != "usage_event") columns.push_back("created_at");
    columns.push_back("updated_at");
    columns.push_back("deleted");
    for (const auto column : columns) BC_TRY(sql_identifier(column));

    Params params;
    if (!exists) {
        std::string names = "id";
        std::string placeholders = BC_TRY(placeholder_for_column(1, table, "id"));
        params.push_back(id);
        int n = 1;
        for (const auto column : columns) {
            names += fmt::format(", {}", column);
            placeholders += ", " + BC_TRY(placeholder_for_column(++n, table, column));
            params.push_back(value_for_column(table, row, column));
        }
        return std::pair(fmt::format("INSERT INTO {} ({}) VALUES ({})", local, names, placeholders), std::move(params));
    }
    std::string assignments;
    int n = 0;
    for (const auto column : columns) {
        if (!apply_carried(table, row, column)) continue;
        if (!assignments.empty()) assignments += ", ";
        assignments += fmt::format("{} = {}", column, BC_TRY(placeholder_for_column(++n, table, column)));
        params.push_back(value_for_column(table, row, column));
    }
    params.push_back(id);
    return std::pair(fmt::format("UPDATE {} SET {} WHERE id = ${}::uuid", local, assignments, n + 1),
                     std::move(params));
}

Result<void> apply_write_row(DbExecutor& executor, const SyncTable& table, const Json& row, const std::string& id,
                             bool exists) {
    const auto [sql, params] = BC_TRY(apply_write_statement(table, row, id, exists));
    return exec(executor, sql, params);
}

}  // namespace

Result<void> upsert_row(DbExecutor& executor, const SyncTable& table, const Json& row) {
    const std::string id = BC_TRY(string_field(row, "id"));
    const auto local = BC_TRY(sql_identifier(table.local_table));
    auto found = BC_TRY(query_one(executor, fmt::format("SELECT 1 AS found FROM {} WHERE id = $1::uuid", local), {id}));
    return apply_write_row(executor, table, row, id, found.has_value());
}

OwnEchoWrites::OwnEchoWrites(DbExecutor& inner, const SyncTable& table, std::string user_id)
    : m_inner(inner), m_table(table), m_user_id(std::move(user_id)) {}

Result<void> OwnEchoWrites::hold(RowToMark marks, std::pair<std::string, Params> write) {
    if (m_failure) return std::unexpected(*m_failure);
    if (m_rows.size() >= max_held_rows) BC_TRY(send());
    m_rows.push_back({std::move(marks), std::move(write.first), std::move(write.second)});
    return {};
}

Result<void> OwnEchoWrites::send() {
    BC_TRY(answer());
    if (m_rows.empty()) return {};
    const std::vector<HeldRow> rows = std::exchange(m_rows, {});
    const auto& first = rows.front().marks;
    auto first_marks = rows_sent_statements(m_table, m_user_id, first.row_id, first.marks, first.sent_at);
    if (!first_marks) return failed(std::move(first_marks).error());
    std::vector<RowToMark> rest;
    for (std::size_t i = 1; i < rows.size(); ++i) rest.push_back(rows[i].marks);
    auto rest_marks = many_rows_sent_statements(m_table, m_user_id, rest);
    if (!rest_marks) return failed(std::move(rest_marks).error());

    std::vector<Statement> statements;
    std::vector<std::string_view> contexts;
    for (const auto& mark : *first_marks) {
        statements.push_back({mark.sql, mark.params});
        contexts.push_back("failed to execute sync SQL");
    }
    statements.push_back({"SELECT set_config($1, $2, true)", {Json("electric.own_echo"), Json("true")}});
    contexts.push_back("failed to set sync SQL local");
    for (const auto& mark : *rest_marks) {
        statements.push_back({mark.sql, mark.params});
        contexts.push_back("failed to execute sync SQL");
    }
    for (const auto& row : rows) {
        statements.push_back({row.write_sql, row.write_params});
        contexts.push_back("failed to execute sync SQL");
    }
    if (auto sent = m_inner.send_together(statements); !sent) return failed(std::move(sent).error());
    m_sent_contexts = std::move(contexts);
    return {};
}

Result<void> OwnEchoWrites::answer() {
    if (m_failure) return std::unexpected(*m_failure);
    if (m_sent_contexts.empty()) return {};
    const std::vector<std::string_view> contexts = std::exchange(m_sent_contexts, {});
    auto done = m_inner.take_together();
    if (done.size() != contexts.size()) return failed(Failure("the held sync writes were not answered"));
    for (std::size_t i = 0; i < done.size(); ++i) {
        auto outcome = statement_rows(done[i], contexts[i]);
        if (!outcome) return failed(std::move(outcome).error());
    }
    return {};
}

Result<void> OwnEchoWrites::finish() {
    BC_TRY(send());
    return answer();
}

Result<void> OwnEchoWrites::failed(Failure failure) {
    m_failure = failure;
    return std::unexpected(std::move(failure));
}

Result<Rows> OwnEchoWrites::do_query_rows(std::string_view sql, const Params& params) {
    BC_TRY(finish());
    return m_inner.query_rows(sql, params);
}

Result<void> OwnEchoWrites::do_execute_batch(std::string_view sql) {
    BC_TRY(finish());
    return m_inner.execute_batch(sql);
}

std::vector<Result<Rows>> OwnEchoWrites::do_query_rows_together(std::span<const Statement> statements) {
    if (auto sent = finish(); !sent)
        return std::vector<Result<Rows>>(statements.size(), Result<Rows>(std::unexpected(sent.error())));
    return m_inner.query_rows_together(statements);
}

Result<void> OwnEchoWrites::do_query_cells(std::string_view sql, const Params& params,
                                           const connection::CellReader& read) {
    BC_TRY(finish());
    return m_inner.query_cells(sql, params, read);
}

namespace {

// What apply_upsert read of a row: the local row and its newest outbox
// mutation.
struct UpsertRowRead {
    std::optional<Json> local;
    std::optional<Json> latest;
};

// The local row and one look at the row's newest outbox mutation, which
// serves every question of apply_upsert (the same query as
// has_latest_unfinished_upsert and latest_local_delete_sent_at ask), in one
// round trip; for a child row its parent context goes first in the same
// trip, and its parents are checked before the rest is taken. Only with an
// id in canonical form, whose cast cannot fail: a failed read would abort
// the transaction even where the parent check alone defers the row. An
// outcome when the parents decide the row.
Result<std::optional<std::string>> read_upsert_row(DbExecutor& executor, std::string_view user_id,
                                                   const SyncTable& table, const Json& checked, const std::string& id,
                                                   const std::optional<EchoMutation>& echo,
                                                   const UpsertReadAhead* ahead, UpsertRowRead& out) {
    const Json pk = {{"id", id}};
    const std::string local_sql = BC_TRY(local_state_sql(table));
    const Json* context_id = apply_member(checked, "context_id");
    const auto canonical = uuid::parse_canonical(id);
    const bool context_first =
        table.context_scoped && context_id != nullptr && context_id->is_string() && canonical && *canonical == id;
    std::vector<Statement> reads;
    if (context_first) reads.push_back({context_state_sql, {*context_id}});
    reads.push_back({local_sql, {id}});
    reads.push_back({latest_mutation_sql, {std::string(user_id), std::string(table.key), canonical_json_hash(pk)}});
    // Read ahead with the response's other rows: the same answers, already here.
    const bool read_before = ahead != nullptr && ahead->local.contains(id) && ahead->latest.contains(id) &&
                             (!context_first || ahead->contexts.contains(context_id->get<std::string>()));
    std::optional<std::optional<Json>> read_context;
    std::vector<Result<Rows>> read;
    if (context_first && read_before) {
        read_context = ahead->contexts.at(context_id->get<std::string>());
    } else if (context_first) {
        read = executor.query_rows_together(reads);
        read_context = BC_TRY(local_state_of(BC_TRY(statement_rows(read[0], "failed to query sync SQL"))));
        read.erase(read.begin());
    }
    if (auto outcome = BC_TRY(apply_upsert_parents(executor, user_id, table, checked, echo, std::move(read_context))))
        return outcome;
    if (read_before) {
        out.local = ahead->local.at(id);
        out.latest = ahead->latest.at(id);
    } else {
        if (!context_first) read = executor.query_rows_together(reads);
        out.local = BC_TRY(local_state_of(BC_TRY(statement_rows(read[0], "failed to query sync SQL"))));
        auto latest_rows = BC_TRY(statement_rows(read[1], "failed to query sync SQL"));
        if (!latest_rows.empty()) out.latest = std::move(latest_rows.front());
    }
    return std::optional<std::string>();
}

// Whether the local row's pending changes keep the server's row out: an
// outcome when they do. A local delete that the server already has (its
// echo seen, the row unchanged since) is the echo `derived` in force.
Result<std::optional<std::string>> upsert_local_wins(DbExecutor& executor, std::string_view user_id,
                                                     const SyncTable& table, const std::optional<EchoMutation>& echo,
                                                     const UpsertRowRead& read, std::optional<EchoMutation>& derived) {
    using Outcome = std::optional<std::string>;
    const std::optional<Json>& local = read.local;
    const std::optional<Json>& latest = read.latest;
    const bool locally_deleted = local && apply_truthy(*local, "deleted");
    if (latest && !latest->is_object()) return fail("latest outbox mutation row must be object");
    auto latest_is = [&latest](std::string_view member, std::initializer_list<std::string_view> values) {
        if (!latest) return false;
        for (const auto value : values) {
            if (apply_text_is(*latest, member, value)) return true;
        }
        return false;
    };
    if (locally_deleted) {
        if (latest_is("op", {"delete"}) && latest_is("status", {"echoed"})) {
            std::string mutation_id = BC_TRY(string_field(*latest, "client_mutation_id"));
            auto sent_at = apply_text(*latest, "sent_at");
            if (sent_at && !BC_TRY(is_row_newer_than_sent_at(executor, *local, *sent_at))) {
                derived = EchoMutation{.client_mutation_id = std::move(mutation_id),
                                       .op = "delete",
                                       .created_at = {},
                                       .sent_at = std::move(sent_at),
                                       .is_latest = true};
            }
        }
        if (!derived) {
            // The pending local delete wins.
            BC_TRY(apply_mark_echoed(executor, user_id, echo));
            return Outcome(outcome_skipped);
        }
    } else if (!(echo && echo->is_latest)) {
        if (table.key == "usage_event" && local && apply_truthy(*local, "new")) {
            BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
            return Outcome(outcome_deferred);
        }
        const bool unfinished_upsert =
            latest_is("op", {"insert", "update"}) &&
            latest_is("status", {"pending_send", "sending", "failed_retryable", "accepted_waiting_echo"});
        if (unfinished_upsert) {
            BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
            return Outcome(outcome_deferred);
        }
        const std::optional<std::string> delete_sent =
            latest_is("op", {"delete"}) && latest_is("status", {"sending", "failed_retryable", "accepted_waiting_echo"})
                ? apply_text(*latest, "sent_at")
                : std::nullopt;
        if (delete_sent && local && BC_TRY(is_row_newer_than_sent_at(executor, *local, *delete_sent))) {
            BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
            return Outcome(outcome_deferred);
        }
    }
    return Outcome();
}

// The row written, with the sent marks of the echo in force: held with the
// next rows when what they read was read ahead, else in one round trip.
Result<void> write_upsert_row(DbExecutor& executor, std::string_view user_id, const SyncTable& table, const Json& row,
                              const std::string& id, bool exists, const std::optional<EchoMutation>& in_force,
                              const UpsertReadAhead* ahead, OwnEchoWrites* held) {
    // The row's sent marks, when what they read was read ahead, go with the
    // write, in the order they would run alone.
    std::optional<RowSentMarks> planned;
    if (in_force && ahead != nullptr && in_force->is_latest && in_force->sent_at) {
        planned = BC_TRY(rows_sent_marks_read_ahead(executor, user_id, id, in_force->op == "insert",
                                                    in_force->client_mutation_id, ahead->marks));
    }
    if (in_force && !planned) BC_TRY(mark_row_sent_for_echo(executor, user_id, table, id, *in_force));
    auto write = BC_TRY(apply_write_statement(table, row, id, exists));
    if (planned && held != nullptr) return held->hold(RowToMark{id, *in_force->sent_at, *planned}, std::move(write));
    std::vector<PendingStatement> marks;
    if (planned) marks = BC_TRY(rows_sent_statements(table, user_id, id, *planned, *in_force->sent_at));
    // The row's triggers read the setting: both go in one round trip.
    std::vector<Statement> writes;
    for (const auto& mark : marks) writes.push_back({mark.sql, mark.params});
    writes.push_back({"SELECT set_config($1, $2, true)",
                      {Json("electric.own_echo"), Json(in_force && in_force->is_latest ? "true" : "false")}});
    writes.push_back({write.first, std::move(write.second)});
    auto written = executor.query_rows_together(writes);
    for (std::size_t i = 0; i < marks.size(); ++i) BC_TRY(statement_rows(written[i], "failed to execute sync SQL"));
    BC_TRY(statement_rows(written[marks.size()], "failed to set sync SQL local"));
    BC_TRY(statement_rows(written[marks.size() + 1], "failed to execute sync SQL"));
    return {};
}

}  // namespace

Result<std::string> apply_upsert(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                 const Json& row, const std::optional<EchoMutation>& echo,
                                 std::vector<EchoToMark>* echo_marks, const UpsertReadAhead* ahead,
                                 OwnEchoWrites* held) {
    const std::string id = BC_TRY(string_field(row, "id"));
    const Json checked = BC_TRY(apply_checked_row(executor, table, row, id));

    const Json pk = {{"id", id}};
    UpsertRowRead read;
    if (auto outcome = BC_TRY(read_upsert_row(executor, user_id, table, checked, id, echo, ahead, read)))
        return std::move(*outcome);
    std::optional<EchoMutation> derived;
    if (auto outcome = BC_TRY(upsert_local_wins(executor, user_id, table, echo, read, derived)))
        return std::move(*outcome);

    const std::optional<EchoMutation>& in_force = derived ? derived : echo;
    BC_TRY(write_upsert_row(executor, user_id, table, row, id, read.local.has_value(), in_force, ahead, held));
    if (echo && echo_marks != nullptr) {
        echo_marks->push_back({echo->client_mutation_id, canonical_json_hash(pk), echo->created_at});
    } else {
        BC_TRY(apply_mark_echoed(executor, user_id, echo));
    }
    return std::string(outcome_applied);
}

namespace {

// What a delete does to the local row once its echo is weighed.
enum class DeleteNext { Delete, Restore };

// The local row's owner, and its parent context when it has one: an outcome
// when the delete waits for the parent.
Result<std::optional<std::string>> apply_delete_owner(DbExecutor& executor, std::string_view user_id,
                                                      const SyncTable& table, const Json& local,
                                                      const std::optional<EchoMutation>& echo) {
    using Outcome = std::optional<std::string>;
    if (!table.context_scoped) {
        if (!apply_text_is(local, "user_id", user_id)) return fail("{} delete user_id mismatch", table.key);
    } else if (auto context_id = apply_text(local, "context_id")) {
        auto context = BC_TRY(context_state(executor, *context_id));
        if (context) {
            if (!apply_text_is(*context, "user_id", user_id))
                return fail("child delete parent context user_id mismatch");
        } else if (!apply_truthy(local, "deleted")) {
            if (!echo) return Outcome(outcome_deferred);
            if (!echo->is_latest) {
                BC_TRY(apply_mark_echoed(executor, user_id, echo));
                return Outcome(outcome_deferred);
            }
        }
    }
    return Outcome();
}

// What the delete's echo, or its absence, makes of the row: `next`, or an
// outcome that ends the delete here.
Result<std::optional<std::string>> apply_delete_next(DbExecutor& executor, std::string_view user_id,
                                                     const SyncTable& table, std::string_view row_id, const Json& local,
                                                     const std::optional<EchoMutation>& echo, DeleteNext& next) {
    using Outcome = std::optional<std::string>;
    const bool deleted = apply_truthy(local, "deleted");
    const bool synced = apply_truthy(local, "synced");
    const bool latest = echo && echo->is_latest;
    if (latest && echo->op == "delete") {
        // The server confirms our own latest delete.
        if (deleted) {
            BC_TRY(mark_row_sent_for_echo(executor, user_id, table, row_id, *echo));
        } else if (!synced) {
            if (!echo->sent_at) {
                BC_TRY(apply_mark_echoed(executor, user_id, echo));
                return Outcome(outcome_skipped);
            }
            next = DeleteNext::Restore;
        } else if (echo->sent_at && BC_TRY(is_row_newer_than_sent_at(executor, local, *echo->sent_at))) {
            next = DeleteNext::Restore;
        } else {
            BC_TRY(mark_row_sent_for_echo(executor, user_id, table, row_id, *echo));
        }
    } else if (deleted) {
        if (echo) BC_TRY(mark_row_sent_for_echo(executor, user_id, table, row_id, *echo));
    } else if (echo && !echo->is_latest && !synced) {
        BC_TRY(apply_mark_echoed(executor, user_id, echo));
        return Outcome(outcome_skipped);
    } else if (echo) {
        BC_TRY(mark_row_sent_for_echo(executor, user_id, table, row_id, *echo));
    } else {
        auto resolution = BC_TRY(resolve_remote_delete_conflict(executor, user_id, table, row_id, !synced));
        if (resolution == RemoteDeleteResolution::Deferred) return Outcome(outcome_deferred);
        if (resolution == RemoteDeleteResolution::RestorePrepared) return Outcome(outcome_restore_prepared);
        log::debug(apply_log_target,
                   "[db-sync] remote delete conflict resolution: table={}, resolution=no_conflict, nextAction=delete",
                   table.key);
    }
    return Outcome();
}

}  // namespace

Result<std::string> apply_delete(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                 std::string_view row_id, const std::optional<EchoMutation>& echo) {
    auto found = BC_TRY(local_state(executor, table, row_id));
    if (!found) {
        BC_TRY(apply_mark_echoed(executor, user_id, echo));
        return std::string(outcome_skipped);
    }
    const Json& local = *found;
    if (auto outcome = BC_TRY(apply_delete_owner(executor, user_id, table, local, echo))) return std::move(*outcome);
    const bool deleted = apply_truthy(local, "deleted");
    const bool synced = apply_truthy(local, "synced");
    const bool latest = echo && echo->is_latest;
    const Json pk = {{"id", std::string(row_id)}};

    if (!latest && BC_TRY(has_latest_unfinished_upsert(executor, user_id, table.key, pk))) {
        BC_TRY(apply_mark_unless_latest(executor, user_id, echo));
        return std::string(outcome_deferred);
    }
    if (!echo && !deleted && synced) {
        auto delete_sent = BC_TRY(latest_local_delete_sent_at(executor, user_id, table.key, pk));
        if (delete_sent && BC_TRY(is_row_newer_than_sent_at(executor, local, *delete_sent)))
            return std::string(outcome_deferred);
    }

    DeleteNext next = DeleteNext::Delete;
    if (auto outcome = BC_TRY(apply_delete_next(executor, user_id, table, row_id, local, echo, next)))
        return std::move(*outcome);

    if (next == DeleteNext::Restore) {
        // Alive locally after our own delete: when it changed since the
        // delete was sent, it is created on the server once more.
        BC_TRY(set_local(executor, "electric.bypass_triggers", "true"));
        BC_TRY(mark_restored_after_delete(executor, table, user_id, row_id, *echo->sent_at));
        BC_TRY(set_local(executor, "electric.bypass_triggers", "false"));
        BC_TRY(apply_mark_echoed(executor, user_id, echo));
        return std::string(outcome_skipped);
    }
    BC_TRY(set_local(executor, "electric.own_echo", latest ? "true" : "false"));
    const auto local_table = BC_TRY(sql_identifier(table.local_table));
    BC_TRY(exec(executor, fmt::format("DELETE FROM {} WHERE id = $1::uuid", local_table), {std::string(row_id)}));
    BC_TRY(apply_mark_echoed(executor, user_id, echo));
    return std::string(outcome_deleted);
}

Result<std::pair<std::uint64_t, std::uint64_t>> reconcile_absent_snapshot_deletes(
    DbExecutor& executor, std::string_view user_id, const SyncTable& table, ShapeMembership& membership,
    const std::vector<RecoveryDelete>& pairs) {
    std::uint64_t deleted = 0;
    std::uint64_t skipped = 0;
    for (const auto& [row_id, mutation_id] : pairs) {
        auto echo =
            BC_TRY(find_exact_echo_mutation(executor, user_id, table.key, Json{{"id", row_id}}, mutation_id, "delete"));
        if (!echo) continue;
        if (echo->is_latest) {
            auto outcome = BC_TRY(apply_delete(executor, user_id, table, row_id, echo));
            if (outcome == outcome_deleted)
                ++deleted;
            else
                ++skipped;
        } else {
            BC_TRY(mark_mutation_echoed_and_maybe_batch(executor, user_id, echo->client_mutation_id));
            membership.defer_delete(row_id);
            ++skipped;
        }
    }
    return std::pair{deleted, skipped};
}

// The checks of rows that point at other rows.

Result<std::string> validate_canvas_group_ref(DbExecutor& executor, const Json& row) {
    const Json* group = apply_member(row, "group_id");
    if (group == nullptr || group->is_null()) return std::string(outcome_ready);
    if (!group->is_string()) return fail("canvas member group_id must be a UUID string or null");
    const std::string context_id = BC_TRY(string_field(row, "context_id"));
    auto found = BC_TRY(query_one(
        executor, "SELECT context_id::text AS context_id, deleted FROM canvas_group WHERE id = $1::uuid", {*group}));
    if (!found) return std::string(outcome_deferred);
    const Json& object = *BC_TRY(row_object(*found));
    if (apply_truthy(object, "deleted")) return std::string(outcome_deferred);
    if (apply_text_is(object, "context_id", context_id)) return std::string(outcome_ready);
    return fail("canvas member group context mismatch");
}

Result<std::string> validate_split_members(DbExecutor& executor, const Json& row) {
    const std::string context_id = BC_TRY(string_field(row, "context_id"));
    for (const std::string_view member : {"left_app_id", "right_app_id"}) {
        const std::string app_id = BC_TRY(string_field(row, member));
        auto found = BC_TRY(query_one(
            executor, "SELECT context_id::text AS context_id, deleted FROM canvas_app WHERE id = $1::uuid", {app_id}));
        if (!found) return std::string(outcome_deferred);
        const Json& object = *BC_TRY(row_object(*found));
        if (apply_truthy(object, "deleted")) return std::string(outcome_deferred);
        if (!apply_text_is(object, "context_id", context_id)) return fail("canvas_split member context mismatch");
    }
    return std::string(outcome_ready);
}

Result<void> validate_canvas_group_color(const Json& row) {
    const std::string color = BC_TRY(string_field(row, "color"));
    bool valid = (color.size() == 7 || color.size() == 9) && color[0] == '#';
    for (std::size_t i = 1; valid && i < color.size(); ++i) {
        const char c = color[i];
        valid = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    if (!valid) return fail("canvas_group color must be a hex color");
    return {};
}

Result<void> validate_canvas_group_context_immutable(DbExecutor& executor, const Json& row) {
    const std::string id = BC_TRY(string_field(row, "id"));
    const std::string context_id = BC_TRY(string_field(row, "context_id"));
    const bool moved = BC_TRY(query_bool(
        executor, "SELECT EXISTS (SELECT 1 FROM canvas_group WHERE id = $1::uuid AND context_id <> $2::uuid) AS exists",
        {id, context_id}));
    if (moved) return fail("canvas_group context_id is immutable");
    return {};
}

Result<std::string> validate_usage_history(DbExecutor& executor, const SyncTable& table, const Json& row) {
    const std::string id = BC_TRY(string_field(row, "id"));
    const std::string entity_type = BC_TRY(string_field(row, "entity_type"));
    if (entity_type != "context" && entity_type != "canvas_app")
        return fail("unsupported usage event entity or action");
    if (BC_TRY(string_field(row, "event_type")) != "open") return fail("unsupported usage event entity or action");
    const std::string entity_id = BC_TRY(string_field(row, "entity_id"));
    const std::string context_id = BC_TRY(string_field(row, "context_id"));
    if (entity_type == "context") {
        const std::string entity = BC_TRY(uuid::parse_canonical(entity_id));
        const std::string context = BC_TRY(uuid::parse_canonical(context_id));
        if (entity != context) return fail("usage event context entity mismatch");
    }
    const std::string occurred_at = BC_TRY(string_field(row, "occurred_at"));
    if (!BC_TRY(query_bool(executor, "SELECT isfinite($1::timestamptz) AS finite", {occurred_at})))
        return fail("usage history timestamp must be finite");

    const auto local = BC_TRY(sql_identifier(table.local_table));
    Params params = {id};
    std::string conditions;
    for (const auto column : table.upsert_columns) {
        BC_TRY(sql_identifier(column));
        params.push_back(BC_TRY(string_field(row, column)));
        const auto type = BC_TRY(table.column_type(column));
        const std::string_view cast = sql_cast_name(type).value_or("text");
        if (!conditions.empty()) conditions += " OR ";
        conditions += fmt::format("{} IS DISTINCT FROM ${}::{}", column, params.size(), cast);
    }
    const bool changed = BC_TRY(query_bool(
        executor,
        fmt::format("SELECT EXISTS (\n           SELECT 1 FROM {} WHERE id = $1::uuid AND ({})\n         ) AS exists",
                    local, conditions),
        params));
    if (changed) return fail("{} event payload is immutable", table.key);
    if (entity_type == "context") return std::string(outcome_ready);

    auto app =
        BC_TRY(query_one(executor, "SELECT context_id::text AS context_id, deleted FROM canvas_app WHERE id = $1::uuid",
                         {entity_id}));
    if (!app) return std::string(outcome_deferred);
    if (!app->is_object() || !apply_text_is(*app, "context_id", context_id))
        return fail("usage event parent app context mismatch");
    if (apply_truthy(*app, "deleted")) return std::string(outcome_skipped);
    return std::string(outcome_ready);
}

Result<bool> is_row_newer_than_sent_at(DbExecutor& executor, const Json& row, std::string_view sent_at) {
    auto updated_at = apply_text(row, "updated_at");
    if (!updated_at) return false;
    return query_bool(executor, "SELECT $1::timestamptz > $2::timestamptz AS exists",
                      {*updated_at, std::string(sent_at)});
}

}  // namespace bc::plugins::db::sync

namespace bc::plugins::db::sync {

namespace {

bool apply_control_is(const ElectricShapeMessage& message, std::string_view word) {
    auto control = message.headers.find("control");
    return control != message.headers.end() && control->is_string() && control->get_ref<const std::string&>() == word;
}

std::optional<std::string> apply_last_mutation_id(const Json& value) {
    auto member = apply_member(value, "last_client_mutation_id");
    return nullable_string(member);
}

// A message that a later one of the same response overrides is not applied;
// its echo is settled.
Result<void> apply_settle_intermediate(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                       const std::string& id, const std::optional<EchoMutation>& echo) {
    if (!echo) return {};
    BC_TRY(reconcile_intermediate_echo(executor, user_id, table, id, *echo));
    return mark_mutation_echoed_and_maybe_batch(executor, user_id, echo->client_mutation_id);
}

// The end of a full refetch after must-refetch: the user's synced local rows
// that it did not deliver are gone on the server, and go here as a server
// delete would (rows with unsent changes stay).
Result<std::pair<std::uint64_t, std::uint64_t>> apply_drop_undelivered(DbExecutor& executor, std::string_view user_id,
                                                                       const SyncTable& table,
                                                                       ShapeMembership& membership) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    Json delivered = Json::array();
    for (const auto& id : *membership.refetch_delivered) delivered.push_back(id);
    membership.refetch_delivered.reset();
    auto rows =
        BC_TRY(query_rows(executor,
                          fmt::format("SELECT target.id::text AS id FROM {} AS target WHERE {} AND target.synced "
                                      "AND NOT (target.id = ANY($2::uuid[])) ORDER BY target.id",
                                      local, owner_condition(table, "target", 1)),
                          {std::string(user_id), std::move(delivered)}));
    std::uint64_t deleted = 0;
    std::uint64_t skipped = 0;
    for (const auto& id : BC_TRY(row_ids(rows))) {
        const auto outcome = BC_TRY(apply_delete(executor, user_id, table, id, std::nullopt));
        if (outcome == outcome_deleted) {
            ++deleted;
            continue;
        }
        if (outcome == outcome_deferred) membership.defer_delete(id);
        ++skipped;
    }
    return std::pair{deleted, skipped};
}

// What a response's rows need read before they are applied.
struct ShapeReadAhead {
    std::map<std::string, ExactEchoCandidate> exact_echoes;
    UpsertReadAhead upserts;
};

// The upserts of rows that a response names once, with a full row and an id
// in canonical form (so no read can fail on a cast), and their parent
// contexts.
void upserts_to_read(const SyncTable& table, const std::vector<ParsedShapeMessage>& messages,
                     const std::vector<std::string>& ids,
                     const std::unordered_map<std::string, std::size_t>& occurrences, std::set<std::string>& rows,
                     std::set<std::string>& contexts) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto* upsert = std::get_if<ParsedUpsert>(&messages[i]);
        if (upsert == nullptr || occurrences.at(ids[i]) != 1 || apply_is_partial(table, upsert->value)) continue;
        const auto canonical = uuid::parse_canonical(ids[i]);
        if (!canonical || *canonical != ids[i]) continue;
        rows.insert(ids[i]);
        if (!table.context_scoped) continue;
        if (auto context = apply_text(upsert->value, "context_id")) {
            const auto parent = uuid::parse_canonical(*context);
            if (parent && *parent == *context) contexts.insert(std::move(*context));
        }
    }
}

// The answers of the local rows, newest mutations and (with `contexts`)
// parent contexts read ahead, `read` in that order, by row id.
Result<void> take_upserts_read(std::vector<Result<Rows>>& read, bool contexts,
                               const std::map<std::string, std::string>& by_hash, UpsertReadAhead& ahead) {
    for (auto& local : BC_TRY(statement_rows(read[0], "failed to query sync SQL"))) {
        const std::string id = BC_TRY(string_field(*BC_TRY(row_object(local)), "id"));
        ahead.local.insert_or_assign(id, std::move(local));
    }
    for (auto& latest : BC_TRY(statement_rows(read[1], "failed to query sync SQL"))) {
        if (!latest.is_object()) return fail("latest outbox mutation row must be object");
        auto row = by_hash.find(BC_TRY(string_field(latest, "pk_hash")));
        if (row == by_hash.end()) continue;
        latest.erase("pk_hash");
        ahead.latest.insert_or_assign(row->second, std::move(latest));
    }
    if (contexts) {
        for (auto& context : BC_TRY(statement_rows(read[2], "failed to query sync SQL"))) {
            const std::string id = BC_TRY(string_field(*BC_TRY(row_object(context)), "id"));
            ahead.contexts.insert_or_assign(id, std::move(context));
        }
    }
    return {};
}

// What the sent marks of the exact echoes read: their stored hash and
// batch, and the current columns of the rows they carry a payload for with
// the names that payload sent. (Read batch by batch as the rows were
// written, each new batch stopped the held writes until its request was
// read: a tenth of a 100,000-row apply's writes.)
Result<void> read_ahead_sent_marks(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                   const std::map<std::string, ExactEchoCandidate>& exact_echoes,
                                   const std::map<std::string, std::string>& by_hash, UpsertReadAhead& ahead) {
    std::set<std::string> carried;
    std::map<std::string, std::string> batch_of;
    for (const auto& [mutation_id, candidate] : exact_echoes) {
        ahead.marks.stored.emplace(mutation_id, std::pair(candidate.values_hash, candidate.client_batch_id));
        if (!candidate.values_hash || !candidate.client_batch_id) continue;
        auto row = by_hash.find(candidate.pk_hash);
        if (row == by_hash.end()) continue;
        carried.insert(row->second);
        batch_of.emplace(mutation_id, *candidate.client_batch_id);
    }
    ahead.marks.current = BC_TRY(current_rows(executor, table, std::string(user_id), carried));
    ahead.marks.read = std::move(carried);
    ahead.marks.sent = BC_TRY(sent_columns_of(executor, std::string(user_id), batch_of));
    return {};
}

// The exact echo look-up of `echo_ids` and apply_upsert's reads for the
// upserts that upserts_to_read picks, in one round trip for all of them;
// the look-up goes first, as it would alone.
Result<ShapeReadAhead> read_upserts_ahead(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                          const std::vector<ParsedShapeMessage>& messages,
                                          const std::vector<std::string>& ids,
                                          const std::unordered_map<std::string, std::size_t>& occurrences,
                                          const std::set<std::string>& echo_ids) {
    ShapeReadAhead out;
    UpsertReadAhead& ahead = out.upserts;
    const auto exact_read = exact_echo_candidates_statement(user_id, table.key, echo_ids);
    std::set<std::string> rows, contexts;
    upserts_to_read(table, messages, ids, occurrences, rows, contexts);
    if (rows.empty()) {
        if (exact_read) {
            out.exact_echoes =
                BC_TRY(exact_echo_candidates_of(BC_TRY(query_rows(executor, exact_read->first, exact_read->second))));
        }
        return out;
    }
    Json row_ids = Json::array(), hashes = Json::array(), context_ids = Json::array();
    std::map<std::string, std::string> by_hash;
    for (const auto& id : rows) {
        row_ids.push_back(id);
        auto hash = canonical_json_hash(Json{{"id", id}});
        hashes.push_back(hash);
        by_hash.emplace(std::move(hash), id);
        ahead.local.emplace(id, std::nullopt);
        ahead.latest.emplace(id, std::nullopt);
    }
    for (const auto& id : contexts) {
        context_ids.push_back(id);
        ahead.contexts.emplace(id, std::nullopt);
    }
    const std::string local_sql = BC_TRY(local_state_sql(table, "id = ANY($1::uuid[])"));
    std::vector<Statement> reads;
    if (exact_read) reads.push_back({exact_read->first, exact_read->second});
    reads.push_back({local_sql, {std::move(row_ids)}});
    reads.push_back({latest_mutations_sql, {std::string(user_id), std::string(table.key), std::move(hashes)}});
    if (!contexts.empty()) reads.push_back({context_states_sql, {std::move(context_ids)}});
    auto read = executor.query_rows_together(reads);
    if (exact_read) {
        out.exact_echoes =
            BC_TRY(exact_echo_candidates_of(BC_TRY(statement_rows(read[0], "failed to query sync SQL"))));
        read.erase(read.begin());
    }
    BC_TRY(take_upserts_read(read, !contexts.empty(), by_hash, ahead));
    BC_TRY(read_ahead_sent_marks(executor, user_id, table, out.exact_echoes, by_hash, ahead));
    return out;
}

// Where each message's row stands: the row id of every upsert and delete
// (empty for the rest), the index of each row's last message and how often
// each row occurs; then what the rows read ahead.
struct ShapeRowPlan {
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::size_t> last;
    std::unordered_map<std::string, std::size_t> occurrences;
    ShapeReadAhead read_ahead;
};

Result<ShapeRowPlan> plan_shape_rows(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                     const std::vector<ParsedShapeMessage>& messages) {
    // Only the last message of a row is applied.
    std::vector<std::string> ids(messages.size());
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (const auto* upsert = std::get_if<ParsedUpsert>(&messages[i])) {
            ids[i] = BC_TRY(string_field(upsert->value, "id"));
        } else if (const auto* deletion = std::get_if<ParsedDelete>(&messages[i])) {
            ids[i] = deletion->id;
        } else {
            continue;
        }
        last[ids[i]] = i;
    }

    // The exact echo look-ups of the rows that occur once go in one query;
    // a row given more than once settles its earlier echoes as it goes, so
    // it looks its echoes up one by one.
    std::unordered_map<std::string, std::size_t> occurrences;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (std::holds_alternative<ParsedUpsert>(messages[i]) || std::holds_alternative<ParsedDelete>(messages[i]))
            ++occurrences[ids[i]];
    }
    std::set<std::string> echo_ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::optional<std::string> mutation_id;
        if (const auto* upsert = std::get_if<ParsedUpsert>(&messages[i]))
            mutation_id = apply_last_mutation_id(upsert->value);
        else if (const auto* deletion = std::get_if<ParsedDelete>(&messages[i]))
            mutation_id = deletion->last_client_mutation_id;
        if (mutation_id && occurrences[ids[i]] == 1) echo_ids.insert(std::move(*mutation_id));
    }
    ShapeReadAhead read_ahead =
        BC_TRY(read_upserts_ahead(executor, user_id, table, messages, ids, occurrences, echo_ids));
    return ShapeRowPlan{std::move(ids), std::move(last), std::move(occurrences), std::move(read_ahead)};
}

// What the row loop of one response shares with its steps.
struct ShapeRows {
    DbExecutor& executor;
    OwnEchoWrites& held;
    std::string_view user_id;
    const SyncTable& table;
    bool recovering;
    ShapeMembership& membership;
    const UpsertReadAhead& ahead;
    std::vector<EchoToMark>& echo_marks;
    ShapeApplyResult& result;
    std::set<std::string>& delivered;
    std::unordered_map<std::string, std::size_t>& last;
};

// One upsert message of the response: its echo found, then applied if it is
// its row's last message (an earlier one only settles its echo).
template <class EchoFor>
Result<void> apply_upsert_message(ShapeRows& rows, std::size_t i, const std::string& id, const Json& pk,
                                  const ParsedUpsert* upsert, EchoFor& echo_for) {
    rows.delivered.insert(id);
    if (rows.membership.refetch_delivered) rows.membership.refetch_delivered->insert(id);
    std::optional<EchoMutation> echo;
    const auto mutation_id = apply_last_mutation_id(upsert->value);
    if (rows.table.key != "usage_event" || mutation_id) {
        echo = BC_TRY(echo_for(i, pk, mutation_id, std::nullopt));
        if (echo && echo->op != "insert" && echo->op != "update") echo.reset();
        // A recovery refetch brings rows as the server has them, also
        // when it lost our accepted write: a row that names no writer
        // settles our write only if it changed after we sent it.
        // Otherwise the write stays ours and the end of the refetch
        // sends it again. (A row naming another client is later than
        // our write.)
        if (echo && rows.recovering && !mutation_id &&
            (!echo->sent_at || !BC_TRY(is_row_newer_than_sent_at(rows.executor, upsert->value, *echo->sent_at)))) {
            echo.reset();
        }
        if (echo && echo->is_latest) ++rows.result.own_echoes;
    }
    if (rows.last[id] != i) {
        BC_TRY(apply_settle_intermediate(rows.executor, rows.user_id, rows.table, id, echo));
        ++rows.result.skipped;
        return {};
    }
    const auto outcome = BC_TRY(apply_upsert(rows.executor, rows.user_id, rows.table, upsert->value, echo,
                                             &rows.echo_marks, &rows.ahead, &rows.held));
    if (outcome == outcome_applied) {
        rows.membership.finish_upsert(id);
        ++rows.result.applied;
    } else if (outcome == outcome_deferred) {
        rows.membership.defer_upsert(id, upsert->value);
        ++rows.result.skipped;
    } else {
        rows.membership.finish_upsert(id);
        ++rows.result.skipped;
    }
    return {};
}

// One delete message of the response: checked to be the user's, its echo
// found, then applied if it is its row's last message.
template <class EchoFor>
Result<void> apply_delete_message(ShapeRows& rows, std::size_t i, const std::string& id, const Json& pk,
                                  const ParsedDelete* deletion, EchoFor& echo_for) {
    if (rows.membership.refetch_delivered) rows.membership.refetch_delivered->erase(id);
    if (!rows.table.context_scoped && deletion->value) {
        const Json* owner = apply_member(*deletion->value, "user_id");
        if (owner != nullptr && owner->is_string() && owner->get_ref<const std::string&>() != rows.user_id)
            return fail("{} delete user_id mismatch", rows.table.key);
    }
    auto echo = BC_TRY(echo_for(i, pk, deletion->last_client_mutation_id, std::string("delete")));
    if (echo && echo->is_latest) ++rows.result.own_echoes;
    if (rows.last[id] != i) {
        BC_TRY(apply_settle_intermediate(rows.executor, rows.user_id, rows.table, id, echo));
        ++rows.result.skipped;
        return {};
    }
    const auto outcome = BC_TRY(apply_delete(rows.executor, rows.user_id, rows.table, id, echo));
    if (outcome == outcome_deleted) {
        rows.membership.finish_delete(id);
        ++rows.result.deleted;
    } else if (outcome == outcome_deferred) {
        rows.membership.defer_delete(id);
        ++rows.result.skipped;
    } else {
        rows.membership.finish_delete(id);
        ++rows.result.skipped;
    }
    return {};
}

// After the rows: the held writes sent, the echoes marked, a finished
// recovery reconciled, and the cursor saved.
Result<AppliedShapeResponse> finish_shape_apply(ShapeRows& rows, const ElectricShapeHeaders& headers, bool up_to_date,
                                                const std::string& status, const LoadedMembership& loaded) {
    // The last held rows run while the echoes to mark are made ready.
    BC_TRY(rows.held.send());
    BC_TRY(mark_mutations_echoed_and_maybe_batches(rows.executor, rows.user_id, rows.table.key, rows.echo_marks));

    if (up_to_date && rows.recovering) {
        const auto absent = rows.membership.finish_stale_recovery();
        const auto [deleted, skipped] =
            BC_TRY(reconcile_absent_snapshot_deletes(rows.executor, rows.user_id, rows.table, rows.membership, absent));
        rows.result.deleted += deleted;
        rows.result.skipped += skipped;
        // An accepted write whose echo the whole refetch did not bring is
        // settled and sent again, so that it never stops the shape.
        for (const auto& [id, row] : rows.membership.rows) rows.delivered.insert(id);
        BC_TRY(settle_stale_accepted_echoes(rows.executor, rows.user_id, rows.table, rows.delivered));
    }
    if (up_to_date && rows.membership.refetch_delivered) {
        const auto [deleted, skipped] =
            BC_TRY(apply_drop_undelivered(rows.executor, rows.user_id, rows.table, rows.membership));
        rows.result.deleted += deleted;
        rows.result.skipped += skipped;
    }
    BC_TRY(save_shape_cursor(rows.executor, rows.user_id, rows.table, headers, up_to_date, rows.membership, status,
                             &loaded));
    BC_TRY(set_local(rows.executor, "electric.own_echo", "false"));
    if (up_to_date && rows.recovering && BC_TRY(has_stale_accepted_echo(rows.executor, rows.user_id, rows.table.key))) {
        const std::string text(stale_echo_unresolved_text);
        BC_TRY(mark_shape_state(rows.executor, rows.user_id, rows.table.key, "error", text));
        return AppliedShapeResponse(RecoveryFailed{text});
    }
    rows.result.status = up_to_date ? ShapeApplyStatus::Live : ShapeApplyStatus::CatchingUp;
    return AppliedShapeResponse(ShapeApplied{rows.result});
}

// apply_shape_response, every statement sent through `held`, which is
// `executor`.
Result<AppliedShapeResponse> apply_shape_response_holding(DbExecutor& executor, OwnEchoWrites& held,
                                                          std::string_view user_id, const SyncTable& table,
                                                          const ShapeResponse& response) {
    for (const auto& message : response.messages) {
        if (!apply_control_is(message, "must-refetch")) continue;
        const std::string text = "Shape response requested must-refetch";
        BC_TRY(mark_shape_state(executor, user_id, table.key, "must_refetch", text));
        return AppliedShapeResponse(RefetchRequested{text});
    }
    const ElectricShapeHeaders& headers = response.headers;
    if (!headers.handle || !headers.offset) return fail("shape response is missing Electric cursor headers");
    BC_TRY(set_local(executor, "electric.syncing", "true"));
    bool up_to_date = headers.up_to_date;
    for (const auto& message : response.messages) up_to_date = up_to_date || apply_control_is(message, "up-to-date");

    // Only the membership rows the response can reach are read: those of
    // the ids it names and the held ones; all of them for a move event, and
    // at the end of a recovery, which walks them all.
    auto reach = membership_reach(response.messages);
    auto state = BC_TRY(read_shape_state(executor, user_id, table,
                                         MembershipScope{.every_row = reach.every_row, .ids = std::move(reach.ids)}));
    const bool recovering = state.status == "snapshot";
    if (up_to_date && recovering && !reach.every_row && !state.membership_rows_in_head)
        BC_TRY(load_membership_rows(executor, user_id, table.key, {}, state.membership));
    // Kept to write back only what the response changed.
    const LoadedMembership loaded{state.membership, state.membership_rows_in_head};
    auto materialized = BC_TRY(materialize_shape_messages(response.messages, std::move(state.membership), up_to_date));
    auto& messages = materialized.messages;
    ShapeMembership& membership = materialized.membership;

    auto [ids, last, occurrences, read_ahead] = BC_TRY(plan_shape_rows(executor, user_id, table, messages));
    const auto& exact_echoes = read_ahead.exact_echoes;
    const UpsertReadAhead& ahead = read_ahead.upserts;
    auto echo_for = [&](std::size_t i, const Json& pk, const std::optional<std::string>& mutation_id,
                        const std::optional<std::string>& op) -> Result<std::optional<EchoMutation>> {
        if (mutation_id && occurrences[ids[i]] == 1) {
            auto found = exact_echoes.find(*mutation_id);
            if (found != exact_echoes.end() && found->second.pk_hash == canonical_json_hash(pk) &&
                (!op || found->second.echo.op == *op))
                return std::optional<EchoMutation>(found->second.echo);
        }
        // A row the read-ahead found no outbox mutation of has nothing to
        // echo: every echo look-up asks for one of its mutations.
        if (auto latest = ahead.latest.find(ids[i]); latest != ahead.latest.end() && !latest->second)
            return std::optional<EchoMutation>();
        return find_echo_mutation(executor, user_id, table.key, pk, mutation_id, op);
    };

    // The echoes of applied rows are marked together once every row is
    // applied: until then only the row's own messages, all applied by then,
    // look at its mutations, and what follows the loop sees them marked.
    std::vector<EchoToMark> echo_marks;
    ShapeApplyResult result;
    std::set<std::string> delivered;
    ShapeRows rows{executor, held, user_id, table, recovering, membership, ahead, echo_marks, result, delivered, last};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& id = ids[i];
        const Json pk = {{"id", id}};
        if (const auto* upsert = std::get_if<ParsedUpsert>(&messages[i])) {
            BC_TRY(apply_upsert_message(rows, i, id, pk, upsert, echo_for));
        } else if (const auto* deletion = std::get_if<ParsedDelete>(&messages[i])) {
            BC_TRY(apply_delete_message(rows, i, id, pk, deletion, echo_for));
        }
    }
    return finish_shape_apply(rows, headers, up_to_date, state.status, loaded);
}

}  // namespace

Result<AppliedShapeResponse> apply_shape_response(DbExecutor& executor, std::string_view user_id,
                                                  const SyncTable& table, const ShapeResponse& response) {
    // Own echoes of one batch read its sent columns once.
    SentColumnsScope sent_columns;
    OwnEchoWrites held(executor, table, std::string(user_id));
    auto applied = apply_shape_response_holding(held, held, user_id, table, response);
    // A held write fails where it would have failed alone: the response
    // ends with its failure, whatever later statement found it.
    // Only what is already on its way is answered: rows still held were
    // never sent.
    if (!applied) (void)held.answer();
    if (!applied && held.failure()) return std::unexpected(*held.failure());
    if (applied) BC_TRY(held.finish());
    return applied;
}

}  // namespace bc::plugins::db::sync
