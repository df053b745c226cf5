// The backend's reply to a write batch, failed sends, and the outbox's
// clean-up.

#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::sync {

namespace {

// Checks the backend's reply to a write batch against the request stored for it, then records the
// outcome on the batch, its mutations and the local rows. apply_sync_write_response leads: it
// reads the stored batch, has validate_write_response compare the two JSON documents, and runs
// apply_write_response in one transaction. A local row with a stored hash is marked sent when its
// columns still hash to what was sent, so later edits stay unsent. SentColumnsScope and the
// read-ahead functions supply the sent column names without a query per mutation. The remaining
// entry points record failed sends, revive stuck ones and delete old records.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A JSON integer within int64.
std::optional<std::int64_t> int64_value(const Json* value) {
    // An absent member and one of the wrong type give the same empty result, so callers need one
    // check for both.
    if (!value) return std::nullopt;
    // The unsigned case has to come first, because is_number_integer is true for unsigned numbers
    // too, and reading a large one as int64 would wrap. 9223372036854775808, one above the int64
    // maximum, gives nothing here instead of a negative number.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // Numbers stored as floating point fall through to the empty result, so 3.0 does not count as
    // the integer 3.
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// Two absent members are equal, but an absent one differs from an explicit null, which is stricter
// than same_pk. Present values are compared through their stable serialised text.
bool same_value(const Json* a, const Json* b) {
    if (!a || !b) return !a && !b;
    return stable_json_string(*a) == stable_json_string(*b);
}

// Absent counts as null.
bool same_pk(const Json* a, const Json* b) {
    // A named static lets both branches below bind to an existing object, so neither primary key
    // is copied for the comparison.
    static const Json null;
    return stable_json_string(a ? *a : null) == stable_json_string(b ? *b : null);
}

// The condition names the table by the alias "target", so a statement using it must give its table
// that alias. user_param is the number of the placeholder holding the user id; the callers here
// pass 2 because $1 carries the row id or ids.
std::string owner_for(const SyncTable& table, int user_param) { return owner_condition(table, "target", user_param); }

// The "values" of a mutation as its batch's stored request carries them.
Result<Json> sent_mutation_values(DbExecutor& executor, const std::string& user, const std::string& batch,
                                  const std::string& mutation_id) {
    auto row = BC_TRY(query_one(executor,
                                "SELECT element->'values' AS sent_values FROM sync_outbox_batch batch, "
                                "jsonb_array_elements(batch.request_json->'mutations') element WHERE batch.user_id = "
                                "$1::uuid AND batch.client_batch_id = $2 AND element->>'client_mutation_id' = $3 "
                                "LIMIT 1",
                                {user, batch, mutation_id}));
    // No matching element yields a null Json rather than an error. value_names turns that into an
    // empty list of columns.
    const Json* values = row ? member(*row, "sent_values") : nullptr;
    if (!values) return Json();
    return json_or_parse(*values);
}

}  // namespace

// Works on the two JSON documents alone and writes nothing, so a reply that fails here leaves the
// database as it was. On success it splits the results into applied and rejected and chooses the
// batch status.
Result<ValidatedWriteResponse> validate_write_response(const Json& request, const Json& response) {
    if (!same_value(member(request, "client_batch_id"), member(response, "client_batch_id")))
        return fail("sync write response client_batch_id mismatch");
    const Json* mutations = member(request, "mutations");
    if (!mutations || !mutations->is_array()) return fail("sync write request mutations must be array");
    const Json* results = member(response, "results");
    if (!results || !results->is_array()) return fail("sync write response results must be array");
    // Equal counts, together with the distinct in-range indexes checked below, mean that each
    // mutation has exactly one result. For three mutations the indexes 2, 0, 1 pass, while 0, 0, 1
    // fails at the second 0.
    if (results->size() != mutations->size()) return fail("sync write response result count mismatch");

    ValidatedWriteResponse out;
    std::set<std::int64_t> seen;
    std::set<std::int64_t> rejected_positions;
    for (const auto& entry : *results) {
        const auto index = int64_value(member(entry, "index"));
        if (!index) return fail("sync write result has invalid index");
        // The range tests come before the insert, so a bad index is not recorded. After this line
        // the index can be used to subscript the request's mutations.
        if (*index < 0 || static_cast<std::uint64_t>(*index) >= mutations->size() || !seen.insert(*index).second)
            return fail("sync write result index mismatch");
        const Json& sent = (*mutations)[static_cast<std::size_t>(*index)];
        // The result must repeat what was sent at that index. Since same_value is used, a name
        // missing on both sides passes, and a name missing on one side fails.
        for (const char* name : {"table", "op", "client_mutation_id"}) {
            if (!same_value(member(entry, name), member(sent, name)))
                return fail(fmt::format("sync write result {} mismatch", name));
        }
        if (!same_pk(member(entry, "pk"), member(sent, "pk"))) return fail("sync write result pk mismatch");
        const Json* status = member(entry, "status");
        if (status && status->is_string() && status->get<std::string>() == "applied") {
            // Zero is a valid count. For an insert it later makes apply_write_response take the
            // path for a row the backend already had.
            const auto affected = int64_value(member(entry, "affected_rows"));
            if (!affected || *affected < 0) return fail("sync write applied result has invalid affected_rows");
            // Entries are kept in the order of the reply, not of their indexes, and
            // apply_write_response works through them in that order.
            out.applied.push_back(entry);
        } else if (status && status->is_string() && status->get<std::string>() == "rejected") {
            // The position is remembered so that the separate "rejected" list can be matched
            // against these results further down.
            rejected_positions.insert(*index);
            out.rejected.push_back(entry);
        } else {
            return fail("sync write result has invalid status");
        }
    }
    // The totals the reply states about itself must agree with its results. With two applied and
    // one rejected, "accepted" must be 2 and "rejected" must hold one item.
    const auto accepted = int64_value(member(response, "accepted"));
    if (!accepted || *accepted < 0) return fail("sync write response accepted count is invalid");
    if (static_cast<std::uint64_t>(*accepted) != out.applied.size())
        return fail("sync write response accepted count mismatch");
    const Json* rejected = member(response, "rejected");
    if (!rejected || !rejected->is_array()) return fail("sync write response rejected must be array");
    if (rejected->size() != out.rejected.size()) return fail("sync write response rejected count mismatch");
    std::set<std::int64_t> rejected_seen;
    for (const auto& item : *rejected) {
        const auto index = int64_value(member(item, "index"));
        if (!index) return fail("sync write rejected item has invalid index");
        // Positions in this set were range-checked in the loop above, so membership also makes the
        // subscript below valid. Equal sizes, membership and no repeats together prove that both
        // lists name the same positions.
        if (!rejected_positions.contains(*index) || !rejected_seen.insert(*index).second)
            return fail("sync write rejected item index mismatch");
        const Json& sent = (*mutations)[static_cast<std::size_t>(*index)];
        if (!same_value(member(item, "table"), member(sent, "table")))
            return fail("sync write rejected item table mismatch");
        if (!same_pk(member(item, "pk"), member(sent, "pk"))) return fail("sync write rejected item pk mismatch");
    }
    // Rejections do not fail the batch as a whole; they give it a status of its own, which
    // drop_old_batches_sql looks for when it deletes old batches. A reply with no results for an
    // empty request counts as "acked".
    out.batch_status = out.rejected.empty() ? "acked" : "acked_with_rejections";
    return out;
}

namespace {

// The member names of a mutation's "values" (none unless it is an object).
std::vector<std::string> value_names(const Json& values) {
    std::vector<std::string> names;
    if (values.is_object()) {
        for (const auto& [name, value] : values.items()) names.push_back(name);
    }
    return names;
}

// Whether a row as current_rows reads it holds the columns `names` with the
// values that hashed to `values_hash`.
bool columns_hash_to(const Json& current, const std::vector<std::string>& names, std::string_view values_hash) {
    // These views point into `names`, which must stay unchanged until the hash has been computed.
    const std::vector<std::string_view> columns(names.begin(), names.end());
    return canonical_json_hash(value_object_for_columns(current, columns)) == values_hash;
}

// Reads one row and hashes the named columns as they are now. Columns the mutation did not send
// are left out of the hash, so a change to one of them does not make the payload look stale.
Result<bool> row_carries_columns(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                                 std::string_view row_id, const std::vector<std::string>& names,
                                 std::string_view values_hash) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    auto row = BC_TRY(query_one(executor,
                                fmt::format("SELECT to_jsonb(row_data) AS row_json FROM (SELECT {} FROM {} target "
                                            "WHERE target.id = $1::uuid AND {}) row_data",
                                            BC_TRY(dirty_row_select_list(table)), local, owner_for(table, 2)),
                                {std::string(row_id), std::string(user_id)}));
    // A row that is gone or belongs to another user counts as not carrying the payload, which is
    // an ordinary answer and not an error.
    if (!row) return false;
    return columns_hash_to(BC_TRY(parse_row_json(*row)), names, values_hash);
}

// Holds the innermost live scope of this thread. Code on another thread does not see it and falls
// back to its own query.
thread_local SentColumnsScope* sent_columns_scope = nullptr;

}  // namespace

