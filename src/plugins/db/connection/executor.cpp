/*
 * Builds the convenience calls of DbExecutor on query_rows, so an implementation must supply only
 * do_query_rows and do_execute_batch and may override the rest where it has a faster way. Each
 * call runs the statement, passes a failure on unchanged and then narrows the rows to what the
 * caller asked for. Rows can also be shown through the cell interface, by an adapter that lives
 * only during the reader's call. Sending and taking a set share one member, which holds the
 * outcomes in between, so a second send has to wait for a take.
 */
#include "plugins/db/connection/executor.hpp"

#include <utility>

namespace bc::plugins::db::connection {
namespace {

// The value under the first key of the first row, if any.
const Json* executor_first_value(const Rows& rows) {
    if (rows.empty() || !rows.front().is_object() || rows.front().empty()) return nullptr;
    // Points into `rows`, so it must be used before the rows are changed or destroyed.
    return &rows.front().begin().value();
}

// JSON rows seen as cells: the columns are the first row's keys (every row of
// one result has the same keys), each of kind Other.
class ExecutorRowCells final : public ResultCells {
public:
    // Keeps a reference, not a copy: the rows must outlive this object. With no rows there are no
    // column names either, so column_count() is 0 for an empty result.
    explicit ExecutorRowCells(const Rows& rows) : m_rows(rows) {
        if (rows.empty() || !rows.front().is_object()) return;
        for (const auto& [key, value] : rows.front().items()) m_names.push_back(key);
    }

    std::size_t row_count() const override { return m_rows.size(); }
    std::size_t column_count() const override { return m_names.size(); }
    std::string_view column_name(std::size_t column) const override { return m_names[column]; }
    Kind column_kind(std::size_t) const override { return Kind::Other; }
    bool is_null(std::size_t row, std::size_t column) const override { return cell(row, column).is_null(); }
    std::string string_value(std::size_t row, std::size_t column) const override {
        const Json& v = cell(row, column);
        // A cell of another JSON type gives an empty string here, and the accessors below likewise
        // give false, 0 or none, instead of letting get() throw.
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    bool bool_value(std::size_t row, std::size_t column) const override {
        const Json& v = cell(row, column);
        return v.is_boolean() && v.get<bool>();
    }
    std::int64_t integer_value(std::size_t row, std::size_t column) const override {
        const Json& v = cell(row, column);
        return v.is_number_integer() ? v.get<std::int64_t>() : 0;
    }
    std::optional<double> float_value(std::size_t row, std::size_t column) const override {
        const Json& v = cell(row, column);
        if (!v.is_number()) return std::nullopt;
        return v.get<double>();
    }
    Json value(std::size_t row, std::size_t column) const override { return cell(row, column); }

private:
    const Json& cell(std::size_t row, std::size_t column) const {
        // Shared null handed out by reference for a missing key or a row that is not an object, so
        // callers see such a cell as SQL NULL.
        static const Json absent;
        const Json& r = m_rows[row];
        if (!r.is_object()) return absent;
        auto it = r.find(m_names[column]);
        return it == r.end() ? absent : *it;
    }

    const Rows& m_rows;
    std::vector<std::string> m_names;
};

}  // namespace

Result<void> DbExecutor::execute_statement(std::string_view sql, const Params& params) {
    BC_TRY(query_rows(sql, params));
    return {};
}

Result<std::optional<Json>> DbExecutor::query_one(std::string_view sql, const Params& params) {
    Rows rows = BC_TRY(query_rows(sql, params));
    if (rows.empty()) return std::optional<Json>{};
    // Moving is fine because `rows` is local; the other rows are dropped.
    return std::optional<Json>{std::move(rows.front())};
}

Result<std::optional<std::string>> DbExecutor::query_optional_string(std::string_view sql, const Params& params) {
    Rows rows = BC_TRY(query_rows(sql, params));
    const Json* first = executor_first_value(rows);
    if (first == nullptr || !first->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>{first->get_ref<const std::string&>()};
}

bool first_bool(const Rows& rows) {
    const Json* first = executor_first_value(rows);
    return first != nullptr && first->is_boolean() && first->get<bool>();
}

Result<bool> DbExecutor::query_bool(std::string_view sql, const Params& params) {
    Rows rows = BC_TRY(query_rows(sql, params));
    return first_bool(rows);
}

Result<void> DbExecutor::set_local(std::string_view name, std::string_view value) {
    // Name and value travel as parameters, so neither needs quoting. A plain SET statement takes
    // no parameters, hence the function call.
    BC_TRY(query_rows("SELECT set_config($1, $2, true)", Params{Json(std::string(name)), Json(std::string(value))}));
    return {};
}

std::vector<Result<Rows>> DbExecutor::do_query_rows_together(std::span<const Statement> statements) {
    return query_rows_one_by_one(statements, [this](std::string_view sql, const Params& params) {
        // Goes through the virtual do_query_rows, so this default works for every implementation.
        return query_rows(sql, params);
    });
}

Result<void> DbExecutor::do_query_cells(std::string_view sql, const Params& params, const CellReader& read) {
    Rows rows = BC_TRY(query_rows(sql, params));
    // `rows` stays alive until read returns, which is as long as the cells may be used.
    read(ExecutorRowCells(rows));
    return {};
}

Result<void> DbExecutor::do_send_together(std::span<const Statement> statements) {
    // Tests whether a set is held, not whether it has outcomes: even an empty set blocks the next
    // send until it is taken.
    if (m_sent_outcomes) return fail(std::string(sent_not_taken_text));
    // A failing statement is recorded among the outcomes, so the send itself still succeeds and
    // the caller learns of the failure on taking.
    m_sent_outcomes = query_rows_together(statements);
    return {};
}

std::vector<Result<Rows>> DbExecutor::do_take_together() {
    // Clears the member while reading it, which allows the next send. With nothing sent the result
    // is an empty vector.
    return std::exchange(m_sent_outcomes, std::nullopt).value_or(std::vector<Result<Rows>>{});
}

}  // namespace bc::plugins::db::connection
