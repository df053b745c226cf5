#pragma once

// The front-end commands of the database, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   db_execute_mutation
//   db_query_canvas_app_previews_by_context
//   db_query_global_search
//   db_query_file_browser_sort_preferences
//   db_query_last_search_history_entries
//   db_query_canvas_app_usage_stats
//   db_remove_cef_profile_with_cleanup
//   db_remove_context_with_cef_cleanup
//   db_subscribe_pool_changes
//   db_subscribe_pool_snapshot
//   probe_db_embedded
//
// All are asynchronous rows: each call runs on its own runtime task, which
// blocks on the database thread's reply and holds no lock meanwhile. A
// failure is replied as one text: the error and its causes joined by ": ".

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::db::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The database's public types (those its commands and events carry), by
// their declared names; nullopt for a name that is not the database's.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::db::commands