// Scopes nest by remembering the one they replace. They must be destroyed on the same thread and
// in the reverse order of their creation, or the pointer would be set back to the wrong scope.
SentColumnsScope::SentColumnsScope() : m_outer(sent_columns_scope) { sent_columns_scope = this; }

SentColumnsScope::~SentColumnsScope() { sent_columns_scope = m_outer; }

// Null when no scope is open on this thread, in which case sent_marks queries the stored request
// for each mutation.
SentColumnsScope* SentColumnsScope::current() { return sent_columns_scope; }

// Reads and parses a batch's stored request once and keeps the column names of its mutations, so
// that many mutations of one batch cost one query. A batch or mutation that is not found gives an
// empty list. The list is returned as a copy, so it outlives the eviction of its batch.
Result<std::vector<std::string>> SentColumnsScope::columns(DbExecutor& executor, const std::string& user,
                                                           const std::string& batch, const std::string& mutation_id) {
    auto key = std::pair(user, batch);
    auto found = m_batches.find(key);
    if (found == m_batches.end()) {
        auto row = BC_TRY(query_one(executor,
                                    "SELECT request_json FROM sync_outbox_batch WHERE user_id = $1::uuid AND "
                                    "client_batch_id = $2",
                                    {user, batch}));
        // Filled completely before anything is cached. A failed query or parse returns early and
        // leaves no half-read batch behind for the next call.
        std::map<std::string, std::vector<std::string>> sent;
        const Json* stored = row ? member(*row, "request_json") : nullptr;
        if (stored && !stored->is_null()) {
            const Json request = BC_TRY(json_or_parse(*stored));
            const Json* mutations = member(request, "mutations");
            if (mutations && mutations->is_array()) {
                for (const auto& mutation : *mutations) {
                    const Json* id = member(mutation, "client_mutation_id");
                    // The first mutation with a given id wins, the same choice that
                    // sent_values_by_id and sent_columns_of make. Taking a later one could pair a
                    // stored hash with the wrong columns.
                    if (!id || !id->is_string() || sent.contains(id->get<std::string>())) continue;
                    const Json* values = member(mutation, "values");
                    sent.emplace(id->get<std::string>(), values ? value_names(*values) : std::vector<std::string>());
                }
            }
        }
        // Drops the batch that was read first, whether or not it was used recently, to bound the
        // memory held. m_order and m_batches must hold the same keys, so both are changed together
        // here and below.
        if (m_order.size() >= sent_columns_batches) {
            m_batches.erase(m_order.front());
            m_order.erase(m_order.begin());
        }
        // The key is copied into the order list before the next line moves it into the map;
        // swapping the two would store a moved-from key.
        m_order.push_back(key);
        found = m_batches.emplace(std::move(key), std::move(sent)).first;
    }
    auto names = found->second.find(mutation_id);
    return names == found->second.end() ? std::vector<std::string>() : names->second;
}

// Returns the rows by their "id" as the database writes it. An id that does not exist or is not
// the user's is simply missing from the map, so callers must treat absence as an answer.
Result<std::map<std::string, Json>> current_rows(DbExecutor& executor, const SyncTable& table, const std::string& user,
                                                 const std::set<std::string>& ids) {
    std::map<std::string, Json> out;
    // An empty set skips the query altogether. write_plain_run relies on this when no step of a
    // table has a hash to check.
    if (ids.empty()) return out;
    Json array = Json::array();
    for (const auto& id : ids) array.push_back(id);
    auto rows = BC_TRY(query_rows(executor,
                                  fmt::format("SELECT to_jsonb(row_data) AS row_json FROM (SELECT {} FROM {} target "
                                              "WHERE target.id = ANY($1::uuid[]) AND {}) row_data",
                                              BC_TRY(dirty_row_select_list(table)),
                                              BC_TRY(sql_identifier(table.local_table)), owner_for(table, 2)),
                                  {std::move(array), user}));
    for (auto& row : rows) {
        Json current = BC_TRY(parse_row_json(row));
        std::string id = BC_TRY(string_field(current, "id"));
        out.insert_or_assign(std::move(id), std::move(current));
    }
    return out;
}

// Several mutations can share one entry of `lists`, with `of` mapping an id to its position. Null
// means the mutation was not asked about, which differs from a pointer to an empty list. The
// pointer is valid as long as this object and its lists are unchanged.
const std::vector<std::string>* SentColumnNames::find(const std::string& mutation_id) const {
    auto found = of.find(mutation_id);
    return found == of.end() ? nullptr : &lists[found->second];
}

