// The outbox scan, the write request and the stored batches.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "plugins/sync/json.hpp"
#include "plugins/sync/outbox.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::sync {

namespace {

// Extra columns that dirty_page_sql adds to each row and scan_pass reads back as its cursor. They
// travel as text and are cast back in the next page's SQL. They do not reach the request, since
// values are picked by the table's own column names.
constexpr std::string_view scan_updated_at = "__sync_scan_updated_at";
constexpr std::string_view scan_id = "__sync_scan_id";

// The comparison is made by subtraction, which cannot wrap: with a two below the maximum and b =
// 5, a is greater than the maximum minus 5, so the maximum is returned instead of a small wrapped
// sum.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Numbered placeholders for the parameters of one statement.
struct ParamList {
    // add returns the placeholder for the value it has just appended, so the first call gives $1
    // and the second $2. The scan SQL writes $1 directly for the user id, so that value must be
    // added before any other.
    Params values;
    std::string add(Json value) {
        values.push_back(std::move(value));
        return fmt::format("${}", values.size());
    }
};

// "alias.id = ANY(...)" for a set of ids chosen in this request; FALSE when
// there are none.
Result<std::string> chosen_membership(std::string_view column, const std::set<std::string>& ids, ParamList& params) {
    // An empty set adds no parameter, and the FALSE simply drops out of the OR it is placed in.
    // With the user id already added, a filled set gives for example context.id = ANY($2::uuid[]).
    if (ids.empty()) return std::string("FALSE");
    auto array = BC_TRY(dependency_id_array(ids));
    return fmt::format("{} = ANY({}::uuid[])", column, params.add(std::move(array)));
}

// A parent of the row that must be known to the server already.
std::string accepted_parent(std::string_view table, std::string_view alias, std::string_view column) {
    // The alias lets one statement test two parents from the same table, as canvas_split does with
    // left_app and right_app. The parent must be in the row's own context, not deleted, and either
    // not new or already sent.
    return fmt::format(
        "EXISTS (SELECT 1 FROM {0} {1} WHERE {1}.id = target.{2} AND {1}.context_id = target.context_id "
        "AND {1}.deleted = false AND ({1}.\"new\" = false OR {1}.sent_to_server = true))",
        table, alias, column);
}

// value_object_for_columns, the values moved out of the row (a column
// listed twice keeps its first value, as a copy would).
Json take_value_object(Json& row, const std::vector<std::string_view>& columns) {
    // Each value taken leaves a moved-from member behind in the row, so whatever else is needed
    // from these columns must be read before the call. That is also why a repeated column is
    // skipped: a second move would give an emptied value.
    Json values(Json::value_t::object);
    auto& members = values.get_ref<Json::object_t&>();
    members.reserve(columns.size());
    for (const auto column : columns) {
        auto it = row.find(column);
        if (it == row.end()) continue;
        if (std::any_of(members.begin(), members.end(), [&](const auto& member) { return member.first == column; }))
            continue;
        // The vector's own append: the map's would search the keys again.
        members.emplace_back(std::string(column), std::move(*it));
    }
    return values;
}

// The member `name` of an object, or null.
const Json* member_of(const Json& object, std::string_view name) {
    // The pointer refers into the object and is valid only while the object is unchanged. A value
    // that is not an object has no members to find, so it gives null too.
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// string_field without the copy.
Result<std::string_view> string_member(const Json& object, std::string_view name) {
    // The view points into the object's own string, so the object must outlive it. On failure
    // string_field is called only for its error, which keeps the message the same.
    if (const Json* value = member_of(object, name); value != nullptr && value->is_string())
        return std::string_view(value->get_ref<const std::string&>());
    return std::unexpected(string_field(object, name).error());
}

// One element of a PostgreSQL array literal, quoted (valid for every element
// type and safe for any text), as the connection writes an array parameter.
void append_array_element(std::string& array, std::string_view text) {
    // The array text starts as a single opening brace, so a size above 1 means that an element is
    // already there and a comma is needed.
    array += array.size() > 1 ? ",\"" : "\"";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"' && text[i] != '\\') continue;
        array.append(text.substr(run, i - run));
        array += '\\';
        // The run restarts at the special character itself, not after it, so the next append
        // copies it behind its backslash. For a"b the pieces are a, a backslash, then "b.
        run = i;
    }
    array.append(text.substr(run));
    array += '"';
}

// NULL must stand without quotes; a quoted one would be read as the four-letter text.
void append_array_null(std::string& array) { array += array.size() > 1 ? ",NULL" : "NULL"; }

// A pk element of the mutation rows' jsonb array, as json::dump writes it:
// {"id": <text>} with a text of plain printable ASCII is written as it is,
// anything else by json::dump itself.
void append_pk_element(std::string& array, const Json& pk) {
    // The short path writes both levels of quoting at once: the id abc becomes "{\"id\":\"abc\"}"
    // in the array. It must give the same text as the general path at the end.
    if (pk.is_object() && pk.size() == 1) {
        const auto it = pk.begin();
        if (it.key() == "id" && it->is_string()) {
            const auto& id = it->get_ref<const std::string&>();
            // The bounds shut out control characters and all bytes of 0x80 and above, whether char
            // is signed or not. Quotes and backslashes are shut out because they would need
            // escaping twice.
            if (std::all_of(id.begin(), id.end(),
                            [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
                if (array.size() > 1) array += ',';
                array += R"("{\"id\":\")";
                array += id;
                array += R"(\"}")";
                return;
            }
        }
    }
    append_array_element(array, json::dump(pk));
}

// parse_row_json of a row's row_json value (null: the row has none), the
// object moved out of it.
Result<Json> take_row_json(Json* value) {
    // A row_json may be an object or a string that holds the text of one. An absent value, text
    // that does not parse and JSON of another kind each end in an error, so callers always get an
    // object.
    if (value == nullptr) return fail("dirty row is missing row_json");
    if (value->is_object()) return std::move(*value);
    if (!value->is_string()) return fail("invalid row_json value");
    auto parsed = json::parse(value->get<std::string>());
    if (!parsed) return std::unexpected(std::move(parsed).error().context("failed to parse row_json"));
    if (!parsed->is_object()) return fail("invalid row_json value");
    return std::move(*parsed);
}

// A row that is not an object is treated like one without the column and gives the same error.
Result<Json> take_row_json(Json&& row) {
    auto it = row.is_object() ? row.find("row_json") : row.end();
    return take_row_json(row.is_object() && it != row.end() ? &*it : nullptr);
}

// The row_json values of a page, each what the rows of query_rows would hold
// (none for a row without the column). The connection hands over the jsonb
// text, read here by the reader of the database's JSON; json::parse still
// decides anything it leaves.
Result<std::vector<std::optional<Json>>> query_row_json(DbExecutor& executor, std::string_view sql,
                                                        const Params& params) {
    std::vector<std::optional<Json>> out;
    BC_TRY(query_cells(executor, sql, params, [&](const connection::ResultCells& cells) {
        // A name given twice keeps its last column, as in the JSON rows.
        std::optional<std::size_t> column;
        for (std::size_t c = 0; c < cells.column_count(); ++c) {
            if (cells.column_name(c) == "row_json") column = c;
        }
        // Sized before the column is checked, so a result without row_json still gives one empty
        // entry per row, and take_row_json then reports each as missing.
        out.resize(cells.row_count());
        if (!column) return;
        for (std::size_t r = 0; r < out.size(); ++r) {
            // The entry starts as JSON null and stays so for an SQL NULL. That is not the same as
            // an empty entry: take_row_json calls it invalid, not missing.
            Json& value = out[r].emplace();
            if (cells.is_null(r, *column)) continue;
            const auto text = cells.json_text(r, *column);
            if (!text) {
                value = cells.value(r, *column);
            } else if (auto fast = parse_database_json(*text)) {
                value = std::move(*fast);
            } else if (auto parsed = json::parse(*text)) {
                value = std::move(*parsed);
            } else {
                // Text that neither reader accepts is kept as a string, so take_row_json tries it
                // once more and reports the parse error.
                value = std::string(*text);
            }
        }
    }));
    return out;
}

bool has_insert_column(const SyncTable& table, std::string_view column) {
    return std::find(table.insert_columns.begin(), table.insert_columns.end(), column) != table.insert_columns.end();
}

bool has_parent(const SyncTable& table, std::string_view parent) {
    return std::find(table.parents.begin(), table.parents.end(), parent) != table.parents.end();
}

// A scan pass: a table's key and whether it reads the deleted rows.
using ScanPass = std::pair<std::string, bool>;

// The passes over `tables` that have a row of the user's that is neither
// synced nor sent, in one statement: most tables have nothing to send most of
// the time, and each pass would be a round trip (a table with only edits has
// no delete pass to read, and the other way round).
Result<std::set<ScanPass>> passes_with_unsent_rows(DbExecutor& executor, std::string_view user_id,
                                                   const std::vector<const SyncTable*>& tables) {
    // Each table adds one SELECT that yields up to two rows, one for deleted rows and one for the
    // rest. All of them share the user id as $1. This test does not look at parents, so a pass
    // listed here can still find an empty first page.
    std::string sql;
    for (const SyncTable* table : tables) {
        if (!sql.empty()) sql += " UNION ALL ";
        sql += fmt::format(
            "SELECT '{}' AS table_key, pass.deleted FROM (VALUES (true), (false)) pass(deleted) WHERE "
            "EXISTS (SELECT 1 FROM {} target WHERE target.synced = false AND target.sent_to_server = "
            "false AND target.deleted = pass.deleted AND {})",
            BC_TRY(sql_identifier(table->key)), BC_TRY(sql_identifier(table->local_table)),
            owner_condition(*table, "target", 1));
    }
    std::set<ScanPass> passes;
    // Without tables there is no statement to run.
    if (sql.empty()) return passes;
    for (const auto& row : BC_TRY(query_rows(executor, sql, {std::string(user_id)})))
        passes.emplace(BC_TRY(string_field(row, "table_key")), is_truthy_bool(member_of(row, "deleted")));
    return passes;
}

// The position of the last row read, in the order the pages are sorted by. Equality is used to
// notice a scan that does not move on.
struct ScanCursor {
    std::string updated_at;
    std::string id;
    friend bool operator==(const ScanCursor&, const ScanCursor&) = default;
};

// Expects the user id to be in params already as $1, and local to have gone through
// sql_identifier. Every further value is added in the order its condition is built, so the same
// params must be sent with the returned text.
Result<std::string> dirty_page_sql(const SyncTable& table, std::string_view local, bool deletes,
                                   const DirtySelection& selection, const std::optional<ScanCursor>& cursor,
                                   std::size_t page_size, ParamList& params) {
    const std::string select = fmt::format("{}, target.updated_at::text AS {}, target.id::text AS {}",
                                           BC_TRY(dirty_row_select_list(table)), scan_updated_at, scan_id);

    std::string where = fmt::format("target.synced = false AND target.sent_to_server = false AND target.deleted = {}",
                                    deletes ? "true" : "false");
    if (!table.context_scoped) {
        where += " AND target.user_id = $1::uuid";
    } else {
        std::string extra;
        // A delete needs only a context that belongs to the user, even if that context is deleted
        // itself. An insert or update also needs the context to be alive and either accepted by
        // the server or chosen earlier in this selection.
        if (!deletes) {
            extra = fmt::format(
                " AND context.deleted = false AND (context.\"new\" = false OR context.sent_to_server = "
                "true OR {})",
                BC_TRY(chosen_membership("context.id", selection.context_ids, params)));
        }
        where += fmt::format(
            " AND EXISTS (SELECT 1 FROM context WHERE context.id = target.context_id AND "
            "context.user_id = $1::uuid{})",
            extra);
    }
    if (!deletes) {
        if (table.key == "context") {
            where += fmt::format(
                "\n AND EXISTS (SELECT 1 FROM cef_profile profile WHERE profile.id = "
                "target.cef_profile_id AND profile.deleted = false AND (profile.\"new\" = false OR "
                "profile.sent_to_server = true OR {}))",
                BC_TRY(chosen_membership("profile.id", selection.cef_profile_ids, params)));
        }
        // A member of a new group waits until the group's insert is accepted.
        if (has_parent(table, "canvas_group") && has_insert_column(table, "group_id")) {
            where += fmt::format("\n AND (target.group_id IS NULL OR {})",
                                 accepted_parent("canvas_group", "parent_group", "group_id"));
        }
        // The entity_id of a usage event is checked as a parent only when the entity is a
        // canvas_app. A split needs both of its apps accepted. Apps chosen in this same request do
        // not count, unlike contexts and profiles.
        if (table.key == "usage_event") {
            where += fmt::format("\n AND (target.entity_type <> 'canvas_app' OR {})",
                                 accepted_parent("canvas_app", "parent_app", "entity_id"));
        } else if (table.key == "canvas_split") {
            where += fmt::format("\n AND {} AND {}", accepted_parent("canvas_app", "left_app", "left_app_id"),
                                 accepted_parent("canvas_app", "right_app", "right_app_id"));
        }
    }
    if (cursor) {
        // The pair is compared as a whole, in the same order as the ORDER BY. After a row with
        // time T and id 5, a row with time T and id 6 still comes, while id 5 does not come again,
        // so rows sharing one timestamp are neither lost nor repeated.
        const std::string at = params.add(cursor->updated_at);
        const std::string id = params.add(cursor->id);
        where += fmt::format("\n AND (target.updated_at, target.id) > ({}::timestamptz, {}::uuid)", at, id);
    }
    return fmt::format(
        "SELECT to_jsonb(row_data) AS row_json FROM (SELECT {} FROM {} target WHERE {} "
        "ORDER BY target.updated_at ASC, target.id ASC LIMIT {}) row_data",
        select, local, where, page_size);
}

}  // namespace

// Builds the text of a pass's first page without running it. The null only takes the place of the
// user id, so that numbering starts as it does in a real scan; with nothing chosen and no cursor,
// no other parameter is added.
Result<std::string> first_dirty_page_sql(const SyncTable& table, bool deletes, std::size_t page_size) {
    ParamList params;
    params.add(Json());
    return dirty_page_sql(table, BC_TRY(sql_identifier(table.local_table)), deletes, DirtySelection(), std::nullopt,
                          page_size, params);
}

// Types with a plain JSON form are selected as they are, and every other type is cast to text
// under the same name. A column whose name or type cannot be resolved fails the whole list.
Result<std::string> column_expr(const SyncTable& table, std::string_view column) {
    const auto name = BC_TRY(sql_identifier(column));
    switch (BC_TRY(table.column_type(name))) {
        case SyncColumnType::Text:
        case SyncColumnType::Bool:
        case SyncColumnType::Number:
        case SyncColumnType::Timestamptz: return fmt::format("target.{0} AS {0}", name);
        default: return fmt::format("target.{0}::text AS {0}", name);
    }
}

// The three columns at the end are the ones build_write_mutation uses to choose between delete,
// insert and update. They follow every list, so the comma after the last insert column is always
// needed.
Result<std::string> dirty_row_select_list(const SyncTable& table) {
    std::string select;
    for (const auto column : table.insert_columns) {
        select += BC_TRY(column_expr(table, column));
        select += ", ";
    }
    return select + "target.modified_columns, target.\"new\", target.deleted";
}

// One id that does not parse fails the whole array, and the error names it. The set makes the ids
// unique and gives them a fixed order.
Result<Json> dependency_id_array(const std::set<std::string>& ids) {
    Json array = Json::array();
    for (const auto& id : ids) {
        auto parsed = uuid::parse_canonical(id);
        if (!parsed)
            return std::unexpected(
                std::move(parsed).error().context(fmt::format("invalid sync dependency UUID {}", id)));
        array.push_back(std::move(*parsed));
    }
    return array;
}

Result<Json> parse_row_json(const Json& row) {
    Json copy = row;
    return take_row_json(std::move(copy));
}

// The row is left untouched, unlike in take_value_object. A column the row does not have is left
// out, not written as null.
Json value_object_for_columns(const Json& row, const std::vector<std::string_view>& columns) {
    Json values = Json::object();
    for (const auto column : columns) {
        if (auto it = row.find(column); it != row.end()) values[std::string(column)] = *it;
    }
    return values;
}

Result<std::optional<Json>> build_write_mutation(const SyncTable& table, const Json& row) {
    Json copy = row;
    return build_write_mutation(table, std::move(copy));
}

// A deleted row becomes a delete even if it is also new, and a new row becomes an insert whatever
// its modified columns say. An edit that touches none of the table's update columns gives no
// mutation. The row's values are moved out, so it must not be used afterwards.
Result<std::optional<Json>> build_write_mutation(const SyncTable& table, Json&& row) {
    // Copied out first, because id may be among the insert columns whose values are moved away
    // below.
    std::string id = BC_TRY(string_field(row, "id"));
    const bool deleted = is_truthy_bool(member_of(row, "deleted"));
    const bool is_new = is_truthy_bool(member_of(row, "new"));
    // Built member by member in the order the request has always had; each
    // key is new, so the vector's own append is enough.
    Json mutation(Json::value_t::object);
    auto& members = mutation.get_ref<Json::object_t&>();
    // An update has the most members, six: op, values, modified_columns, pk, table and
    // client_mutation_id.
    members.reserve(6);
    if (deleted) {
        members.emplace_back("op", "delete");
    } else if (is_new) {
        members.emplace_back("op", "insert");
        members.emplace_back("values", take_value_object(row, table.insert_columns));
    } else {
        const auto changed = text_array(member_of(row, "modified_columns"));
        std::vector<std::string_view> columns;
        // Only columns that are both modified and sendable are kept, in the table's order. With
        // content and color modified and only content and position_x updatable, the result is
        // content alone.
        for (const auto column : table.update_columns) {
            if (std::find(changed.begin(), changed.end(), column) != changed.end()) columns.push_back(column);
        }
        if (columns.empty()) return std::optional<Json>();
        // The list of names is sorted and freed of duplicates on its own copy, while the values
        // keep the table's order.
        std::vector<std::string_view> names(columns.begin(), columns.end());
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        Json::array_t modified;
        modified.reserve(names.size());
        for (const auto name : names) modified.emplace_back(std::string(name));
        members.emplace_back("op", "update");
        members.emplace_back("values", take_value_object(row, columns));
        members.emplace_back("modified_columns", std::move(modified));
    }
    Json pk(Json::value_t::object);
    pk.get_ref<Json::object_t&>().emplace_back("id", std::move(id));
    members.emplace_back("pk", std::move(pk));
    members.emplace_back("table", std::string(table.key));
    // The id is new at every build, so building the same row twice gives two different ids. A
    // resend therefore uses the stored request and does not scan the row again.
    members.emplace_back("client_mutation_id", uuid::new_v4());
    return std::optional<Json>(std::move(mutation));
}

// Gives the canonical text of a mutation along with the hashes of its values and pk. The text is
// used three times: to measure the payload, to build the request body and to fill the outbox rows.
MutationText mutation_text(const Json& mutation) {
    MutationText out;
    out.text.reserve(256);
    // One write of the whole mutation: the canonical texts of its values and
    // pk are parts of it, and hashing those parts gives their canonical hashes.
    CanonicalMemberSpan spans[] = {{.name = "values"}, {.name = "pk"}};
    if (!stable_json_string_with_spans(mutation, out.text, spans)) {
        // What stable_json_string gives for a value it cannot write; the
        // values' hash is then its own.
        out.text = "null";
        // The pk hash stays empty on this path, and fill_outbox_arrays computes it from the pk
        // instead.
        if (const Json* values = mutation.is_object() ? member_of(mutation, "values") : nullptr)
            out.values_hash = canonical_json_hash(*values);
        return out;
    }
    auto part_hash = [&](const CanonicalMemberSpan& span) -> std::optional<std::string> {
        // A member that is absent has no hash. A delete has no values, so its values_hash ends up
        // as NULL in the outbox.
        if (!span.found) return std::nullopt;
        return canonical_text_hash(std::string_view(out.text).substr(span.offset, span.size));
    };
    out.values_hash = part_hash(spans[0]);
    out.pk_hash = part_hash(spans[1]);
    return out;
}

namespace {

// find_dirty_batch_for_table; with `has_rows` false (the pass is known to be
// empty) its checks and its first page's SQL are still made, so a fault is
// reported where it always was, but no page is read.
Result<void> scan_pass(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                       std::string_view operation_filter, const BlockedPayloadSet& blocked, DirtySelection& selection,
                       std::size_t limit, bool has_rows) {
    // A pass ends when the payload is full or the limit is reached. Both live in the selection,
    // which all passes share, so a pass may find itself finished before it starts.
    auto done = [&] { return selection.full || selection.mutations.size() >= limit; };
    if (done()) return {};
    const auto local = BC_TRY(sql_identifier(table.local_table));
    if (operation_filter != "delete" && operation_filter != "non_delete")
        return fail(fmt::format("unsupported dirty operation filter {}", operation_filter));
    const bool deletes = operation_filter == "delete";

    std::optional<ScanCursor> cursor;
    while (true) {
        // This cannot wrap below zero: done() was false on entry and is tested again after every
        // mutation added.
        const std::size_t left = limit - selection.mutations.size();
        // A page may be larger than what is still wanted, because some of its rows can be skipped
        // as blocked or empty. Surplus rows are dropped when the limit is reached.
        const std::size_t page_size = std::max(left, min_dirty_page_size);
        // Parameters are built anew for each page, since the cursor and the chosen ids change and
        // the placeholders are numbered from $1 again.
        ParamList params;
        params.add(std::string(user_id));
        const std::string sql = BC_TRY(dirty_page_sql(table, local, deletes, selection, cursor, page_size, params));
        if (!has_rows) return {};
        auto rows = BC_TRY(query_row_json(executor, sql, params.values));
        const std::size_t row_count = rows.size();
        if (rows.empty()) return {};

        std::optional<ScanCursor> last;
        for (auto& result : rows) {
            Json row = BC_TRY(take_row_json(result ? &*result : nullptr));
            // Taken before the row is moved and before it can be skipped, so a page made up only
            // of skipped rows still moves the scan forward.
            last = ScanCursor{BC_TRY(string_field(row, scan_updated_at)), BC_TRY(string_field(row, scan_id))};
            auto mutation = BC_TRY(build_write_mutation(table, std::move(row)));
            if (!mutation) continue;
            // Hashing every payload costs; with nothing blocked there is nothing to compare.
            if (!blocked.empty() && blocked.contains(BC_TRY(mutation_signature(*mutation)))) continue;
            // Measured in the form the request is sent in (members in key order).
            MutationText text;
            try {
                // Writing the text may throw; the exception is turned into an error result here,
                // like the other faults of the scan.
                text = mutation_text(*mutation);
            } catch (const std::exception&) {
                return fail("failed to measure sync mutation payload");
            }
            const std::size_t size = text.text.size();
            const std::size_t separator = selection.mutations.empty() ? 0 : 1;
            // The reserve for the envelope counts only in this estimate and is never added to
            // payload_bytes. With 500 bytes collected and a mutation of 200, the test is on 701
            // plus the reserve, and 701 is kept.
            const std::size_t estimate = saturating_add(
                saturating_add(saturating_add(selection.payload_bytes, write_envelope_reserve), separator), size);
            // The first mutation is taken whatever its size, since otherwise one oversized row
            // would hold up the outbox for good. After that, the first one that does not fit ends
            // the whole selection; smaller rows behind it are not tried, which keeps the order.
            if (!selection.mutations.empty() && estimate > max_write_payload_bytes) {
                selection.full = true;
                return {};
            }
            // Remembered so that later pages and tables accept rows whose context or profile
            // travels in this same request. Deletes are left out, since nothing may depend on
            // them.
            if (!deletes) {
                const Json& id = (*mutation)["pk"]["id"];
                if (table.key == "context") selection.context_ids.insert(id.get<std::string>());
                if (table.key == "cef_profile") selection.cef_profile_ids.insert(id.get<std::string>());
            }
            selection.payload_bytes = saturating_add(selection.payload_bytes, separator + size);
            // Mutations and texts are parallel lists. Both must grow together, because storing
            // pairs them by index.
            selection.mutations.push_back(std::move(*mutation));
            selection.texts.push_back(std::move(text));
            if (done()) return {};
        }
        if (!last) return fail("dirty outbox scan page did not produce a cursor");
        // An unchanged position would read the same page again without end, so it is an error.
        if (cursor && *last == *cursor) return fail("dirty outbox scan cursor did not advance");
        cursor = std::move(last);
        // A page that is not full was the last one: 20 rows for a page size of 50 means that
        // nothing is left, and a further query is saved.
        if (row_count < page_size) return {};
    }
}

}  // namespace

// For callers that have not checked which passes hold rows: the first page is read unless the
// selection is already done.
Result<void> find_dirty_batch_for_table(DbExecutor& executor, std::string_view user_id, const SyncTable& table,
                                        std::string_view operation_filter, const BlockedPayloadSet& blocked,
                                        DirtySelection& selection, std::size_t limit) {
    return scan_pass(executor, user_id, table, operation_filter, blocked, selection, limit, true);
}

// Keeps only the mutations; their texts and the payload size are dropped.
Result<std::vector<Json>> find_dirty_mutations(DbExecutor& executor, std::string_view user_id, std::int64_t limit) {
    return std::move(BC_TRY(find_dirty_selection(executor, user_id, limit)).mutations);
}

// Joins the scan for one request: the blocked payloads are loaded, the tables put in dependency
// order, the empty ones removed, and then all deletes are scanned before any insert or update. The
// limit and the payload size are shared by all passes, so many deletes can leave no room for the
// rest.
Result<DirtySelection> find_dirty_selection(DbExecutor& executor, std::string_view user_id, std::int64_t limit) {
    // A limit below 1 returns before any query is made, and it also keeps the cast to an unsigned
    // size from seeing a negative number.
    if (limit < 1) return DirtySelection();
    const BlockedPayloadSet blocked = BC_TRY(load_blocked_payload_signatures(executor, user_id));
    const auto clamped = static_cast<std::size_t>(std::min(limit, max_write_batch_limit));
    std::vector<const SyncTable*> ordered;
    for (const auto& level : BC_TRY(read_dependency_groups()))
        ordered.insert(ordered.end(), level.begin(), level.end());

    const std::set<ScanPass> unsent = BC_TRY(passes_with_unsent_rows(executor, user_id, ordered));
    auto has_rows = [&](const SyncTable* table, bool deletes) {
        return unsent.contains(ScanPass(std::string(table->key), deletes));
    };
    // A table stays if either pass has rows. Its other pass is still called, but stops before
    // reading a page.
    std::erase_if(ordered, [&](const SyncTable* table) { return !has_rows(table, true) && !has_rows(table, false); });

    DirtySelection selection;
    auto stop = [&] { return selection.full || selection.mutations.size() >= clamped; };
    // Deletes go through the dependency levels backwards, and the inserts and updates after them
    // go forwards. The forward order matters for the chosen ids: a context can vouch only for rows
    // scanned after it.
    for (auto it = ordered.rbegin(); it != ordered.rend() && !stop(); ++it)
        BC_TRY(scan_pass(executor, user_id, **it, "delete", blocked, selection, clamped, has_rows(*it, true)));
    for (auto it = ordered.begin(); it != ordered.end() && !stop(); ++it)
        BC_TRY(scan_pass(executor, user_id, **it, "non_delete", blocked, selection, clamped, has_rows(*it, false)));
    return selection;
}

// For mutations that did not come from a scan. Their texts are made here, one for each and in the
// same order, as store_outbox_batch requires.
Result<PreparedSyncWrite> create_outbox_batch(connection::EmbeddedDbConnection& connection, std::string_view user_id,
                                              const std::vector<Json>& mutations) {
    DirtySelection selection;
    selection.mutations = mutations;
    for (const auto& mutation : mutations) selection.texts.push_back(mutation_text(mutation));
    return store_outbox_batch(connection, user_id, std::move(selection));
}

namespace {

// The request's canonical text put together from the mutations' own: it
// is what gets hashed and stored, and what every send posts.
std::string outbox_request_text(const std::string& client_batch_id, const std::vector<MutationText>& texts) {
    std::size_t length = 64;
    // One byte more per mutation leaves room for its comma. The length is only a reservation, and
    // the string grows if it is too short.
    for (const auto& text : texts) length += text.text.size() + 1;
    std::string body;
    body.reserve(length);
    // The two keys are written in sorted order and without spaces, as canonical text needs. Two
    // mutations a and b give {"client_batch_id":"x","mutations":[a,b]}, and a different layout
    // would change the request hash.
    body += "{\"client_batch_id\":";
    body += stable_json_string(Json(client_batch_id));
    body += ",\"mutations\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) body += ',';
        body += texts[i].text;
    }
    body += "]}";
    return body;
}

// The array parameters of the mutations' insert, written as PostgreSQL
// array literals, element by element as the connection would write the JSON
// arrays; `stored` counts the rows written before any fault.
struct OutboxArrays {
    // Each literal opens with its brace, which the append functions count on, and is closed only
    // once by store_outbox_batch. The ids a and b end as {"a","b"}.
    std::string ids = "{", tables = "{", ops = "{", pks = "{", pk_hashes = "{", modified_lists = "{",
                values_hashes = "{";
    std::size_t stored = 0;
};

// Everything that can make a mutation fail is read before the first append for it. The seven
// arrays therefore have equal length whenever the function returns, and the rows before a fault
// can still be inserted.
Result<void> fill_outbox_arrays(const Json& list, const std::vector<MutationText>& texts, OutboxArrays& arrays) {
    // The names are bound by position, so they must follow the order in which the struct declares
    // its members.
    auto& [ids, tables, ops, pks, pk_hashes, modified_lists, values_hashes, stored] = arrays;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& mutation = list[i];
        if (!mutation.is_object()) return fail("outbox mutation must be object");
        const std::string_view mutation_id = BC_TRY(string_member(mutation, "client_mutation_id"));
        const std::string_view table = BC_TRY(string_member(mutation, "table"));
        const std::string_view op = BC_TRY(string_member(mutation, "op"));
        const Json* pk = member_of(mutation, "pk");
        if (pk == nullptr) return fail("outbox mutation is missing pk");
        // The names are bound as parameters, never written into the SQL.
        Json modified = Json::array();
        if (const Json* names = member_of(mutation, "modified_columns"); names != nullptr && names->is_array()) {
            for (const auto& name : *names) {
                // Names that are not strings are skipped without an error.
                if (name.is_string()) modified.push_back(name);
            }
        }
        const MutationText& text = texts[i];
        append_array_element(ids, mutation_id);
        append_array_element(tables, table);
        append_array_element(ops, op);
        append_pk_element(pks, *pk);
        append_array_element(pk_hashes, text.pk_hash ? *text.pk_hash : canonical_json_hash(*pk));
        // A list without names is stored as an empty array, not as NULL.
        append_array_element(modified_lists, modified.empty() ? std::string("[]") : json::dump(modified));
        if (text.values_hash) {
            append_array_element(values_hashes, *text.values_hash);
        } else {
            append_array_null(values_hashes);
        }
        ++stored;
    }
    return {};
}

}  // namespace

