#pragma once

// Reads of the per-context search history (rows written by the mutation
// "searchHistory.record"): the latest entries of a context, and the earlier
// queries that fit the tokens of the current search.
//
// Database thread; statements run on the connection, outside any
// transaction. Both scope by the current owner (a NULL owner matches the
// contexts without a user).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/search/search_history_entry.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::queries::search_history {

inline constexpr std::size_t last_entries_limit = 10;
inline constexpr std::size_t relevant_queries_limit = 3;
// The newest live entries of the context the relevant queries come from.
inline constexpr std::size_t relevant_history_read = 500;

// The 10 newest live entries of the context (archived contexts included),
// newest first, the larger id first on equal times; repeats are kept. A
// context id that is no UUID fails in the statement. Failure context:
// "failed to query last search history entries".
Result<std::vector<SearchHistoryEntry>> last_search_history_entries(connection::DbExecutor& executor,
                                                                    std::string_view context_id);

// Up to 3 earlier live queries of the context (of its newest 500) that contain, or are
// trigram-similar to, every token; queries equal but for case and white space
// count once (the newest live one). No statement without tokens. Failure context: "failed to
// query relevant search history queries".
Result<std::vector<std::string>> relevant_search_history_queries(connection::DbExecutor& executor,
                                                                 std::string_view context_id,
                                                                 const std::vector<std::string>& tokens,
                                                                 bool include_archived);

}  // namespace bc::plugins::db::queries::search_history