namespace {

// Every mutation of the asked batches' requests with a string id, in the
// order SentColumnsScope reads them, with the names of its values (null
// unless they are an object). A request's mutations are expanded once.
constexpr std::string_view sent_columns_sql =
    "SELECT batch.client_batch_id, element.value->>'client_mutation_id' AS client_mutation_id, CASE WHEN "
    "jsonb_typeof(element.value->'values') = 'object' THEN (SELECT jsonb_agg(name.key ORDER BY name.position) FROM "
    "jsonb_object_keys(element.value->'values') WITH ORDINALITY AS name(key, position)) END AS names "
    "FROM sync_outbox_batch batch CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN "
    "jsonb_typeof(batch.request_json->'mutations') = 'array' THEN batch.request_json->'mutations' ELSE "
    "'[]'::jsonb END) WITH ORDINALITY AS element(value, position) WHERE batch.user_id = $1::uuid AND "
    "batch.client_batch_id = ANY($2::text[]) AND jsonb_typeof(element.value->'client_mutation_id') = 'string' "
    "ORDER BY batch.client_batch_id, element.position";

// The names of one answer row of sent_columns_sql.
Result<std::vector<std::string>> sent_column_names(const Json& row) {
    std::vector<std::string> names;
    const Json* stored = member(row, "names");
    // Null stands for values that were not an object, and gives no names, as value_names does for
    // the same input.
    if (!stored || stored->is_null()) return names;
    const Json list = BC_TRY(json_or_parse(*stored));
    if (!list.is_array()) return fail("sync outbox sent column names must be an array");
    for (const auto& name : list) {
        if (!name.is_string()) return fail("sync outbox sent column name must be a string");
        names.push_back(name.get<std::string>());
    }
    return names;
}

}  // namespace

// Takes a map from mutation id to batch id and answers it with one query. Every mutation in the
// map gets an entry on success, so a later find returns null just for ids that were not in it.
Result<SentColumnNames> sent_columns_of(DbExecutor& executor, const std::string& user,
                                        const std::map<std::string, std::string>& batch_of) {
    SentColumnNames out;
    if (batch_of.empty()) return out;
    // Many mutations usually share a batch, so the set reduces the query to distinct batch ids.
    std::set<std::string> batches;
    for (const auto& [mutation, batch] : batch_of) batches.insert(batch);
    Json batch_ids = Json::array();
    for (const auto& batch : batches) batch_ids.push_back(batch);
    std::map<std::vector<std::string>, std::size_t> list_of;
    auto keep = [&](const std::string& mutation, std::vector<std::string> names) {
        // The list's future position is offered as the value. A new list gets lists.size() and is
        // appended by the next line; a known one keeps its older, smaller position. The first list
        // gets 0 and makes the size 1, so the same names met again still give 0, which is not 1,
        // and nothing is appended.
        auto list = list_of.try_emplace(std::move(names), out.lists.size()).first;
        if (list->second == out.lists.size()) out.lists.push_back(list->first);
        out.of.emplace(mutation, list->second);
    };
    for (const auto& row : BC_TRY(query_rows(executor, sent_columns_sql, {user, std::move(batch_ids)}))) {
        const std::string mutation = BC_TRY(string_field(row, "client_mutation_id"));
        auto wanted = batch_of.find(mutation);
        // The first time a request names a mutation is the one read.
        if (wanted == batch_of.end() || wanted->second != BC_TRY(string_field(row, "client_batch_id")) ||
            out.of.contains(mutation))
            continue;
        keep(mutation, BC_TRY(sent_column_names(row)));
    }
    for (const auto& [mutation, batch] : batch_of) {
        // Mutations the query did not return get an empty list. Without this, sent_marks would see
        // null for them and go back to the database.
        if (!out.of.contains(mutation)) keep(mutation, {});
    }
    return out;
}

// Takes the column names from `values` as the caller holds them, not from the stored request, so
// the hash must belong to those same values.
Result<bool> row_still_carries_payload(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                                       std::string_view row_id, const Json& values, std::string_view values_hash) {
    return row_carries_columns(executor, table, user_id, row_id, value_names(values), values_hash);
}

