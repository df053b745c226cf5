#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace bc::runtime {

struct RuntimeOptions {
    // Prefix of the runtime's thread names: "<name>-worker-<n>",
    // "<name>-block-<n>", "<name>-timer" (short, as Linux keeps 15 bytes).
    std::string name = "bc-rt";
    // Caps of the two elastic pools. Tasks that block on each other deadlock
    // only once a pool is at its cap.
    std::size_t max_worker_threads = 256;
    std::size_t max_blocking_threads = 512;
    // Idle threads retire after this long.
    Duration idle_timeout = std::chrono::seconds(10);
    // Stack size of pool threads; 0 for the system default.
    std::size_t stack_size = 0;
    // The timer service's clock; null for the real (steady) clock. With a
    // ManualClock, timers and sleep_* wait for the clock to be advanced.
    std::shared_ptr<Clock> clock{};
};

// What spawn_blocking's receiver carries for a callable returning R (by
// value: a returned reference is copied).
template <class R>
using BlockingResult = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// An async runtime: an elastic worker pool for tasks (spawn), a second one
// for long blocking work (spawn_blocking: file walks, keychain, dialogs) so
// that it never holds up tasks, and a timer service. No thread exists until
// work needs it. Thread-safe.
//
// A task that throws is a bug: the exception is reported on stderr and the
// thread carries on (what the task captured is destroyed, so its one-shot
// senders disconnect).
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // shutdown() without a time limit: waits for running tasks to finish.
    // Must not run on one of the runtime's own threads.
    ~Runtime();

    // The process-wide runtime, created on first use with default options.
    // It is intentionally leaked, never destroyed: at exit, static objects
    // and other threads may still spawn onto it, and joining threads from a
    // static destructor can hang. Call global().shutdown(grace) on an orderly
    // exit to let running tasks finish first.
    static Runtime& global();

    // The runtime whose thread is calling (a worker or blocking thread),
    // else global(). The free functions below use it, so code
    // running inside a private test runtime stays in it.
    static Runtime& current();
    // Whether the calling thread is one of some runtime's workers or
    // blocking threads.
    static bool on_runtime_thread();

    // Runs `task` on a worker thread. After shutdown the task is destroyed
    // unrun; returns false then.
    bool spawn(Task task);

    // Runs `fn` on a blocking thread; the receiver gets its result
    // (std::monostate for void), or Disconnected if it was never run (shut
    // down) or threw. Dropping the receiver does not stop `fn`.
    template <class F>
    requires std::invocable < std::decay_t<F>
    & > auto spawn_blocking(F&& fn)
            -> OneShotReceiver<BlockingResult<std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>>> {
        using R = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>;
        auto [sender, receiver] = oneshot<BlockingResult<R>>();
        submit_blocking(Task([fn = std::forward<F>(fn), tx = std::move(sender)]() mutable {
            if constexpr (std::is_void_v<R>) {
                std::invoke(fn);
                (void)std::move(tx).send(std::monostate{});  // the caller may have stopped waiting
            } else {
                (void)std::move(tx).send(std::invoke(fn));  // the caller may have stopped waiting
            }
        }));
        return std::move(receiver);
    }

    // Timers: tasks run on worker threads when due (see TimerService).
    TimerHandle run_after(Duration delay, Task task);
    TimerHandle run_at(TimePoint deadline, Task task);
    TimerHandle run_every(Duration interval, Task task);

    // Blocks the calling thread for `d` (until `deadline`) by this runtime's
    // clock. With a ManualClock it returns early if the runtime shuts down.
    void sleep_for(Duration d);
    void sleep_until(TimePoint deadline);

    // Now, by this runtime's clock.
    TimePoint now() const;
    const std::shared_ptr<Clock>& clock() const;

    // Stops taking work, destroys queued tasks and pending timers unrun, and
    // waits for running tasks to finish, for at most `grace` when given. The
    // timer service keeps serving sleeps until the pools have drained.
    // Returns true when all threads have exited. From one of the runtime's
    // own threads it does not wait and returns false.
    bool shutdown(std::optional<Duration> grace = std::nullopt);

    PoolStats worker_stats() const;
    PoolStats blocking_stats() const;
    // Timers waiting for their deadline (useful with a ManualClock: advance
    // only once a sleep or timer is known to be scheduled).
    std::size_t scheduled_timers() const;

private:
    void submit_blocking(Task task);

    std::unique_ptr<ThreadPool> m_workers;
    std::unique_ptr<ThreadPool> m_blocking;
    std::unique_ptr<TimerService> m_timers;
};

// Shorthands on Runtime::current().
inline bool spawn(Task task) { return Runtime::current().spawn(std::move(task)); }

template <class F>
requires std::invocable < std::decay_t<F>
& > auto spawn_blocking(F&& fn) { return Runtime::current().spawn_blocking(std::forward<F>(fn)); }

inline void sleep_for(Duration d) { Runtime::current().sleep_for(d); }
inline void sleep_until(TimePoint deadline) { Runtime::current().sleep_until(deadline); }
inline TimerHandle run_after(Duration delay, Task task) { return Runtime::current().run_after(delay, std::move(task)); }
inline TimerHandle run_at(TimePoint deadline, Task task) {
    return Runtime::current().run_at(deadline, std::move(task));
}
inline TimerHandle run_every(Duration interval, Task task) {
    return Runtime::current().run_every(interval, std::move(task));
}

}  // namespace bc::runtime
