#include "runtime/task.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "runtime/thread_name.hpp"

namespace bc::runtime {

bool run_task_guarded(Task& task) noexcept {
    // Printing can itself throw (fmt), so that part is guarded too.
    try {
        task();
        return true;
    } catch (const std::exception& e) {
        try {
            fmt::print(stderr, "bc::runtime: task on thread '{}' threw: {}\n", current_thread_name(),
                       e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            fmt::print(stderr, "bc::runtime: task on thread '{}' threw a non-standard exception\n",
                       current_thread_name());
        } catch (...) {
        }
    }
    return false;
}

}  // namespace bc::runtime