namespace {

// An applied entry that only settles its own mutation row and, when accepted,
// marks its local row sent. Runs of these are written together; anything
// else runs in its place in the order, after the run before it is written.
struct PlainApplied {
    std::string mutation_id;
    // Borrowed from the `applied` list, which must stay in place until write_plain_run has written
    // the run.
    const Json* entry = nullptr;
    std::string status;
    const SyncTable* table = nullptr;
    std::string row_id;
    // False leaves the local row out of the run's second statement entirely, in which case
    // clear_new has no effect either.
    bool mark = false;
    bool clear_new = false;
    // Empty means there is nothing to compare, and the row is then marked without a payload check.
    std::optional<std::string> values_hash;
    // Borrowed from the parsed request, and null when the request holds no such mutation or no
    // values for it.
    const Json* sent_values = nullptr;
};

// The status is an empty string when the stored one is not text, so it cannot be mistaken for
// "echoed".
struct StoredMutation {
    std::string status;
    std::optional<std::string> values_hash;
};

// The stored status and values hash of the batch's mutations among `ids`.
Result<std::map<std::string, StoredMutation>> stored_mutations(DbExecutor& executor, const std::string& user,
                                                               const std::string& batch, const Json& ids) {
    std::map<std::string, StoredMutation> out;
    if (ids.empty()) return out;
    auto rows =
        BC_TRY(query_rows(executor,
                          "SELECT client_mutation_id, status, values_hash FROM sync_outbox_mutation WHERE "
                          "user_id = $1::uuid AND client_batch_id = $2 AND client_mutation_id = ANY($3::text[])",
                          {user, batch, ids}));
    for (const auto& row : rows) {
        const Json* id = member(row, "client_mutation_id");
        const Json* status = member(row, "status");
        const Json* hash = member(row, "values_hash");
        if (!id || !id->is_string()) continue;
        out.insert_or_assign(id->get<std::string>(),
                             StoredMutation{status && status->is_string() ? status->get<std::string>() : std::string(),
                                            hash && hash->is_string() ? std::optional(hash->get<std::string>())
                                                                      : std::nullopt});
    }
    return out;
}

// The "values" each mutation of the stored request sent, by mutation id (the
// first mutation of an id, as the stored request is read in order).
std::map<std::string, const Json*> sent_values_by_id(const Json& request) {
    std::map<std::string, const Json*> out;
    const Json* mutations = member(request, "mutations");
    if (!mutations || !mutations->is_array()) return out;
    for (const auto& mutation : *mutations) {
        const Json* id = member(mutation, "client_mutation_id");
        if (!id || !id->is_string()) continue;
        // emplace keeps an existing entry, which is what makes the first mutation of an id win.
        // The pointers refer into `request`, so it has to outlive the map.
        out.emplace(id->get<std::string>(), member(mutation, "values"));
    }
    return out;
}

// The id as the database writes it, so that rows read back are found by it.
std::string canonical_row_id(const std::string& id) {
    // An id that does not parse as a UUID is used as it stands. Others are brought to one
    // spelling, since the reply may write an id differently from the text that to_jsonb gives.
    auto canonical = uuid::parse_canonical(id);
    return canonical ? *canonical : id;
}

// Writes a run of plain entries: their mutation rows in one statement, then
// per table the marks of their local rows in one statement, with the same
// payload check and the same flags as mark_rows_sent_for_mutation row by row.
Result<void> write_plain_run(DbExecutor& executor, const std::string& user, const std::string& batch,
                             std::string_view sent_at, std::vector<PlainApplied>& run) {
    if (run.empty()) return {};
    // A mutation given twice keeps what its last entry wrote.
    std::map<std::string, std::size_t> last_of;
    // One entry per mutation is needed for the statement below: when several source rows match one
    // target row in UPDATE ... FROM, PostgreSQL applies just one of them and does not say which.
    // If entries 0 and 3 name the same mutation, entry 3 is written.
    for (std::size_t i = 0; i < run.size(); ++i) last_of.insert_or_assign(run[i].mutation_id, i);
    Json ids = Json::array(), entries = Json::array(), statuses = Json::array();
    // The three arrays are filled side by side, because unnest pairs them by position.
    for (const auto& [id, i] : last_of) {
        ids.push_back(id);
        entries.push_back(*run[i].entry);
        statuses.push_back(run[i].status);
    }
    // COALESCE keeps the time of the first echo when a reply is applied again. The status needs no
    // guard here, since the caller already gave mutations that were stored as echoed the status
    // "echoed".
    BC_TRY(exec(executor,
                "UPDATE sync_outbox_mutation AS mutation SET status = result.status, response_json = result.entry, "
                "accepted_at = now(), echoed_at = CASE WHEN result.status = 'echoed' THEN COALESCE(mutation.echoed_at, "
                "now()) ELSE mutation.echoed_at END, updated_at = now(), last_error = NULL FROM unnest($3::text[], "
                "$4::jsonb[], $5::text[]) AS result(id, entry, status) WHERE mutation.user_id = $1::uuid AND "
                "mutation.client_batch_id = $2 AND mutation.client_mutation_id = result.id",
                {user, batch, std::move(ids), std::move(entries), std::move(statuses)}));

    // Local rows live in different tables, and one UPDATE can address one table, so the steps are
    // grouped first. Entries without `mark` drop out here.
    std::map<const SyncTable*, std::vector<const PlainApplied*>> by_table;
    for (const auto& step : run) {
        if (step.mark) by_table[step.table].push_back(&step);
    }
    for (const auto& [table, steps] : by_table) {
        std::set<std::string> checked;
        for (const auto* step : steps) {
            if (step->values_hash) checked.insert(canonical_row_id(step->row_id));
        }
        // The rows are read in one query for the table before its marks are written, so every
        // check below sees the same state of them.
        const auto current = BC_TRY(current_rows(executor, *table, user, checked));
        // Per row: marked sent, and `new` cleared, when any of its entries asks.
        std::map<std::string, std::pair<bool, bool>> flags;
        for (const auto* step : steps) {
            bool carries = true;
            if (step->values_hash) {
                auto found = current.find(canonical_row_id(step->row_id));
                const auto names = step->sent_values ? value_names(*step->sent_values) : std::vector<std::string>();
                // A row missing from `current` fails the check, so a row that was deleted or
                // changed hands is not marked as sent.
                carries = found != current.end() && columns_hash_to(found->second, names, *step->values_hash);
            }
            // Merges all entries for a row, because the UPDATE may see it just once. If an
            // insert's hash no longer matches but a following update's does, the pairs (false,
            // true) and (true, false) merge to (true, true): the row is marked sent and `new` is
            // cleared.
            auto& [mark, clear_new] = flags[step->row_id];
            mark = mark || carries;
            clear_new = clear_new || step->clear_new;
        }
        Json rows = Json::array(), marks = Json::array(), clears = Json::array();
        for (const auto& [id, flag] : flags) {
            rows.push_back(id);
            marks.push_back(flag.first);
            clears.push_back(flag.second);
        }
        const auto local = BC_TRY(sql_identifier(table->local_table));
        // The two flags are independent. For a row edited five seconds after sent_at with both
        // flags set, sent_to_server keeps its value because of the later updated_at, while `new`
        // still becomes false. With clear_new unset, the WHERE clause leaves that row unwritten.
        // The time test catches edits that the hash alone would miss, such as a change to a column
        // that was not sent.
        BC_TRY(exec(executor,
                    fmt::format("UPDATE {} AS target SET sent_to_server = CASE WHEN row_mark.mark AND "
                                "target.updated_at <= $3::timestamptz THEN true ELSE target.sent_to_server END, "
                                "\"new\" = CASE WHEN row_mark.clear_new THEN false ELSE target.\"new\" END FROM "
                                "unnest($1::uuid[], $4::bool[], $5::bool[]) AS row_mark(id, mark, clear_new) WHERE "
                                "target.id = row_mark.id AND {} AND ((row_mark.mark AND target.updated_at <= "
                                "$3::timestamptz) OR row_mark.clear_new)",
                                local, owner_for(*table, 2)),
                    {std::move(rows), user, std::string(sent_at), std::move(marks), std::move(clears)}));
    }
    // Empties the vector for reuse, so the caller can keep adding to it and a second call does not
    // write the same entries again.
    run.clear();
    return {};
}

// Gathers the ids for the single read of stored mutations. Repeated ids are harmless, since they
// are used in an ANY condition.
Json applied_mutation_ids(const std::vector<Json>& applied) {
    Json entry_ids = Json::array();
    for (const auto& entry : applied) {
        if (const Json* id = member(entry, "client_mutation_id"); id && id->is_string()) entry_ids.push_back(*id);
    }
    return entry_ids;
}

Result<void> send_held_row_again(DbExecutor& executor, const SyncTable& table, const std::string& user,
                                 const std::string& row_id) {
    const auto local = BC_TRY(sql_identifier(table.local_table));
    // In this table a live row is set to sent and its list of modified columns is emptied, so the
    // held values are not queued again. A deleted row gets sent_to_server = false and so still
    // counts as unsent.
    if (table.key == "usage_event") {
        BC_TRY(exec(executor,
                    fmt::format("UPDATE {} target SET \"new\" = false, modified_columns = ARRAY[]::text[], "
                                "sent_to_server = NOT deleted WHERE target.id = $1::uuid AND {}",
                                local, owner_for(table, 2)),
                    {row_id, user}));
    } else {
        // Clears `new` and the sent flag together, so the row is unsent but no longer an insert. A
        // row deleted in the meantime does not match and keeps its flags.
        BC_TRY(exec(executor,
                    fmt::format("UPDATE {} target SET \"new\" = false, sent_to_server = false WHERE "
                                "target.id = $1::uuid AND {} AND target.deleted = false",
                                local, owner_for(table, 2)),
                    {row_id, user}));
    }
    return {};
}

// Rejections, checked in order, then written in one statement (a mutation
// given twice keeps its last entry).
Result<void> write_rejections(DbExecutor& executor, const std::string& user, const std::string& batch,
                              const std::vector<Json>& rejected) {
    // The pointers refer into `rejected`, which the caller keeps alive for the whole call. Nothing
    // is written until every entry has passed the checks in this loop.
    std::map<std::string, std::pair<const Json*, std::string>> refused;
    for (const auto& entry : rejected) {
        if (!entry.is_object()) return fail("rejected sync result must be object");
        std::string mutation_id = BC_TRY(string_field(entry, "client_mutation_id"));
        const Json* reason = member(entry, "reason");
        std::string text =
            reason && reason->is_string() ? reason->get<std::string>() : std::string(default_rejection_text);
        refused.insert_or_assign(std::move(mutation_id), std::pair(&entry, std::move(text)));
    }
    if (!refused.empty()) {
        Json ids = Json::array(), entries = Json::array(), reasons = Json::array();
        for (const auto& [id, refusal] : refused) {
            ids.push_back(id);
            entries.push_back(*refusal.first);
            reasons.push_back(refusal.second);
        }
        // A mutation already stored as echoed is skipped, so a refusal that arrives after the echo
        // cannot undo it. The reason goes into last_error, with the default text when the reply
        // gave none.
        BC_TRY(exec(executor,
                    "UPDATE sync_outbox_mutation AS mutation SET status = 'rejected', response_json = refusal.entry, "
                    "updated_at = now(), last_error = refusal.reason FROM unnest($3::text[], $4::jsonb[], $5::text[]) "
                    "AS refusal(id, entry, reason) WHERE mutation.user_id = $1::uuid AND mutation.client_batch_id = $2 "
                    "AND mutation.client_mutation_id = refusal.id AND mutation.status <> 'echoed'",
                    {user, batch, std::move(ids), std::move(entries), std::move(reasons)}));
    }
    return {};
}

}  // namespace

