#pragma once

// The step hook of copy and move jobs: tests see (and may fail, or end the
// process at) every mutating step of a job ("journal", "mkdir", "create",
// "symlink", "rename", "exchange", "unlink", "rmdir", "sync") with its path.
// Set it before any job runs; null removes it.

#include <functional>
#include <string_view>

namespace bc::plugins::files::copy_job {

// Answers 0 to go on, or an errno that the step then fails with.
using StepHook = std::function<int(std::string_view step, std::string_view path)>;
void set_step_hook(StepHook hook);
int before_step(std::string_view step, std::string_view path);

}  // namespace bc::plugins::files::copy_job
