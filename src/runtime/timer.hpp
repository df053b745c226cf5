#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_name.hpp"

namespace bc::runtime {

namespace detail {
struct TimerState;
struct TimerCore;
}  // namespace detail

// Controls one scheduled task. Copyable; all copies control the same timer.
// Dropping the handle does NOT cancel the timer. Thread-safe.
class TimerHandle {
public:
    // An empty handle: nothing to cancel.
    TimerHandle() = default;

    // Stops the task from starting (again). Returns true when this call
    // prevented a run: a one-shot timer that had not started, or a repeating
    // one that was still repeating. A run already in progress goes on.
    // The task (and what it captured) is destroyed once it cannot run again.
    bool cancel();

    // As cancel(), then waits until a run in progress has finished, so that
    // afterwards the task is neither running nor going to run. Called from
    // inside the task itself, it does not wait for itself.
    bool cancel_and_wait();

    // True while the task may still start: not cancelled, and for a one-shot
    // timer not started yet.
    bool is_active() const;

private:
    friend class TimerService;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::TimerState> m_state;
};

// Runs tasks at deadlines of a Clock, on one lazily started thread that only
// keeps time: due tasks are handed to `dispatch` (the runtime's worker pool),
// so a slow task never delays other timers. Use it through Runtime.
// Thread-safe. Repeating tasks never overlap themselves: the next run is
// scheduled when a run ends, at the next multiple of the interval after the
// first deadline that lies in the future (ticks missed meanwhile are skipped).
// It may be shut down or destroyed on its own thread (a run_inline_at task
// that drops the last reference to its owner): the thread then ends on its
// own once that task returns, and fires nothing more.
class TimerService {
public:
    // Runs a task elsewhere; false when refused (the task is then dropped).
    using Dispatch = std::function<bool(Task)>;

    TimerService(std::shared_ptr<Clock> clock, Dispatch dispatch, std::string thread_name);
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;
    ~TimerService();

    // Runs `task` once at `deadline` (now, if that has passed).
    TimerHandle run_at(TimePoint deadline, Task task);
    TimerHandle run_after(Duration delay, Task task);
    // Runs `task` every `interval` (at least 1 ms), the first time one
    // interval from now, until cancelled or shut down.
    TimerHandle run_every(Duration interval, Task task);
    // Runs `task` on the timer thread itself: only for quick, never blocking
    // work such as sending on a one-shot.
    TimerHandle run_inline_at(TimePoint deadline, Task task);

    // Drops every pending timer except run_inline_at ones (their tasks are
    // destroyed unrun) and refuses new ones from now on.
    void stop_dispatching();

    // Drops every pending timer (their tasks are destroyed unrun), stops the
    // thread and refuses new timers. Repeating tasks stop after a run in
    // progress. Waits for the thread, unless called on it.
    void shutdown();

    // Timers waiting for a deadline (not cancelled); a repeating timer that
    // is running now is not counted.
    std::size_t scheduled_count() const;
    // The timers the service still holds, cancelled ones whose deadline has
    // not come among them: at most about twice the scheduled ones, plus 64.
    std::size_t held_count() const;

    const std::shared_ptr<Clock>& clock() const;
    TimePoint now() const;

private:
    TimerHandle schedule(TimePoint deadline, std::shared_ptr<detail::TimerState> state);

    // What the timer thread and dispatched runs use; they hold it, so it
    // outlives the service when the service is destroyed from one of them.
    std::shared_ptr<detail::TimerCore> m_core;
};

}  // namespace bc::runtime