Result<PreparedSyncWrite> store_outbox_batch(connection::EmbeddedDbConnection& connection, std::string_view user_id,
                                             DirtySelection&& selection) {
    // One statement for the whole batch: the rows go in as parallel arrays, in
    // the batch's order, so a failing row is still the first one reported.
    static constexpr std::string_view insert_mutations_sql =
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, modified_columns, values_hash, status) SELECT m.mutation_id, $1, $2::uuid, m.table_key, m.op, "
        "m.pk_json, m.pk_hash, ARRAY(SELECT jsonb_array_elements_text(m.modified)), m.values_hash, 'pending_send' "
        "FROM unnest($3::text[], $4::text[], $5::text[], $6::jsonb[], $7::text[], $8::jsonb[], $9::text[]) WITH "
        "ORDINALITY AS m(mutation_id, table_key, op, pk_json, pk_hash, modified, values_hash, n) ORDER BY m.n";
    // Texts are looked up by the index of their mutation, so lists of different length would read
    // past the end or store the wrong hash.
    if (selection.texts.size() != selection.mutations.size()) return fail("outbox mutation texts do not match");
    PreparedSyncWrite prepared;
    prepared.client_batch_id = uuid::new_v4();
    // The same text is hashed and stored as request_json, so the hash matches what was written. It
    // is built before the mutations are moved into the request.
    const std::string body = outbox_request_text(prepared.client_batch_id, selection.texts);
    const std::string request_hash = canonical_text_hash(body);
    prepared.request = Json::object();
    prepared.request["client_batch_id"] = prepared.client_batch_id;
    prepared.request["mutations"] = Json(std::move(selection.mutations));
    // The batch row and its mutation rows are written in one transaction, so that neither is
    // stored without the other. The batch goes first because the mutations refer to its id.
    BC_TRY(with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        BC_TRY(exec(tx,
                    "INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, "
                    "response_json, status) VALUES ($1, $2::uuid, $3, $4::text::jsonb, NULL, 'pending')",
                    {prepared.client_batch_id, std::string(user_id), request_hash, body}));
        const auto& list = prepared.request["mutations"];
        // The rows are checked in order; a fault in a mutation still comes
        // after the errors of the rows before it, which are stored first.
        OutboxArrays arrays;
        // The result is held back, not returned at once: the rows before the fault are inserted
        // first, and if the database refuses one of them, that error is the one reported.
        auto checked = fill_outbox_arrays(list, selection.texts, arrays);
        auto& [ids, tables, ops, pks, pk_hashes, modified_lists, values_hashes, stored] = arrays;
        // With no rows to write the insert is left out, and a batch without mutations gets only
        // its batch row.
        if (stored > 0) {
            for (std::string* array : {&ids, &tables, &ops, &pks, &pk_hashes, &modified_lists, &values_hashes})
                *array += '}';
            BC_TRY(
                exec(tx, insert_mutations_sql,
                     {prepared.client_batch_id, std::string(user_id), std::move(ids), std::move(tables), std::move(ops),
                      std::move(pks), std::move(pk_hashes), std::move(modified_lists), std::move(values_hashes)}));
        }
        return checked;
    }));
    return prepared;
}

