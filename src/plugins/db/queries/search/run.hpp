#pragma once

// One global search from start to end: the settings, the tokens, the
// matching history of a single searched context, the candidates, their order
// and cut, the avatars, and the hits grouped by context.
//
// Database thread only; reads only, statement by statement on the connection
// outside any transaction. An error ends the run with no partial result.

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/search/search_input.hpp"
#include "plugins/db/types/search/search_output.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::queries::search {

// Runs no SQL for a query without tokens or an empty context restriction,
// and no candidate statement when no kind is asked for or both limits are 0.
Result<types::search::DbGlobalSearchOutput> global_search(connection::DbExecutor& executor,
                                                          const types::search::DbGlobalSearchInput& input);

}  // namespace bc::plugins::db::queries::search
