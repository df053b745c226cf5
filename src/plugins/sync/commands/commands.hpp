#pragma once

// The front-end commands of server sync, entered by the dispatcher once a
// call's arguments are read and checked (see bindings/commands/command_rows.inc):
//   get_db_embedded_status  the database's status with the sync lanes'
//   get_sync_status         the status a person sees
// Both read the managed SyncState, and answer for a database without one
// (sync off, both lanes idle). get_db_embedded_status is asynchronous (it may
// ask the database thread for the blocked mutations' counts);
// get_sync_status reads the scheduler's state only and cannot fail.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::db::sync::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// Server sync's public types (those its commands and events carry), by
// their declared names; nullopt for a name that is not sync's.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::db::sync::commands
