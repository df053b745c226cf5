#pragma once

// The last step of a global search: a ranked candidate becomes its hit.
// `Candidate::into_entity_hit` (declared with the candidate records in
// queries/search_text/candidate.hpp) is defined here too.
//
// Database thread, inside one search run; the texts are moved into the hit.

#include <cstdint>

#include "plugins/db/queries/search_text/candidate.hpp"
#include "plugins/db/types/search/search_output.hpp"

namespace bc::plugins::db::queries::search::result {

// The hit of a context candidate, its presentation within the text budget.
// Never fails; the candidate must be of kind context.
types::search::DbSearchContextHit context_hit(candidate::RankedCandidate ranked, std::uint32_t max_text_length);

}  // namespace bc::plugins::db::queries::search::result