// Writes go out while entries are still being checked, so this has to run inside one transaction,
// as apply_sync_write_response does; otherwise an error midway would leave part of the reply
// recorded. It works in the order batch row, applied entries, rejections, and last the check
// whether the whole batch is echoed.
Result<void> apply_write_response(DbExecutor& executor, std::string_view user_id, std::string_view client_batch_id,
                                  std::string_view batch_status, const Json& request, const Json& response,
                                  const std::vector<Json>& applied, std::string_view sent_at,
                                  const std::vector<Json>& rejected) {
    // Set before the first write so that it covers the statements below.
    BC_TRY(set_local(executor, "electric.bypass_triggers", "true"));
    // The statements below join whole batches given as arrays; a plan made
    // for arrays of unknown length joins them row by row against each other.
    BC_TRY(set_local(executor, "plan_cache_mode", "force_custom_plan"));
    // Applying a reply again is harmless to the batch's progress: an echoed batch stays echoed,
    // and the first acked_at is kept. Clearing next_retry_at and last_error removes what an
    // earlier failed attempt left.
    BC_TRY(exec(executor,
                "UPDATE sync_outbox_batch SET status = CASE WHEN status = 'echoed' THEN 'echoed' ELSE $3 END, "
                "response_json = $4::jsonb, acked_at = COALESCE(acked_at, now()), next_retry_at = NULL, "
                "last_error = NULL WHERE user_id = $1::uuid AND client_batch_id = $2",
                {std::string(user_id), std::string(client_batch_id), std::string(batch_status), response}));
    const std::string user(user_id), batch(client_batch_id);
    // The stored rows of every entry in one read; only a settled delete
    // changes other mutations' status, and the rows are read again after it.
    const Json entry_ids = applied_mutation_ids(applied);
    auto stored_rows = BC_TRY(stored_mutations(executor, user, batch, entry_ids));
    const auto sent_values = sent_values_by_id(request);
    // Collects consecutive entries that can be written together. It is flushed before an entry
    // that needs its own statements, so an update of a row is written before a delete of that row
    // which follows it in the reply.
    std::vector<PlainApplied> run;
    for (const auto& entry : applied) {
        if (!entry.is_object()) return fail("applied sync result must be object");
        const std::string mutation_id = BC_TRY(string_field(entry, "client_mutation_id"));
        const std::string key = BC_TRY(string_field(entry, "table"));
        const std::string op = BC_TRY(string_field(entry, "op"));
        const SyncTable* table = table_by_key(key);
        if (!table) return fail(fmt::format("unsupported sync result table {}", key));
        const Json* pk = member(entry, "pk");
        const Json* pk_id = pk ? member(*pk, "id") : nullptr;
        if (!pk_id || !pk_id->is_string()) return fail("sync result pk.id is invalid");
        const std::string row_id = pk_id->get<std::string>();
        auto stored = stored_rows.find(mutation_id);
        // A reply for a mutation the outbox no longer holds stops the whole application, and does
        // not skip that entry.
        if (stored == stored_rows.end()) return fail("sync outbox mutation not found");
        const auto affected = int64_value(member(entry, "affected_rows"));
        if (!affected) return fail("applied sync result has invalid affected_rows");
        // Copied into a bool because the map behind `stored` may be replaced further down in this
        // pass.
        const bool echoed = stored->second.status == "echoed";

        // The echo came before the reply, so just the mutation row is refreshed. With `mark`
        // false, the local row's flags are left as they are.
        if (echoed && op != "delete") {
            run.push_back({mutation_id, &entry, "echoed", table, row_id, false, false, std::nullopt, nullptr});
            continue;
        }
        // Updates count as accepted whatever their row count, and inserts when at least one row
        // was affected. An insert with affected_rows 1 joins the run with clear_new set, an update
        // with 0 joins it without, and an insert with 0 goes to the last branch below.
        if (op != "delete" && !(op == "insert" && *affected == 0)) {
            auto sent = sent_values.find(mutation_id);
            run.push_back({mutation_id, &entry, "accepted_waiting_echo", table, row_id, true, op == "insert",
                           stored->second.values_hash, sent == sent_values.end() ? nullptr : sent->second});
            continue;
        }
        // The rest runs in its place, after what came before it.
        BC_TRY(write_plain_run(executor, user, batch, sent_at, run));
        // Writes the same columns as the first statement of write_plain_run, but for this one
        // mutation, so that the steps around it can run in a fixed order.
        auto set_status = [&](std::string_view status) {
            return exec(executor,
                        "UPDATE sync_outbox_mutation SET status = $5, response_json = $4::jsonb, accepted_at = now(), "
                        "echoed_at = CASE WHEN $5 = 'echoed' THEN COALESCE(echoed_at, now()) ELSE echoed_at END, "
                        "updated_at = now(), last_error = NULL WHERE user_id = $1::uuid AND client_batch_id = $2 AND "
                        "client_mutation_id = $3",
                        {user, batch, mutation_id, entry, std::string(status)});
        };
        if (op == "delete" && !echoed) {
            BC_TRY(mark_restored_after_delete(executor, *table, user, row_id, sent_at));
            BC_TRY(set_status("accepted_waiting_echo"));
            BC_TRY(mark_rows_sent(executor, *table, user, row_id, false, sent_at));
        } else if (op == "delete") {
            BC_TRY(set_status("echoed"));
            BC_TRY(mark_rows_sent(executor, *table, user, row_id, false, sent_at));
            BC_TRY(mark_mutation_echoed_and_maybe_batch(executor, user, mutation_id));
            // The assignment invalidates the `stored` iterator, so nothing later in this pass may
            // use it. The next entry looks itself up in the fresh map and may now find itself
            // echoed.
            stored_rows = BC_TRY(stored_mutations(executor, user, batch, entry_ids));
        } else {
            // The backend had the row already: no echo will come, so what
            // this device holds goes again as an update.
            BC_TRY(send_held_row_again(executor, *table, user, row_id));
            BC_TRY(set_status("echoed"));
        }
    }
    // Writes the entries after the last one that needed its own statements. In a reply made of
    // plain entries alone, this is the one call that writes anything.
    BC_TRY(write_plain_run(executor, user, batch, sent_at, run));

    BC_TRY(write_rejections(executor, user, batch, rejected));
    // Comes last so that it works with the statuses written by the steps above, rejections
    // included.
    return maybe_mark_batch_echoed(executor, user, batch);
}

