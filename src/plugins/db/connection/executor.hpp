#pragma once

// The one interface through which database code runs SQL, on the open
// connection or inside a transaction.
//
// Rows are JSON objects keyed by column name, keys in byte order of the names
// (not the query's column order); a name that occurs twice keeps the value of
// its last column. Column values: integers as JSON integers, float4/float8 and
// numeric as JSON numbers (text when not finite), booleans as true/false,
// json/jsonb parsed, timestamptz as RFC 3339 text ("2026-12-15T20:52:04.123456Z"),
// arrays of these as JSON arrays, SQL NULL as null, everything else as its text.
//
// Parameters are JSON values, converted to the type the server gives each
// positional parameter: null is SQL NULL for any type; a string is the value's
// text form (for json/jsonb it is a JSON string); integer types take integral
// numbers in range; float and numeric types take numbers; bool takes booleans;
// json/jsonb take any value; arrays take JSON arrays (nested for several
// dimensions); vector takes an array of numbers. Anything else is refused
// before the statement is sent, as is a text holding a NUL character.
//
// Errors are the engine's own texts, unchanged (the server's primary message);
// nothing here adds context or logs. Used only on the thread that owns the
// connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::connection {

using Params = std::vector<Json>;
using Rows = std::vector<Json>;

// One parameterised statement of query_rows_together.
struct Statement {
    std::string_view sql;
    Params params;
};

// A statement's result read in place, cell by cell, while the executor still
// holds it: for large reads that should not build a JSON object per row.
// Columns are in the statement's order (names may repeat); every accessor
// gives what the cell's member would hold in the rows of query_rows.
class ResultCells {
public:
    // What the non-null cells of a column hold in the JSON rows.
    enum class Kind {
        String,   // always a JSON string: string_value
        Bool,     // true or false: bool_value
        Integer,  // a JSON integer: integer_value
        Float,    // a JSON number, or its text when not finite: float_value
        Other,    // anything else (json, arrays, numeric ...): value
    };

    virtual ~ResultCells() = default;

    virtual std::size_t row_count() const = 0;
    virtual std::size_t column_count() const = 0;
    virtual std::string_view column_name(std::size_t column) const = 0;
    virtual Kind column_kind(std::size_t column) const = 0;
    virtual bool is_null(std::size_t row, std::size_t column) const = 0;

    // For non-null cells of their column's kind.
    virtual std::string string_value(std::size_t row, std::size_t column) const = 0;
    // string_value without a copy: a view of the result's own bytes where the
    // text needs no conversion, else the converted text written into
    // `scratch` (its room reused) and a view of that. Valid while the cells
    // and `scratch` are.
    virtual std::string_view string_text(std::size_t row, std::size_t column, std::string& scratch) const {
        scratch = string_value(row, column);
        return scratch;
    }
    virtual bool bool_value(std::size_t row, std::size_t column) const = 0;
    virtual std::int64_t integer_value(std::size_t row, std::size_t column) const = 0;
    // None when the value is not finite (the JSON rows hold its text then).
    virtual std::optional<double> float_value(std::size_t row, std::size_t column) const = 0;
    // Any cell, any kind; null for SQL NULL.
    virtual Json value(std::size_t row, std::size_t column) const = 0;
    // The text of a non-null json or jsonb cell as the server sent it, for a
    // reader that parses it itself; none when the executor holds parsed
    // values only (then value()).
    virtual std::optional<std::string_view> json_text(std::size_t, std::size_t) const { return std::nullopt; }

protected:
    ResultCells() = default;
    ResultCells(const ResultCells&) = default;
    ResultCells& operator=(const ResultCells&) = default;
};

// Reads a result while it is held; the cells are gone after it returns.
using CellReader = std::function<void(const ResultCells&)>;

inline constexpr std::string_view statement_not_run_text = "not run: an earlier statement sent with it failed";
// send_together while the set sent before is not taken.
inline constexpr std::string_view sent_not_taken_text = "statements sent earlier are not yet answered";

