#pragma once

// The copy and move commands (start_copy_job, cancel_copy_job,
// replace_move_path), entered here rather than in the files plugin because
// they ask the exit whether new work is refused. Asynchronous rows: a
// runtime task; the move answers later from the blocking pool.

#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::dispatch::copy_job_commands {

Reply handle_command(CommandCall& call);

// The copy jobs' public types, by their declared names; nullopt for a name that is
// not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::dispatch::copy_job_commands
