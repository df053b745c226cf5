#pragma once

// Work that waits outside the runtime's queues (a continuation parked on a
// semaphore, say) is never dropped by shutdown() on its own: nothing would
// ever run or destroy it. Such work registers a hook that shutdown() runs, so
// it can end itself.

#include <cstdint>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace bc::runtime {

// The ticket of one hook. Thread-safe; copying it is not needed.
class ShutdownHook {
public:
    ShutdownHook() = default;
    // Takes the hook back: true when it had not run yet. Safe after the
    // runtime is gone.
    bool remove();

private:
    friend ShutdownHook on_shutdown(Runtime& runtime, UniqueFunction<void()> hook);
    ShutdownHook(const Runtime* runtime, std::uint64_t id) : m_runtime(runtime), m_id(id) {}
    const Runtime* m_runtime = nullptr;
    std::uint64_t m_id = 0;
};

// Runs `hook` once when `runtime` shuts down, on the thread that calls
// shutdown(), after the pools have stopped taking work; inside this call when
// the runtime has shut down already.
ShutdownHook on_shutdown(Runtime& runtime, UniqueFunction<void()> hook);

namespace detail {
// Called by Runtime: runs and forgets the hooks; `forget` when it is
// destroyed, so that a later runtime at the same address starts afresh.
void run_shutdown_hooks(const Runtime* runtime);
void forget_runtime(const Runtime* runtime);
}  // namespace detail

}  // namespace bc::runtime