// A batch that is sent again keeps its first sent_at through COALESCE. Only mutations in
// pending_send or failed_retryable are moved to sending, so those of the batch that have already
// been decided keep their status.
Result<void> mark_batch_sending(connection::EmbeddedDbConnection& connection, std::string_view client_batch_id) {
    return with_transaction(connection, [&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
        const std::string id(client_batch_id);
        const Statement marks[] = {
            {"UPDATE sync_outbox_batch SET status = 'sending', sent_at = COALESCE(sent_at, now()), last_error = NULL "
             "WHERE client_batch_id = $1",
             {id}},
            {"UPDATE sync_outbox_mutation SET status = 'sending', updated_at = now(), last_error = NULL "
             "WHERE client_batch_id = $1 AND status IN ('pending_send', 'failed_retryable')",
             {id}}};
        return exec_together(tx, marks);
    });
}

// Returns the request to send now, or an empty result when there is none. A stored batch that is
// due goes before any new one, and a batch in flight keeps new ones back. The result is returned
// only after its batch has been marked as sending.
Result<PreparedSyncWriteResult> prepare_sync_write_batch(connection::EmbeddedDbConnection& connection,
                                                         std::string_view user_id, std::int64_t limit,
                                                         SyncStepHook hook) {
    auto tidied = BC_TRY(tidy_outbox(connection, user_id));
    if (auto& due = tidied.due) {
        if (!due->is_object()) return fail("pending outbox batch row must be object");
        PreparedSyncWrite prepared;
        prepared.client_batch_id = BC_TRY(string_field(*due, "client_batch_id"));
        auto request = due->find("request_json");
        if (request == due->end() || request->is_null()) return fail("pending outbox batch is missing request_json");
        // The stored request is returned as it is, not rebuilt from the rows, so the mutation ids
        // stay the same over all sends.
        prepared.request = BC_TRY(json_or_parse(*request));
        BC_TRY(mark_batch_sending(connection, prepared.client_batch_id));
        if (hook != nullptr) hook(step_after_batch_sending);
        return PreparedSyncWriteResult(std::move(prepared));
    }
    if (tidied.in_flight) return PreparedSyncWriteResult();
    auto selection = BC_TRY(find_dirty_selection(connection, user_id, limit));
    if (selection.mutations.empty()) return PreparedSyncWriteResult();
    // Storing and marking are two separate transactions. A stop between them, where the first hook
    // runs, leaves the batch stored as pending and its mutations as pending_send.
    auto prepared = BC_TRY(store_outbox_batch(connection, user_id, std::move(selection)));
    if (hook != nullptr) hook(step_after_batch_stored);
    BC_TRY(mark_batch_sending(connection, prepared.client_batch_id));
    // The hook is optional and runs after the change is in the database, so it sees the same step
    // on this path as on the one for a stored batch.
    if (hook != nullptr) hook(step_after_batch_sending);
    return PreparedSyncWriteResult(std::move(prepared));
}

}  // namespace bc::plugins::db::sync
