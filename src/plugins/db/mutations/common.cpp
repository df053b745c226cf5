/*
 * Answers owner-scope questions and runs small writes on the executor passed in, with ids bound as
 * parameters and never pasted into the SQL. The visibility tests that run a query reduce to one
 * SELECT EXISTS and meet in query_exists, which gives their failures a common context text. Tests
 * on canvas rows first pick a statement that was formatted per table from a shared template.
 * assert_visible_context turns a negative answer into a failure, so a handler can stop before it
 * writes. visible_canvas_ids filters a whole list with one query instead of one test per id.
 */
#include "plugins/db/mutations/common.hpp"

#include <fmt/format.h>

namespace bc::plugins::db::mutations::common {

namespace {

// IS NOT DISTINCT FROM counts two NULLs as equal, so an anonymous context matches the anonymous
// owner. With a plain = the comparison would be NULL and anonymous contexts would vanish. The
// subquery is also NULL when app_state has no row 1, which leads to the same match.
constexpr std::string_view context_visible_sql = R"(SELECT EXISTS (
           SELECT 1
           FROM context
           WHERE id = $1::uuid
             AND deleted = false
             AND user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )
         ) AS exists)";

// The canvas-row test; {0} is the table, at each of its four places.
constexpr std::string_view canvas_visible_sql = R"(SELECT EXISTS (
           SELECT 1
           FROM {0}
           INNER JOIN context ON context.id = {0}.context_id
           WHERE {0}.id = $1::uuid
             AND {0}.deleted = false
             AND context.deleted = false
             AND context.user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )
         ) AS exists)";

// $1 is the context and $2 the app, although $2 comes first in the text. Swapped arguments would
// still cast as UUIDs and quietly answer false.
constexpr std::string_view app_in_visible_context_sql = R"(SELECT EXISTS (
           SELECT 1
           FROM canvas_app
           INNER JOIN context ON context.id = canvas_app.context_id
           WHERE canvas_app.id = $2::uuid
             AND canvas_app.context_id = $1::uuid
             AND canvas_app.deleted = false
             AND context.deleted = false
             AND context.user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )
         ) AS exists)";

// GREATEST skips NULL, so an app without a stamp gets now(), while a stamp already ahead of now()
// stays as it is.
constexpr std::string_view activate_app_sql = R"(UPDATE canvas_app
         SET last_activated_at = GREATEST(last_activated_at, now())
         WHERE id = $1::uuid AND deleted = false)";

// The input order is kept by joining on the ordinality of the array.
constexpr std::string_view visible_ids_sql = R"(SELECT given.id::text AS id
         FROM unnest($1::uuid[]) WITH ORDINALITY AS given (id, at)
         INNER JOIN {0} ON {0}.id = given.id
         INNER JOIN context ON context.id = {0}.context_id
         WHERE {0}.deleted = false
           AND context.deleted = false
           AND context.user_id IS NOT DISTINCT FROM (
             SELECT last_authenticated_user_id FROM app_state WHERE id = 1
           )
         ORDER BY given.at)";

// A table name cannot be a bound parameter, so it is formatted into the text, and only from the
// fixed names of table_name. The array is filled on the first call and lives until the program
// ends, which keeps the returned reference valid.
const std::string& canvas_visible_statement(CanvasTable table) {
    static const std::string statements[] = {
        fmt::format(fmt::runtime(canvas_visible_sql), table_name(CanvasTable::App)),
        fmt::format(fmt::runtime(canvas_visible_sql), table_name(CanvasTable::File)),
        fmt::format(fmt::runtime(canvas_visible_sql), table_name(CanvasTable::Note)),
        fmt::format(fmt::runtime(canvas_visible_sql), table_name(CanvasTable::Split)),
    };
    // The enumerator's value is the index: Note is 2 and picks the third text. The entries must
    // therefore stay in the order in which CanvasTable declares its values.
    return statements[static_cast<int>(table)];
}

// Follows the same index rule as canvas_visible_statement. A new CanvasTable value needs an entry
// at its position in both arrays, or the index runs past the end.
const std::string& visible_ids_statement(CanvasTable table) {
    static const std::string statements[] = {
        fmt::format(fmt::runtime(visible_ids_sql), table_name(CanvasTable::App)),
        fmt::format(fmt::runtime(visible_ids_sql), table_name(CanvasTable::File)),
        fmt::format(fmt::runtime(visible_ids_sql), table_name(CanvasTable::Note)),
        fmt::format(fmt::runtime(visible_ids_sql), table_name(CanvasTable::Split)),
    };
    return statements[static_cast<int>(table)];
}