namespace {

// The marks of mark_rows_sent_for_mutation once the mutation's stored
// values_hash and batch are known; `carries` tells whether the row's current
// columns of the given names still hash to the values_hash.
// `known`, when given, are the names the mutation sent, read before.
template <class Carries>
Result<RowSentMarks> sent_marks(DbExecutor& executor, const std::string& user, bool clear_new,
                                const std::string& mutation_id, const std::optional<std::string>& hash,
                                const std::optional<std::string>& batch, Carries&& carries,
                                const std::vector<std::string>* known = nullptr) {
    // Without a stored hash or batch there is no payload to compare, so the row is marked as sent.
    if (hash && batch) {
        SentColumnsScope* scope = SentColumnsScope::current();
        // Takes the names from the cheapest source at hand: those the caller already read, then
        // the open scope's cache, then a query for this one mutation.
        const std::vector<std::string> names =
            known != nullptr   ? *known
            : scope != nullptr ? BC_TRY(scope->columns(executor, user, *batch, mutation_id))
                               : value_names(BC_TRY(sent_mutation_values(executor, user, *batch, mutation_id)));
        // A row changed since the send stays unsent, yet clear_new is still passed on, the same
        // split that write_plain_run makes between its two flags.
        if (!BC_TRY(carries(names, *hash))) return RowSentMarks{.sent = false, .clear_new = clear_new};
    }
    return RowSentMarks{.sent = true, .clear_new = clear_new};
}

}  // namespace

// Handles one mutation with its own queries: it reads the stored hash and batch, compares the row
// as it is now, and runs the statements that rows_sent_statements builds from the resulting marks.
// If the mutation is not stored, both values are absent and the row is marked as sent.
Result<void> mark_rows_sent_for_mutation(DbExecutor& executor, const SyncTable& table, std::string_view user_id,
                                         std::string_view row_id, bool clear_new, std::string_view sent_at,
                                         std::string_view client_mutation_id) {
    const std::string user(user_id), mutation_id(client_mutation_id);
    auto stored = BC_TRY(query_one(executor,
                                   "SELECT client_batch_id, values_hash FROM sync_outbox_mutation WHERE user_id = "
                                   "$1::uuid AND client_mutation_id = $2",
                                   {user, mutation_id}));
    const Json* hash = stored ? member(*stored, "values_hash") : nullptr;
    const Json* batch = stored ? member(*stored, "client_batch_id") : nullptr;
    auto text = [](const Json* value) {
        return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
    };
    const auto marks =
        BC_TRY(sent_marks(executor, user, clear_new, mutation_id, text(hash), text(batch),
                          [&](const std::vector<std::string>& names, const std::string& values_hash) {
                              return row_carries_columns(executor, table, user, row_id, names, values_hash);
                          }));
    // The statements run in the order they were built, and the first failure ends the loop.
    for (const auto& statement : BC_TRY(rows_sent_statements(table, user, row_id, marks, sent_at)))
        BC_TRY(exec(executor, statement.sql, statement.params));
    return {};
}

// Reaches the same decision as mark_rows_sent_for_mutation from data read beforehand, and writes
// nothing itself. An empty optional means the read-ahead does not cover this mutation, which is
// different from marks whose `sent` is false.
Result<std::optional<RowSentMarks>> rows_sent_marks_read_ahead(DbExecutor& executor, std::string_view user_id,
                                                               std::string_view row_id, bool clear_new,
                                                               std::string_view client_mutation_id,
                                                               const SentMarkReadAhead& ahead) {
    using Planned = std::optional<RowSentMarks>;
    const std::string user(user_id), mutation_id(client_mutation_id), row(row_id);
    auto stored = ahead.stored.find(mutation_id);
    if (stored == ahead.stored.end()) return Planned();
    const auto& [hash, batch] = stored->second;
    // `read` lists the rows that were looked up, and `current` holds those that were found.
    // Without this test, a row nobody looked up would be taken for one that no longer exists. The
    // test is needed only when there is a hash to compare.
    if (hash && batch && !ahead.read.contains(row)) return Planned();
    return Planned(BC_TRY(sent_marks(
        executor, user, clear_new, mutation_id, hash, batch,
        [&](const std::vector<std::string>& names, const std::string& values_hash) -> Result<bool> {
            // Here the row is known to have been looked up, so its absence means it was not found,
            // and the payload check fails.
            auto current = ahead.current.find(row);
            return current != ahead.current.end() && columns_hash_to(current->second, names, values_hash);
        },
        ahead.sent.find(mutation_id))));
}

// Returns the numbers of applied and rejected results. The stored batch is read and the reply
// validated before the transaction opens, so a reply that does not fit the request starts no
// write.
Result<std::pair<std::uint64_t, std::uint64_t>> apply_sync_write_response(connection::EmbeddedDbConnection& connection,
                                                                          const ApplyWriteResponseInput& input,
                                                                          SyncStepHook hook) {
    BC_TRY(ensure_sync_user_current(connection, input.user_id));
    // sent_at travels as text and is cast back to timestamptz in the UPDATE, so the comparison
    // with updated_at happens in the database and does not depend on this process's clock or time
    // types.
    auto row = BC_TRY(query_one(connection,
                                "SELECT request_json, sent_at::text AS sent_at FROM sync_outbox_batch WHERE user_id = "
                                "$1::uuid AND client_batch_id = $2",
                                {input.user_id, input.client_batch_id}));
    if (!row) return fail("sync outbox batch not found");
    if (!row->is_object()) return fail("sync outbox batch row must be object");
    const Json* request_json = member(*row, "request_json");
    if (!request_json || request_json->is_null()) return fail("sync outbox batch is missing request_json");
    const std::string sent_at = BC_TRY(string_field(*row, "sent_at"));
    const Json request = BC_TRY(json_or_parse(*request_json));
    const auto checked = BC_TRY(validate_write_response(request, input.response));
    BC_TRY(with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(apply_write_response(tx, input.user_id, input.client_batch_id, checked.batch_status, request,
                                    input.response, checked.applied, sent_at, checked.rejected));
        // Runs after the last write of the reply but before the commit, when the changes are still
        // confined to this transaction.
        if (hook != nullptr) hook(step_inside_reply_apply);
        return {};
    }));
    // Reached only when the transaction succeeded, because BC_TRY returns early on an error.
    if (hook != nullptr) hook(step_after_reply_commit);
    return std::pair<std::uint64_t, std::uint64_t>(checked.applied.size(), checked.rejected.size());
}