// Runs `run(sql, params)` for each statement in turn until one fails; the
// rest fail with statement_not_run_text.
template <class Run>
std::vector<Result<Rows>> query_rows_one_by_one(std::span<const Statement> statements, Run&& run) {
    std::vector<Result<Rows>> out;
    out.reserve(statements.size());
    bool failed = false;
    for (const auto& statement : statements) {
        if (failed) {
            out.emplace_back(fail(std::string(statement_not_run_text)));
            continue;
        }
        out.push_back(run(statement.sql, statement.params));
        failed = !out.back().has_value();
    }
    return out;
}

// How query_bool reads its rows: the first row's first value when it is a
// JSON boolean; false otherwise. For the outcomes of query_rows_together.
bool first_bool(const Rows& rows);

class DbExecutor {
public:
    virtual ~DbExecutor() = default;

    // 1. One parameterised statement; every row in server order.
    Result<Rows> query_rows(std::string_view sql, const Params& params = {}) { return do_query_rows(sql, params); }
    // 2. A text of several statements through the simple-query path, no
    //    parameters; result sets are discarded.
    Result<void> execute_batch(std::string_view sql) { return do_execute_batch(sql); }

    // 3-7 are written once over query_rows.
    // 3. query_rows, rows discarded.
    Result<void> execute_statement(std::string_view sql, const Params& params = {});
    // 4. The first row, or none when there is none.
    Result<std::optional<Json>> query_one(std::string_view sql, const Params& params = {});
    // 5. The first row's first value (first in key order) when it is a JSON
    //    string; none otherwise.
    Result<std::optional<std::string>> query_optional_string(std::string_view sql, const Params& params = {});
    // 6. The first row's first value when it is a JSON boolean; false otherwise.
    Result<bool> query_bool(std::string_view sql, const Params& params = {});
    // 7. A transaction-local setting (set_config(name, value, true)); on the
    //    connection it lasts only for that one statement.
    Result<void> set_local(std::string_view name, std::string_view value);
    // 8. Several statements in order, each seeing what the ones before it did,
    //    sent in one round trip where the connection can; one outcome per
    //    statement. After a failure the later ones are not run and fail with
    //    statement_not_run_text.
    std::vector<Result<Rows>> query_rows_together(std::span<const Statement> statements) {
        return do_query_rows_together(statements);
    }
    // 9. query_rows, with the result handed to `read` in place instead of as
    //    JSON rows. `read` is not called when the statement fails.
    Result<void> query_cells(std::string_view sql, const Params& params, const CellReader& read) {
        return do_query_cells(sql, params, read);
    }
    // 10. query_rows_together in two halves, so that the caller can work
    //     while the server runs the statements: send_together sends them and
    //     take_together gives their outcomes as query_rows_together would
    //     have. One set at a time; any other use of the executor first waits
    //     for them, and the end of a transaction drops outcomes not taken.
    Result<void> send_together(std::span<const Statement> statements) { return do_send_together(statements); }
    std::vector<Result<Rows>> take_together() { return do_take_together(); }

protected:
    DbExecutor() = default;
    DbExecutor(const DbExecutor&) = default;
    DbExecutor& operator=(const DbExecutor&) = default;

    virtual Result<Rows> do_query_rows(std::string_view sql, const Params& params) = 0;
    virtual Result<void> do_execute_batch(std::string_view sql) = 0;
    // One by one through query_rows.
    virtual std::vector<Result<Rows>> do_query_rows_together(std::span<const Statement> statements);
    // Over query_rows: the JSON rows seen as cells, every column of kind Other.
    virtual Result<void> do_query_cells(std::string_view sql, const Params& params, const CellReader& read);
    // Run at once through query_rows_together, the outcomes kept until taken.
    virtual Result<void> do_send_together(std::span<const Statement> statements);
    virtual std::vector<Result<Rows>> do_take_together();

private:
    std::optional<std::vector<Result<Rows>>> m_sent_outcomes;
};

}  // namespace bc::plugins::db::connection
