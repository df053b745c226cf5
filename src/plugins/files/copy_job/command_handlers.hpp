#pragma once

// The copy and move commands (start_copy_job, cancel_copy_job,
// replace_move_path). They ask `blocks_new_work` (the application's exit,
// above this plugin) whether new work is refused. Asynchronous rows: a
// runtime task; the move answers later from the blocking pool.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "plugins/files/copy_job/commands.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::files::copy_job::command_handlers {

dispatch::Reply handle_command(dispatch::CommandCall& call, NewWorkGate blocks_new_work);

// The copy jobs' public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::files::copy_job::command_handlers
