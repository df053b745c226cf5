/*
 * Reads a context's search history with two fixed statements and turns their rows into plain C++
 * values. One lists the latest entries as they are; the other narrows the newest entries down to
 * those that fit the words of a search. Both pass their values as bound parameters, check the
 * owner and the deleted flags in SQL, and return a failure with a text saying which read it was.
 * Nothing is kept between calls.
 */
#include "plugins/db/queries/search/search_history.hpp"

#include <utility>

namespace bc::plugins::db::queries::search_history {

namespace {

// IS NOT DISTINCT FROM treats two nulls as equal; with a plain = the contexts without a user would
// drop out when nobody is signed in. The archived flag is deliberately not tested.
constexpr std::string_view history_last_entries_sql =
    "SELECT search_query_history.id::text AS id, search_query_history.query AS query, search_query_history.created_at "
    "AS created_at FROM search_query_history INNER JOIN context ON context.id = search_query_history.context_id WHERE "
    "search_query_history.context_id = $1::uuid AND search_query_history.deleted = false AND context.deleted = false "
    "AND context.user_id IS NOT DISTINCT FROM ( SELECT last_authenticated_user_id FROM app_state WHERE id = 1 ) ORDER "
    "BY search_query_history.created_at DESC, search_query_history.id DESC LIMIT $2::int8";

// A removed entry is no candidate, so it is never suggested and cannot hide
// an older live entry of the same text when repeats collapse. Only the
// newest entries are read (through the context's index by time), so a
// year of searches costs what a week does.
constexpr std::string_view history_relevant_sql =
    "WITH query_token AS ( SELECT unnest($3::text[]) AS token ), recent_history AS ( SELECT "
    "search_query_history.id, search_query_history.query, search_query_history.created_at FROM "
    "search_query_history INNER JOIN context ON context.id = search_query_history.context_id WHERE "
    "search_query_history.context_id = $1::uuid AND search_query_history.deleted = false AND context.deleted = "
    "false AND ($2::boolean OR context.archived = false) AND context.user_id IS NOT DISTINCT FROM ( SELECT "
    "last_authenticated_user_id FROM app_state WHERE id = 1 ) ORDER BY search_query_history.created_at DESC, "
    "search_query_history.id DESC LIMIT $5::int8 ), unique_history AS ( SELECT recent_history.id, "
    "recent_history.query, recent_history.created_at, ROW_NUMBER() OVER ( PARTITION BY lower(regexp_replace( "
    "trim(recent_history.query), '[[:space:]]+', ' ', 'g' )) ORDER BY recent_history.created_at DESC, "
    "recent_history.id DESC ) AS duplicate_rank FROM recent_history ), matched_token AS ( SELECT unique_history.id, "
    "unique_history.query, unique_history.created_at, CASE WHEN unique_history.query ILIKE '%' || query_token.token "
    "|| '%' THEN 1.0::real ELSE word_similarity(query_token.token, unique_history.query) END AS score FROM "
    "unique_history CROSS JOIN query_token WHERE unique_history.duplicate_rank = 1 AND ( unique_history.query "
    "ILIKE '%' || query_token.token || '%' OR query_token.token <% unique_history.query ) ), ranked_history AS ( "
    "SELECT id, query, created_at, AVG(score)::double precision AS score FROM matched_token GROUP BY id, query, "
    "created_at HAVING COUNT(*) = (SELECT COUNT(*) FROM query_token) ) SELECT query FROM ranked_history ORDER BY "
    "score DESC, created_at DESC, id DESC LIMIT $4::int8";

// A value that is missing or not a text reads as empty.
std::string history_text(const Json& row, std::string_view key) {
    if (!row.is_object()) return {};
    auto found = row.find(key);
    // The type is checked first, so a null column gives an empty text and get is reached for
    // strings alone.
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<SearchHistoryEntry>> last_search_history_entries(connection::DbExecutor& executor,
                                                                    std::string_view context_id) {
    // The values must follow the order of $1 and $2. The id is checked by the cast to uuid in the
    // statement, not here.
    auto rows = executor.query_rows(history_last_entries_sql, {Json(context_id), Json(last_entries_limit)});
    if (!rows) return std::unexpected(std::move(rows).error().context("failed to query last search history entries"));
    std::vector<SearchHistoryEntry> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        out.push_back({history_text(row, "id"), history_text(row, "query"), history_text(row, "created_at")});
    }
    return out;
}

// Each token scores 1.0 if the query contains it, otherwise its word similarity, and the average
// ranks the query. For "rome" and "hotels", the entry "hotel rome" contains just the first, so it
// falls below "rome   HOTELS" even when it is newer. A query is kept only if its number of matches
// equals the number of tokens; a token given twice counts on both sides.
Result<std::vector<std::string>> relevant_search_history_queries(connection::DbExecutor& executor,
                                                                 std::string_view context_id,
                                                                 const std::vector<std::string>& tokens,
                                                                 bool include_archived) {
    // The statement would find nothing either, as a cross join with no tokens has no rows; this
    // saves the round trip.
    if (tokens.empty()) return std::vector<std::string>{};
    Json token_array = Json::array();
    for (const auto& token : tokens) token_array.push_back(token);
    // $4 limits what is returned and $5 what is read beforehand. Swapped, only the 3 newest
    // entries would be considered.
    auto rows =
        executor.query_rows(history_relevant_sql, {Json(context_id), Json(include_archived), std::move(token_array),
                                                   Json(relevant_queries_limit), Json(relevant_history_read)});
    if (!rows) {
        return std::unexpected(std::move(rows).error().context("failed to query relevant search history queries"));
    }
    std::vector<std::string> out;
    out.reserve(rows->size());
    // Keeps the order of the statement, best score first.
    for (const auto& row : *rows) out.push_back(history_text(row, "query"));
    return out;
}

}  // namespace bc::plugins::db::queries::search_history
