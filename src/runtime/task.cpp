/*
 * Runs a task so that no exception escapes into the pool thread. A failure goes to the installed
 * hook or, without one, to stderr.
 */
#include "runtime/task.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "runtime/thread_name.hpp"

namespace bc::runtime {
namespace {
std::atomic<TaskPanicHook> g_task_panic_hook{nullptr};
}

// The release store pairs with the acquire loads below, so whatever was set up before installing
// the hook is visible when it runs. Null restores printing.
void set_task_panic_hook(TaskPanicHook hook) noexcept { g_task_panic_hook.store(hook, std::memory_order_release); }

// Returns true only if the task ran to its end. A hook must not throw: the exception would leave a
// noexcept function and terminate the process. The task is not destroyed here, so its captures
// live until the owner drops it.
bool run_task_guarded(Task& task) noexcept {
    // Printing can itself throw (fmt), so that part is guarded too.
    try {
        task();
        return true;
    } catch (const std::exception& e) {
        if (auto hook = g_task_panic_hook.load(std::memory_order_acquire)) {
            hook(e.what());
            return false;
        }
        try {
            fmt::print(stderr, "bc::runtime: task on thread '{}' threw: {}\n", current_thread_name(), e.what());
        } catch (...) {}
    } catch (...) {
        if (auto hook = g_task_panic_hook.load(std::memory_order_acquire)) {
            hook("<non-text panic payload>");
            return false;
        }
        try {
            fmt::print(stderr, "bc::runtime: task on thread '{}' threw a non-standard exception\n",
                       current_thread_name());
        } catch (...) {}
    }
    return false;
}

}  // namespace bc::runtime
