#pragma once

// The mutation records by name only, for headers that pass them by reference
// or pointer: db_mutation_input.hpp defines them.

namespace bc::plugins::db::types::mutation {

class DbMutationInput;
class ExecuteMutationInput;
struct UpsertAgentResourceEmbedding;

}  // namespace bc::plugins::db::types::mutation