// Schedules the batch for another attempt. Batch and mutations change in one transaction, so they
// cannot disagree about whether the send failed.
Result<void> mark_write_retryable(connection::EmbeddedDbConnection& connection, const MarkWriteFailureInput& input) {
    const std::string delay = std::to_string(input.retry_delay_ms.value_or(default_write_retry_delay_ms));
    return with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        // The delay is joined to its unit as text, so 1500 becomes the interval '1500
        // milliseconds'. A batch whose echo has already arrived is left alone, even if the send
        // itself reported an error.
        BC_TRY(exec(tx,
                    "UPDATE sync_outbox_batch SET status = 'failed_retryable', retry_count = retry_count + 1, "
                    "next_retry_at = now() + ($2::text || ' milliseconds')::interval, last_error = $3 WHERE "
                    "client_batch_id = $1 AND status <> 'echoed'",
                    {input.client_batch_id, delay, input.error}));
        // The status list protects mutations that already have an outcome: accepted, echoed and
        // rejected ones keep it when their batch fails.
        return exec(tx,
                    "UPDATE sync_outbox_mutation SET status = 'failed_retryable', updated_at = now(), last_error = $2 "
                    "WHERE client_batch_id = $1 AND status IN ('pending_send', 'sending', 'failed_retryable')",
                    {input.client_batch_id, input.error});
    });
}

// Ends the attempts for a batch. due_batch_sql selects just 'pending' and 'failed_retryable', so
// the batch is not picked again whatever its next_retry_at holds.
Result<void> mark_write_terminal(connection::EmbeddedDbConnection& connection, const MarkWriteFailureInput& input) {
    return with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(exec(tx,
                    "UPDATE sync_outbox_batch SET status = 'failed_terminal', last_error = $2 WHERE client_batch_id "
                    "= $1 AND status <> 'echoed'",
                    {input.client_batch_id, input.error}));
        // Mutations still waiting, being sent or due for a retry share the batch's fate; those
        // with an outcome of their own keep it.
        return exec(tx,
                    "UPDATE sync_outbox_mutation SET status = 'failed_terminal', updated_at = now(), last_error = $2 "
                    "WHERE client_batch_id = $1 AND status IN ('pending_send', 'sending', 'failed_retryable')",
                    {input.client_batch_id, input.error});
    });
}

namespace {

// Whether the local row still carries exactly the refused payload.
Result<bool> refused_payload_still_local(DbExecutor& executor, std::string_view user_id, const Json& row) {
    const std::string key = BC_TRY(string_field(row, "table_key"));
    const std::string op = BC_TRY(string_field(row, "op"));
    const Json* pk_json = member(row, "pk_json");
    if (!pk_json) return fail("outbox rejected mutation row is missing pk_json");
    const SyncTable* table = table_by_key(key);
    // A table key that is no longer known cannot have a matching local row, so the answer is false
    // and drop_refused deletes the record.
    if (!table) return false;
    const Json pk = BC_TRY(json_or_parse(*pk_json));
    const Json* id = member(pk, "id");
    if (!id || !id->is_string()) return false;
    const auto local = BC_TRY(sql_identifier(table->local_table));
    std::string deleted;
    std::string extra;
    // The row must be in the state the operation would have sent: deleted for a delete, live for
    // an insert or update. A row deleted after its update was refused no longer matches.
    if (op == "delete") {
        deleted = "AND target.deleted = true";
    } else if (op == "insert" || op == "update") {
        deleted = "AND target.deleted = false";
        // Live rows in a context-scoped table also need a context that is neither deleted nor new.
        // Deletes skip this test, so they can match under a deleted context.
        extra = " AND context.deleted = false AND context.\"new\" = false";
    } else {
        return fail(fmt::format("unsupported dirty mutation op {}", op));
    }
    // Here the user is $1 and the row id $2, the reverse of the statements that use owner_for, so
    // the two conditions cannot be exchanged without renumbering.
    const std::string owner =
        table->context_scoped
            ? fmt::format(
                  "EXISTS (SELECT 1 FROM context WHERE context.id = target.context_id AND context.user_id = "
                  "$1::uuid{})",
                  extra)
            : std::string("target.user_id = $1::uuid");
    // Only a row that is both unsynced and unsent can match. One that has since been sent or
    // synced has moved past the refused payload.
    auto found = BC_TRY(query_one(executor,
                                  fmt::format("SELECT to_jsonb(row_data) AS row_json FROM (SELECT {} FROM {} target "
                                              "WHERE target.id = $2::uuid AND target.synced = false AND "
                                              "target.sent_to_server = false {} AND {} LIMIT 1) row_data",
                                              BC_TRY(dirty_row_select_list(*table)), local, deleted, owner),
                                  {std::string(user_id), id->get<std::string>()}));
    if (!found) return false;
    // Rebuilds the mutation the row would produce now, so that it can be compared with the refused
    // one. If the row yields no mutation, there is nothing left to match.
    auto mutation = BC_TRY(build_write_mutation(*table, BC_TRY(parse_row_json(*found))));
    if (!mutation) return false;
    const auto signature = BC_TRY(mutation_signature(*mutation));
    const Json* hash = member(row, "values_hash");
    const std::optional<std::string> stored_hash =
        hash && hash->is_string() ? std::optional<std::string>(hash->get<std::string>()) : std::nullopt;
    // Both the operation and the hash must agree, and two absent hashes count as equal. If a
    // refused update is followed by an edit that gives another hash, the result is false and the
    // old record may go.
    return signature.op == op && signature.values_hash == stored_hash;
}

// Bound as a text parameter and cast to an interval in the statements, so it must stay in a form
// PostgreSQL accepts as one.
constexpr std::string_view outbox_retention = "72 hours";

// The clean-up's and the recovery's statements: $1 the user, $2 the
// retention (clean-up) or the recovery's text.
constexpr std::string_view drop_old_echoed_sql =
    "DELETE FROM sync_outbox_mutation WHERE user_id = $1::uuid AND status = 'echoed' AND "
    "COALESCE(echoed_at, updated_at, created_at) < now() - ($2::text)::interval";
// Age counts from updated_at, which is set when a mutation is rejected or fails for good. The
// columns chosen are those that refused_payload_still_local and drop_refused read.
constexpr std::string_view old_refused_sql =
    "SELECT client_mutation_id, table_key, op, pk_json, values_hash FROM sync_outbox_mutation WHERE user_id = "
    "$1::uuid AND status IN ('rejected', 'failed_terminal') AND updated_at < now() - ($2::text)::interval";
constexpr std::string_view drop_refused_sql =
    "DELETE FROM sync_outbox_mutation WHERE user_id = $1::uuid AND client_mutation_id = $2";
// A batch goes only when no mutation refers to it any longer, so this has to run after the
// mutations are deleted. Batches in 'acked' are not listed, whatever their age. The age is taken
// from the latest stage that has a time, in the order echoed, acked, sent, created.
constexpr std::string_view drop_old_batches_sql =
    "DELETE FROM sync_outbox_batch batch WHERE batch.user_id = $1::uuid AND batch.status IN ('echoed', "
    "'acked_with_rejections', 'failed_terminal') AND COALESCE(batch.echoed_at, batch.acked_at, batch.sent_at, "
    "batch.created_at) < now() - ($2::text)::interval AND NOT EXISTS (SELECT 1 FROM sync_outbox_mutation mutation "
    "WHERE mutation.client_batch_id = batch.client_batch_id)";
// A batch still 'sending' two minutes after sent_at is treated as a failed attempt and becomes due
// at once. One without a sent_at is left as it is.
constexpr std::string_view stuck_batches_sql =
    "UPDATE sync_outbox_batch SET status = 'failed_retryable', retry_count = retry_count + 1, next_retry_at = now(), "
    "last_error = $2 WHERE user_id = $1::uuid AND status = 'sending' AND sent_at IS NOT NULL AND sent_at <= now() - "
    "interval '2 minutes'";
// Finds the batches through the text that stuck_batches_sql has just written to last_error, so it
// must run second and with the same $2.
constexpr std::string_view stuck_mutations_sql =
    "UPDATE sync_outbox_mutation SET status = 'failed_retryable', updated_at = now(), last_error = $2 WHERE user_id = "
    "$1::uuid AND status = 'sending' AND client_batch_id IN (SELECT client_batch_id FROM sync_outbox_batch WHERE "
    "user_id = $1::uuid AND status = 'failed_retryable' AND last_error = $2)";
// Takes the oldest batch that may be sent now; a missing next_retry_at counts as due. Since now()
// is fixed within a PostgreSQL transaction, a batch that stuck_batches_sql has just revived there
// satisfies next_retry_at <= now() and can be chosen.
constexpr std::string_view due_batch_sql =
    "SELECT client_batch_id, request_json FROM sync_outbox_batch WHERE user_id = $1::uuid AND status IN ('pending', "
    "'failed_retryable') AND (next_retry_at IS NULL OR next_retry_at <= now()) ORDER BY created_at ASC LIMIT 1";
// A failed batch counts while its retry time lies ahead. Once that time is reached it stops
// matching here and matches due_batch_sql instead.
constexpr std::string_view batch_in_flight_sql =
    "SELECT 1 AS found FROM sync_outbox_batch WHERE user_id = $1::uuid AND (status = 'sending' OR (status = "
    "'failed_retryable' AND next_retry_at > now())) LIMIT 1";

// The refused mutations the clean-up found whose payload the local row no
// longer carries, removed; whether any was.
Result<bool> drop_refused(DbExecutor& tx, const std::string& user, const Rows& refused) {
    bool dropped = false;
    for (const auto& row : refused) {
        if (!row.is_object()) return fail("outbox rejected mutation row must be object");
        const std::string mutation_id = BC_TRY(string_field(row, "client_mutation_id"));
        // The refused record stays, however old, as long as the local row would still send the
        // same payload.
        if (BC_TRY(refused_payload_still_local(tx, user, row))) continue;
        BC_TRY(exec(tx, drop_refused_sql, {user, mutation_id}));
        // Tells tidy_outbox whether a further pass over the batches can find anything.
        dropped = true;
    }
    return dropped;
}

}  // namespace

