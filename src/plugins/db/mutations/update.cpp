/*
 * Collects column and value pairs and turns them into one parameterised UPDATE of a single live
 * row.
 */
#include "plugins/db/mutations/update.hpp"

#include <utility>

#include <fmt/format.h>

#include "plugins/db/mutations/common.hpp"

namespace bc::plugins::db::mutations::update {

void append_set(PartialUpdate& update, std::string_view column, Json value) {
    update.columns.push_back(column);
    update.params.push_back(std::move(value));
}

std::string update_sql(std::string_view table, const std::vector<std::string_view>& columns) {
    std::string set;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) set += ", ";
        // Parameters count from 1: with three columns the values are $1 to $3 and the id is $4.
        set += fmt::format("{} = ${}", columns[i], i + 1);
    }
    return fmt::format("UPDATE {} SET {} WHERE id = ${}::uuid AND deleted = false", table, set, columns.size() + 1);
}

Result<void> execute_update(DbExecutor& executor, std::string_view table, PartialUpdate update, std::string_view id) {
    if (update.empty()) return {};
    // Must follow the column values, because update_sql gives the id the number after the last
    // column.
    update.params.push_back(Json(std::string(id)));
    return common::execute_sql(executor, update_sql(table, update.columns), update.params);
}

}  // namespace bc::plugins::db::mutations::update
