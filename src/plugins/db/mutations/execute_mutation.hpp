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
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations {

using connection::DbExecutor;
using types::mutation::DbMutationInput;

// Calls the route of the mutation's variant and returns its result unchanged.
Result<void> execute_mutation(DbExecutor& executor, const DbMutationInput& mutation);

// One route per position of DbMutationInput.
using Route = Result<void> (*)(DbExecutor& executor, const DbMutationInput& mutation);

// The answer of a route whose handler is not in this build:
// "{name} is not available in this build" (the mutation name; the variant
// name for an internal mutation).
Result<void> not_available(DbExecutor& executor, const DbMutationInput& mutation);

// The route table, indexed by position.
const std::array<Route, types::mutation::db_mutation_count>& routes();

// Positions whose route still answers not_available, in order.
std::vector<std::size_t> unavailable_positions();

}  // namespace bc::plugins::db::mutations
