#pragma once

// The partial update: one UPDATE statement built from only the columns that
// a mutation carries.
//
// Runs on the database thread, inside the mutation's transaction. Column and
// table names are texts fixed in the program, never taken from input; values
// travel as parameters without casts, so each takes its column's type.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::mutations::update {

using connection::DbExecutor;

// Columns and their values, kept in step, in the order they were added.
struct PartialUpdate {
    std::vector<std::string_view> columns;
    connection::Params params;

    bool empty() const { return columns.empty(); }
};

// Adds one column; callers add each column at most once. Runs nothing.
void append_set(PartialUpdate& update, std::string_view column, Json value);

// "UPDATE {table} SET c1 = $1, ... WHERE id = $k::uuid AND deleted = false",
// the id being the last parameter k.
std::string update_sql(std::string_view table, const std::vector<std::string_view>& columns);

// Runs the update of the row `id`. No column: nothing runs, success. A row
// that is missing or deleted changes nothing and is no error; handlers that
// must report it test the owner scope first. A failure is wrapped in "failed
// to execute embedded DB mutation SQL".
Result<void> execute_update(DbExecutor& executor, std::string_view table, PartialUpdate update, std::string_view id);

}  // namespace bc::plugins::db::mutations::update
