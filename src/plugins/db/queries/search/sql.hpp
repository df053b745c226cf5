#pragma once

// The one statement that finds every candidate of a global search: contexts,
// canvas apps, splits, notes and messenger chats of the current owner whose
// fields match all query tokens, by case-insensitive substring or by trigram
// word similarity (the `<%` operator against the session's
// pg_trgm.word_similarity_threshold, set to 0.5 when the database opens).
// A query made only of words under three characters matches them at the
// start of a word (one letter finds "Notes", not "Café"); beside a longer
// word they match anywhere. At most candidates_per_kind() rows of a kind
// are ranked.
//
// Only builds text and parameters; pure, any thread. Every value the user
// gave (archived flag, context ids, tokens) is a parameter, never SQL text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/queries/search_text/search_config.hpp"

namespace bc::plugins::db::queries::search::sql {

// The most candidates of one kind a search ranks for a result limit of
// `limit` (room for the limit twice over, the split members dropped among
// them). More matches than this give the best of the first ones found, so a
// common word costs no more than a rare one.
std::uint32_t candidates_per_kind(std::uint32_t limit);

struct CandidateQuery {
    // Empty when there is nothing to search (no statement is run then).
    std::string sql;
    // $1 the archived flag, then the context ids, the token array, and each
    // token on its own.
    connection::Params params;
};

// The statement for the settings and the (non-empty, distinct) tokens.
CandidateQuery candidate_query(const SearchConfig& config, const std::vector<std::string>& tokens);

// The searchable name and host of the canvas app under `alias`, as indexed.
std::string search_name(std::string_view alias);
std::string search_url(std::string_view alias);

}  // namespace bc::plugins::db::queries::search::sql
