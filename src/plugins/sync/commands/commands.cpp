/*
 * Answers server sync's two status commands and describes the types its commands and events carry.
 * Both commands look up the managed SyncState and fall back to a status built without it, so a
 * missing state is not an error.
 */
#include "plugins/sync/commands/commands.hpp"

#include "platform/shell/app_handle.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/status.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/sync/sync_status.hpp"

namespace bc::plugins::db::sync::commands {

namespace {

using dispatch::CommandCall;
using dispatch::CommandId;
using dispatch::Reply;
using state::SyncState;

// Null when the application manages no SyncState; both callers check for that.
const SyncState* sync_commands_state(const CommandCall& call) { return call.app().try_state<SyncState>(); }

}  // namespace

Reply handle_command(CommandCall& call) {
    switch (call.id()) {
        case CommandId::get_db_embedded_status: {
            const SyncState* sync = sync_commands_state(call);
            // DbState is looked up only on the fallback side, when there is no SyncState to ask.
            return Reply::value(write_json(sync != nullptr ? sync->status()
                                                           : state::database_status(call.state<db::state::DbState>())));
        }
        case CommandId::get_sync_status: {
            const SyncState* sync = sync_commands_state(call);
            return Reply::value(
                sync_status_json(sync != nullptr ? sync->sync_status() : derive_sync_status(SyncSchedulerState{})));
        }
        default: return Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    // Built once, on the first call. A new public type needs an entry here to be found by name.
    static const json::NamedEntry entries[] = {
        json::named_entry<DbEmbeddedStatus>(),
        json::named_entry<SyncStatus>(),
        // What sync's event carries.
        json::named_entry<SyncStatusEvent>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::db::sync::commands
