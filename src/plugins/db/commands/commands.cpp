/*
 * Turns each front-end database call into one operation on DbState or one removal, and the outcome
 * into the reply. handle_command picks the branch by the call's id; small helpers read the
 * argument, run the operation and write the result as JSON or the failure as text. Arguments are
 * read before the database is reached, so a bad one costs no database work. The branches keep no
 * state of their own: what they share is the DbState managed by the application. describe_type
 * stands apart and looks up type descriptions by name.
 */
#include "plugins/db/commands/commands.hpp"

#include <string>
#include <utility>

#include "platform/shell/invoke.hpp"
#include "plugins/db/commands/removal.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/status.hpp"
#include "plugins/db/types/canvas_app/canvas_app_previews.hpp"
#include "plugins/db/types/canvas_usage/canvas_usage.hpp"
#include "plugins/db/types/file_browser/sort_preference_record.hpp"
#include "plugins/db/types/live/pool_events.hpp"
#include "plugins/db/types/pool/pool_records.hpp"
#include "plugins/db/types/search/search_history_entry.hpp"
#include "plugins/db/types/search/search_input.hpp"
#include "plugins/db/types/search/search_output.hpp"
#include "plugins/db/types/mutation/envelope.hpp"

namespace bc::plugins::db::commands {

namespace {

using dispatch::CommandCall;
using dispatch::CommandId;
using dispatch::Reply;
using state::DbState;

// The single place where a failure becomes a reply, so commands that report an error through it
// share one form.
Reply commands_failed(const Failure& failure) { return Reply::message(failure.to_string()); }

// For operations with nothing to return: success is answered with null, not with an empty object.
Reply commands_null_or_failure(const Result<void>& outcome) {
    return outcome ? Reply::null() : commands_failed(outcome.error());
}

Reply commands_execute_mutation(CommandCall& call) {
    const DbState& db = call.state<DbState>();
    // The envelope is read here, so an unknown name or ill-fitting args are
    // refused with the shell's argument error before the database is reached.
    auto input = call.invoke().arg<types::mutation::ExecuteMutationInput>("input");
    if (!input) return commands_failed(input.error());
    // A failed write returns here, so the step below runs only after a success. The removal
    // commands do not take this path and leave that step out.
    if (auto done = db.execute_mutation(std::move(*input)); !done) return commands_failed(done.error());
    // Server sync follows the session as it stands after the write.
    db.after_mutation_command();
    return Reply::null();
}

// Has its own body because the probe is written by the worker's write_json and not by json::write,
// which commands_value_or_failure uses.
Reply commands_probe(CommandCall& call) {
    auto probe = call.state<DbState>().probe();
    return probe ? Reply::value(worker::write_json(*probe)) : commands_failed(probe.error());
}

// T is whatever the operation returns, and it needs a json::write. A type sent this way should
// also have a row in describe_type, or its name cannot be looked up.
template <class T>
Reply commands_value_or_failure(const Result<T>& outcome) {
    return outcome ? Reply::value(json::write(*outcome)) : commands_failed(outcome.error());
}

// The dispatcher checked only that "input" is shaped like a record; reading it
// here gives the shell's argument error, and the database is not reached.
template <class Input, class Operation>
Reply commands_with_input(CommandCall& call, Operation operation) {
    auto input = call.invoke().arg<Input>("input");
    if (!input) return commands_failed(input.error());
    // The input is moved into the operation, which owns it from here on; nothing may read it after
    // this call.
    return commands_value_or_failure(operation(call.state<DbState>(), std::move(*input)));
}

// There is no failure branch for the id: the dispatcher has checked the arguments before a command
// is entered. The string is handed on as it came, so whether it names a usable context is for the
// operation to decide.
Reply commands_with_context_id(CommandCall& call, auto operation) {
    return commands_value_or_failure(operation(call.state<DbState>(), call.required<std::string>("contextId")));
}

// A pool of thousands of rows is answered as the text the database thread
// wrote: no rows, no tree, nothing dumped again here or in the bridge.
Reply commands_subscribe_pool_changes(CommandCall& call) {
    auto input = call.invoke().arg<types::SubscribePoolChangesInput>("input");
    if (!input) return commands_failed(input.error());
    auto text = call.state<DbState>().subscribe_pool_changes_text(std::move(*input));
    // The failure must return before the resolver is used below, since an error is still replied
    // in the ordinary way.
    if (!text) return commands_failed(text.error());
    (void)std::move(call.invoke().resolver).resolve_text(std::move(*text));  // false: the caller is gone
    // The resolver was moved from and has already received the text, so this reply says only that
    // the call is answered. Returning a value here would be a second answer.
    return Reply::answered();
}

}  // namespace

// A new database command needs a case here as well as its row in the dispatcher's table; without
// the case it falls to the default.
Reply handle_command(CommandCall& call) {
    switch (call.id()) {
        case CommandId::db_execute_mutation: return commands_execute_mutation(call);
        case CommandId::probe_db_embedded: return commands_probe(call);
        // Both removals also involve the browser, so they go through the functions of removal.hpp,
        // which take DbState as an argument, instead of a DbState method.
        case CommandId::db_remove_context_with_cef_cleanup:
            return commands_null_or_failure(
                remove_context_with_cef_cleanup(call.state<DbState>(), call.required<std::string>("contextId")));
        case CommandId::db_remove_cef_profile_with_cleanup:
            return commands_null_or_failure(
                remove_cef_profile_with_cleanup(call.state<DbState>(), call.required<std::string>("profileId")));
        case CommandId::db_subscribe_pool_changes: return commands_subscribe_pool_changes(call);
        case CommandId::db_subscribe_pool_snapshot:
            return commands_with_input<types::SubscribePoolSnapshotInput>(call, [](const DbState& db, auto input) {
                return db.subscribe_pool_snapshot(std::move(input));
            });
        case CommandId::db_query_canvas_app_previews_by_context:
            return commands_with_input<types::CanvasAppPreviewsByContextInput>(call, [](const DbState& db, auto input) {
                return db.canvas_app_previews_by_context(std::move(input));
            });
        case CommandId::db_query_global_search:
            // Its defaults and context-id checks are applied on the database thread.
            return commands_with_input<types::search::DbGlobalSearchInput>(call, [](const DbState& db, auto input) {
                return db.global_search(std::move(input));
            });
        case CommandId::db_query_canvas_app_usage_stats:
            return commands_with_context_id(call, [](const DbState& db, std::string id) {
                return db.canvas_app_usage_stats(std::move(id));
            });
        case CommandId::db_query_last_search_history_entries:
            return commands_with_context_id(call, [](const DbState& db, std::string id) {
                return db.last_search_history_entries(std::move(id));
            });
        case CommandId::db_query_file_browser_sort_preferences:
            // The one query without an argument, so it skips the reading helpers and only shares
            // the reply form.
            return commands_value_or_failure(call.state<DbState>().file_browser_sort_preferences());
        // The ids cover more than this switch handles; one that arrives here without a case is
        // answered as not available instead of being ignored.
        default: return Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    // Built once, on the first call, and kept for the rest of the process. Inputs, outputs and
    // event payloads share this one table, so each name must be unique across them.
    static const json::NamedEntry entries[] = {
        json::named_entry<types::mutation::ExecuteMutationInput>(),
        json::named_entry<types::CanvasAppPreviewsByContextInput>(),
        json::named_entry<types::CanvasAppPreviewsByContextOutput>(),
        json::named_entry<types::search::DbGlobalSearchInput>(),
        json::named_entry<types::search::DbGlobalSearchOutput>(),
        json::named_entry<queries::file_browser::FileBrowserSortPreference>(),
        json::named_entry<queries::search_history::SearchHistoryEntry>(),
        json::named_entry<types::canvas_usage::CanvasAppUsageStatsResult>(),
        json::named_entry<types::SubscribePoolChangesInput>(),
        json::named_entry<types::SubscribePoolChangesOutput>(),
        json::named_entry<types::SubscribePoolSnapshotInput>(),
        json::named_entry<types::SubscribePoolSnapshotOutput>(),
        json::named_entry<worker::DbEmbeddedProbe>(),
        // What the database's events carry.
        json::named_entry<types::canvas_usage::CanvasAppUsageStatsInvalidatedEvent>(),
        json::named_entry<types::live::DbPoolChangesPayload>(),
        json::named_entry<types::live::DbPoolSnapshotPayload>(),
        json::named_entry<types::live::DbProjectionInvalidatedPayload>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::db::commands
