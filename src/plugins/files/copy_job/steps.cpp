/*
 * Holds one process-wide step hook, without a lock, and answers 0 for every step while none is
 * set.
 */
#include "plugins/files/copy_job/steps.hpp"

namespace bc::plugins::files::copy_job {

namespace {
StepHook g_copy_step_hook;
}  // namespace

void set_step_hook(StepHook hook) { g_copy_step_hook = std::move(hook); }

int before_step(std::string_view step, std::string_view path) {
    return g_copy_step_hook ? g_copy_step_hook(step, path) : 0;
}

}  // namespace bc::plugins::files::copy_job
