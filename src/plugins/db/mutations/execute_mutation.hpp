#pragma once

// The mutation dispatcher: hands each mutation to exactly one handler.
//
// Runs only on the database thread, inside the worker's transaction of the
// mutation; keeps no state and takes no locks. It adds nothing to a handler's
// result: no context text, no retry, no commit or rollback (the worker's).

#include <array>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/mutations/route_table.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations {

// Calls the route of the mutation's variant and returns its result unchanged.
Result<void> execute_mutation(DbExecutor& executor, const DbMutationInput& mutation);

// The route table, indexed by position (see route_table.hpp).
const std::array<Route, types::mutation::db_mutation_count>& routes();

// Positions whose route still answers not_available, in order.
std::vector<std::size_t> unavailable_positions();

}  // namespace bc::plugins::db::mutations
