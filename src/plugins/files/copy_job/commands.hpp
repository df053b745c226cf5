#pragma once

// The copy and move commands: start_copy_job registers a job and answers
// its id at once, its queue task waits (holding no thread) for a permit of
// the copy queue or a cancel, whichever comes first; cancel_copy_job;
// replace_move_path runs one move on the blocking pool.
//
// Called from runtime tasks; thread-safe. `blocks_new_work` is asked once at
// the start of each command (the exit or an update install refuses work).

#include <functional>
#include <string>

#include "plugins/files/copy_job/control.hpp"
#include "plugins/files/copy_job/records.hpp"
#include "util/failure.hpp"

namespace bc::plugins::files::copy_job {

using NewWorkGate = bool (*)();

inline constexpr std::string_view shutting_down_text = "Application is shutting down";

// The job id, or "Application is shutting down" (nothing sent then).
std::expected<std::string, std::string> start_copy_job(CopyJobRequest request, UpdateChannel channel,
                                                       NewWorkGate blocks_new_work);

bool cancel_copy_job(const std::string& job_id);

// Answers once, on a blocking-pool thread (or at once when refused).
using MoveAnswer = std::function<void(ReplaceMovePathResult)>;
void replace_move_path(ReplaceMovePathRequest request, NewWorkGate blocks_new_work, MoveAnswer answer);

}  // namespace bc::plugins::files::copy_job
