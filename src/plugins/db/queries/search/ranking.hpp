#pragma once

// The candidates of a global search: the candidate statement's rows decoded
// into RankedCandidate (queries/search_text/candidate.hpp), the apps shown
// through a matching split dropped, both orders, and the avatars of the
// Telegram chats that are returned.
//
// Runs on the database thread inside one search; the lists belong to the
// search run. Statements run on the connection it passes, outside any
// transaction.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/queries/search_text/candidate.hpp"
#include "plugins/db/queries/search_text/search_config.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::queries::search::candidate {

// Every candidate of the statement, in the order returned, planned for its
// own words (the session's plan cache mode is reset after); no statement runs
// when there is nothing to search. Failures: "failed to query global search
// candidates" over the engine's error, or the first row's decoding error.
Result<std::vector<RankedCandidate>> load_candidates(connection::DbExecutor& executor, const SearchConfig& config,
                                                     const std::vector<std::string>& tokens);

// One row with its highlight ranges, or the first thing wrong with it
// ("global search row has invalid id", "global search canvasNote returned 1
// matched fields for 2 tokens", "global search has unknown messenger: Email", ...).
Result<RankedCandidate> decode_candidate(const Json& row, const std::vector<std::string>& tokens);

// The payload's text under `key`, else "global search row has invalid {key}".
Result<std::string> required_string(const Json& payload, std::string_view key);

// Drops the canvas apps that a split in the list shows; the rest keep their order.
void suppress_split_member_apps(std::vector<RankedCandidate>& entities);

// Best first: score, then the later visit, then id. Context candidates only.
void sort_contexts(std::vector<RankedCandidate>& contexts);

// Best first: score, then kind (split, app, note, chat), id, context id.
void sort_ranked(std::vector<RankedCandidate>& entities);

// Avatar URL per Telegram chat of the list, one statement at most.
// Failures: "failed to query selected messenger avatars" over the engine's
// error, "messenger avatar row is not an object", "global search row has
// invalid {ref|url}".
Result<AvatarUrls> load_selected_avatar_urls(connection::DbExecutor& executor,
                                             const std::vector<RankedCandidate>& entities);

}  // namespace bc::plugins::db::queries::search::candidate
