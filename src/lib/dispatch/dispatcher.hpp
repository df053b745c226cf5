#pragma once

// The command dispatcher: the shell's handler of application commands.
//
// dispatch_command finds the call's row by name, reads the row's parameters
// in order (payload arguments by key, managed states, the caller), runs the
// owning subsystem's handler and answers the call in the row's error form. It
// holds no state and may run on several threads at once.
//
// Synchronous rows run on the calling thread; asynchronous rows move the call
// into a runtime task (AppHandle::respond_async) and return at once, so their
// argument failures, too, are answered from the task; those that only hand
// their work to the main thread (answers_from_main in the command table) run on the calling
// thread instead. The changes of one bridge connection (its mutations and
// sound settings) run one at a time in the order it sent them. A handler that throws
// or fails unexpectedly is logged and answered as an internal error in the
// row's form: the call is never left unanswered by the dispatcher.

#include "bindings/commands/command_call.hpp"
#include "lib/dispatch/command_table.hpp"
#include "platform/shell/invoke.hpp"

namespace bc::platform::shell {
class Builder;
}

namespace bc::dispatch {

// True: the name is known and the call is (or will be) answered. False: the
// name is unknown; the call is dropped unanswered for the shell to reject
// with "Command {} not found".
bool dispatch_command(platform::shell::Invoke call);

// The typed-bindings builder's command handler: as dispatch_command over the
// 151 typed rows only, with the same arms. Any other name (those called by
// name only, the rows added since, unknown ones) returns false with the call
// released, and the shell answers "Command {} not found". Held by the
// builder; not installed.
bool bindings_command(platform::shell::Invoke call);

// Runs the arm of `spec` for the call: what dispatch_command does once the
// name has matched `spec` (a static row, which outlives every task).
void run_arm(const CommandSpec& spec, platform::shell::Invoke call);

// Installs dispatch_command as the builder's handler of application commands,
// replacing any earlier one.
void install(platform::shell::Builder& builder);

// The rejection of a call in `form`: what the dispatcher sends for a Reply
// that is not a value (an unexpected failure, or an error of a form the row
// does not have, is logged here).
Json rejection_value(std::string_view command, ErrorForm form, const Reply& reply);

}  // namespace bc::dispatch
