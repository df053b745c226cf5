#pragma once

// The one statement that finds every candidate of a global search: contexts,
// canvas apps, splits, notes and messenger chats of the current owner whose
// fields match all query tokens, by case-insensitive substring or by trigram
// word similarity (the `<%` operator against the session's
// pg_trgm.word_similarity_threshold, set to 0.5 when the database opens).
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

struct CandidateQuery {
    // Empty when there is nothing to search (no statement is run then).
    std::string sql;
    // $1 the archived flag, then the context ids, then the token array.
    connection::Params params;
};

// The statement for the settings and the (non-empty, distinct) tokens.
CandidateQuery candidate_query(const SearchConfig& config, const std::vector<std::string>& tokens);

// The SELECT of one canvas-app field; `matches` names the match CTE of the
// field's searched expression (its rows: live apps and the matched token).
std::string canvas_app_field(std::string_view field_kind, std::uint8_t field_order, std::string_view matches);

// The SELECT of one field of one split member; `side` is "left_app" or
// "right_app" (anything else is our own bug and stops the program) and
// `matches` the canvas-app match CTE of the member's searched expression.
std::string canvas_split_field(std::string_view field_kind, std::uint8_t field_order, std::string_view side,
                               std::string_view matches);

// The searchable name and host of the canvas app under `alias`, as indexed.
std::string search_name(std::string_view alias);
std::string search_url(std::string_view alias);

}  // namespace bc::plugins::db::queries::search::sql
