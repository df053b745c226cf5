#pragma once

// The copy and move commands (start_copy_job, cancel_copy_job,
// replace_move_path), entered here rather than in the files plugin because
// they ask the exit whether new work is refused. Asynchronous rows: a
// runtime task; the move answers later from the blocking pool.

#include "bindings/commands/command_call.hpp"

namespace bc::dispatch::copy_job_commands {

Reply handle_command(CommandCall& call);

}  // namespace bc::dispatch::copy_job_commands
