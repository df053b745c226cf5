#include "plugins/db/mutations/search_history.hpp"

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::mutations::search_history {

namespace {

constexpr std::string_view search_history_insert_sql =
    "INSERT INTO search_query_history (id, context_id, query) VALUES ($1::uuid, $2::uuid, $3::text)";

}  // namespace

std::string stored_search_query(std::string_view query) {
    return std::string(util::text::first_characters(util::text::trim(query), search_query_limit));
}

Result<void> record_search_query(DbExecutor& executor, const types::mutation::SearchQueryHistoryRecordArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    std::string query = stored_search_query(args.query);
    if (query.empty()) return fail("query must be a non-empty string");
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.context_id));
    if (!visible) return fail("context {} is missing or unavailable", args.context_id);
    return common::execute_sql(executor, search_history_insert_sql,
                               {Json(args.id), Json(args.context_id), Json(std::move(query))});
}

}  // namespace bc::plugins::db::mutations::search_history