// SELECT EXISTS yields a row whether or not anything matches, so false means no such visible row,
// while a failure means the query itself did not run, for example because of a malformed id.
Result<bool> query_exists(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.query_bool(sql, params).context(std::string(existence_query_context));
}

}  // namespace

std::string_view table_name(CanvasTable table) {
    switch (table) {
        case CanvasTable::App: return "canvas_app";
        case CanvasTable::File: return "canvas_file";
        case CanvasTable::Note: return "canvas_note";
        case CanvasTable::Split: return "canvas_split";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler can warn when a new enumerator lacks its case.
    return "canvas_app";
}

// Success does not mean that a row changed: an UPDATE that matches nothing succeeds too, which is
// how activate_canvas_app passes over a deleted app.
Result<void> execute_sql(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.execute_statement(sql, params).context(std::string(mutation_sql_context));
}

Result<connection::Rows> query_sql(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.query_rows(sql, params).context(std::string(mutation_sql_context));
}

Result<void> activate_canvas_app(DbExecutor& executor, std::string_view app_id) {
    return execute_sql(executor, activate_app_sql, {Json(app_id)});
}

Result<std::optional<std::string>> current_owner(DbExecutor& executor) {
    return executor.query_optional_string("SELECT last_authenticated_user_id::text AS id FROM app_state WHERE id = 1")
        .context(std::string(string_value_context));
}

Result<bool> is_context_visible_for_current_owner(DbExecutor& executor, std::string_view context_id) {
    return query_exists(executor, context_visible_sql, {Json(context_id)});
}

connection::Statement context_visible_statement(std::string_view context_id) {
    return {context_visible_sql, {Json(context_id)}};
}

// Takes the result by value so that the error can be moved out and wrapped in the same context
// text that query_exists adds.
Result<bool> context_visible_outcome(Result<connection::Rows> rows) {
    if (!rows) return std::unexpected(std::move(rows).error().context(std::string(existence_query_context)));
    return connection::first_bool(*rows);
}

// The id is looked up in this one table, so an app's id asked with CanvasTable::Note gives false,
// not a failure.
Result<bool> is_canvas_row_visible_for_current_owner(DbExecutor& executor, CanvasTable table, std::string_view id) {
    return query_exists(executor, canvas_visible_statement(table), {Json(id)});
}

Result<bool> is_canvas_app_visible_for_current_owner(DbExecutor& executor, std::string_view app_id) {
    return is_canvas_row_visible_for_current_owner(executor, CanvasTable::App, app_id);
}

Result<bool> is_canvas_file_visible_for_current_owner(DbExecutor& executor, std::string_view file_id) {
    return is_canvas_row_visible_for_current_owner(executor, CanvasTable::File, file_id);
}

Result<bool> is_canvas_note_visible_for_current_owner(DbExecutor& executor, std::string_view note_id) {
    return is_canvas_row_visible_for_current_owner(executor, CanvasTable::Note, note_id);
}

Result<bool> is_canvas_split_visible_for_current_owner(DbExecutor& executor, std::string_view split_id) {
    return is_canvas_row_visible_for_current_owner(executor, CanvasTable::Split, split_id);
}

Result<bool> is_canvas_app_in_visible_context(DbExecutor& executor, std::string_view context_id,
                                              std::string_view app_id) {
    return query_exists(executor, app_in_visible_context_sql, {Json(context_id), Json(app_id)});
}

Result<void> assert_visible_context(DbExecutor& executor, std::string_view context_id) {
    auto visible = is_context_visible_for_current_owner(executor, context_id);
    if (!visible) return fail("failed to check context owner scope: {}", visible.error().to_string());
    // A missing, a deleted and another owner's context all end here with the same text.
    if (!*visible) return fail("context {} is missing or unavailable", context_id);
    return {};
}

Json uuid_array(const std::vector<std::string>& ids) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
}

// Each element of the array becomes its own numbered row. For the list A, B, A with B invisible,
// the positions are 1, 2 and 3, the joins drop 2, and the result is A, A.
Result<std::vector<std::string>> visible_canvas_ids(DbExecutor& executor, CanvasTable table,
                                                    const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    if (ids.empty()) return out;
    // The cast covers the whole array, so one malformed id fails the call for all of them.
    auto rows = BC_TRY(executor.query_rows(visible_ids_statement(table), {uuid_array(ids)})
                           .context(std::string(existence_query_context)));
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto it = row.find("id");
        // The statement selects id as text, so another shape breaks its contract; the call fails
        // rather than return a shortened list.
        if (it == row.end() || !it->is_string()) return fail("visible canvas id is invalid");
        out.push_back(it->get<std::string>());
    }
    return out;
}

}  // namespace bc::plugins::db::mutations::common