// Deletes old records in dependency order: echoed mutations, then refused ones whose payload has
// gone, then the batches left without mutations. With the batches first, those emptied by this
// same call would remain until the next one.
Result<void> clean_up_outbox(connection::EmbeddedDbConnection& connection, std::string_view user_id) {
    const std::string user(user_id), retention(outbox_retention);
    return with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(exec(tx, drop_old_echoed_sql, {user, retention}));
        BC_TRY(drop_refused(tx, user, BC_TRY(query_rows(tx, old_refused_sql, {user, retention}))));
        return exec(tx, drop_old_batches_sql, {user, retention});
    });
}

// Returns sends that got no outcome in time to the retry path. Both updates share a transaction,
// so a batch does not become due while its mutations still say 'sending'.
Result<void> recover_stuck_sending(connection::EmbeddedDbConnection& connection, std::string_view user_id) {
    const std::string user(user_id), text(stuck_sending_text);
    return with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        // The order matters, because the second statement looks for the text written by the first.
        const Statement marks[] = {{stuck_batches_sql, {user, text}}, {stuck_mutations_sql, {user, text}}};
        return exec_together(tx, marks);
    });
}

// Does the work of clean_up_outbox and recover_stuck_sending in one transaction and also reports
// the next batch to send and whether one is in flight. The statements go out together, which saves
// a round trip for each.
Result<TidiedOutbox> tidy_outbox(connection::EmbeddedDbConnection& connection, std::string_view user_id) {
    const std::string user(user_id), retention(outbox_retention), text(stuck_sending_text);
    return with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<TidiedOutbox> {
        // The old batches are dropped before the refused rows are looked at;
        // a batch that only a dropped refused row kept goes in a second pass.
        const Statement steps[] = {
            {drop_old_echoed_sql, {user, retention}},
            {old_refused_sql, {user, retention}},
            {drop_old_batches_sql, {user, retention}},
            {stuck_batches_sql, {user, text}},
            {stuck_mutations_sql, {user, text}},
            {due_batch_sql, {user}},
            {batch_in_flight_sql, {user}},
        };
        auto done = tx.query_rows_together(steps);
        std::vector<Rows> rows;
        for (auto& outcome : done) {
            // Each statement has its own outcome, and the first failed one ends the transaction's
            // work with an error before any result is used.
            if (!outcome) return std::unexpected(std::move(outcome).error().context("failed to execute sync SQL"));
            rows.push_back(std::move(*outcome));
        }
        // Take an 80-hour-old batch in 'acked_with_rejections' whose one mutation was rejected as
        // long ago. The first pass keeps it because the mutation still refers to it; once
        // drop_refused deletes that mutation, this pass removes the batch.
        if (BC_TRY(drop_refused(tx, user, rows[1]))) {
            BC_TRY(exec(tx, drop_old_batches_sql, {user, retention}));
        }
        TidiedOutbox out;
        // No row leaves `due` unset, meaning nothing may be sent now. The second pass above cannot
        // have deleted the chosen batch, since it removes none in 'pending' or 'failed_retryable'.
        if (!rows[5].empty()) out.due = std::move(rows[5].front());
        out.in_flight = !rows[6].empty();
        return out;
    });
}

}  // namespace bc::plugins::db::sync
