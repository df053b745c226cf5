#include "plugins/db/connection/executor.hpp"

namespace bc::plugins::db::connection {
namespace {

// The value under the first key of the first row, if any.
const Json* executor_first_value(const Rows& rows) {
    if (rows.empty() || !rows.front().is_object() || rows.front().empty()) return nullptr;
    return &rows.front().begin().value();
}

}  // namespace

Result<void> DbExecutor::execute_statement(std::string_view sql, const Params& params) {
    BC_TRY(query_rows(sql, params));
    return {};
}

Result<std::optional<Json>> DbExecutor::query_one(std::string_view sql, const Params& params) {
    Rows rows = BC_TRY(query_rows(sql, params));
    if (rows.empty()) return std::optional<Json>{};
    return std::optional<Json>{std::move(rows.front())};
}

Result<std::optional<std::string>> DbExecutor::query_optional_string(std::string_view sql, const Params& params) {
    Rows rows = BC_TRY(query_rows(sql, params));
    const Json* first = executor_first_value(rows);
    if (first == nullptr || !first->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>{first->get_ref<const std::string&>()};
}

Result<bool> DbExecutor::query_bool(std::string_view sql, const Params& params) {
    Rows rows = BC_TRY(query_rows(sql, params));
    const Json* first = executor_first_value(rows);
    return first != nullptr && first->is_boolean() && first->get<bool>();
}

Result<void> DbExecutor::set_local(std::string_view name, std::string_view value) {
    BC_TRY(query_rows("SELECT set_config($1, $2, true)", Params{Json(std::string(name)), Json(std::string(value))}));
    return {};
}

std::vector<Result<Rows>> DbExecutor::do_query_rows_together(std::span<const Statement> statements) {
    return query_rows_one_by_one(statements,
                                 [this](std::string_view sql, const Params& params) { return query_rows(sql, params); });
}

}  // namespace bc::plugins::db::connection
