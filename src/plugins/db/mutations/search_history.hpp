#pragma once

// "searchHistory.record": remembers one query of the global search in the
// history of a context.
//
// Runs on the database thread inside the mutation's transaction, checks its
// arguments and the context's owner scope before it writes, and returns the
// first failure; the worker rolls the transaction back on failure.

#include <cstddef>
#include <string>
#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::search_history {

using connection::DbExecutor;

// Characters (Unicode scalar values) of a stored query.
inline constexpr std::size_t search_query_limit = 500;

// The stored form of a query: white space trimmed at both ends, then at most
// 500 characters (the cut is not trimmed again). Empty when nothing is left.
std::string stored_search_query(std::string_view query);

// Inserts one history row; the same text recorded twice gives two rows.
// Failures, in this order: "id must be a non-empty string", "contextId must
// be a non-empty string", "query must be a non-empty string", the owner-scope
// test's failure unchanged, "context {} is missing or unavailable", and the
// insert's "failed to execute embedded DB mutation SQL" over the engine's error.
Result<void> record_search_query(DbExecutor& executor, const types::mutation::SearchQueryHistoryRecordArgs& args);

}  // namespace bc::plugins::db::mutations::search_history
