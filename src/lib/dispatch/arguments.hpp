#pragma once

// Reading a command's parameters from the shell's call, in the row's order.

#include "bindings/commands/command_call.hpp"
#include "util/failure.hpp"

namespace bc::dispatch {

// Fills the call's slots from its payload and the shell. Stops at the first
// failure, with the shell reader's text ("invalid args `{key}` for command
// `{command}`: ...", "state not managed for field ...", "invalid channel
// value ..."). Records and enumerations are checked for their JSON shape
// only; their fields are read by the owning subsystem.
Result<void> read_arguments(CommandCall& call);

}  // namespace bc::dispatch
