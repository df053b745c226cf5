#pragma once

// The front-end commands of native tooltips, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   create_tooltip  {"x", "y", "text", "position"?} -> {"id": n}
//   delete_tooltip  {"tooltip": {"id": n}} -> null
//
// Both rows are asynchronous: they run as runtime tasks and hand their work
// to the shell's main thread (run_sync_on_main), waiting at most
// main_thread_wait by the shell's clock. Errors are the shared {"code",
// "message"}: 205 when the loop can no longer take the work, 206 when it
// did not run it in time (a creation given up on never runs; a deletion
// still does, later).

#include <chrono>
#include <functional>

#include "bindings/commands/command_call.hpp"
#include "plugins/tooltip/native.hpp"
#include "util/json.hpp"

namespace bc::plugins::tooltip::commands {

inline constexpr std::chrono::milliseconds main_thread_wait{2000};

enum class LateRun : bool { Drop, Run };

// Runs `job` on the main thread of `app` and gives its result (inline when
// called there). `late` says whether a job that had not started when the
// wait gave up still runs.
native::TooltipResult<Json> run_sync_on_main(const platform::shell::AppHandle& app,
                                             std::function<native::TooltipResult<Json>()> job, LateRun late);

dispatch::Reply handle_command(dispatch::CommandCall& call);

}  // namespace bc::plugins::tooltip::commands
