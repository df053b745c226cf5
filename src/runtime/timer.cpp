#include "runtime/timer.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace bc::runtime {

namespace detail {

struct TimerState {
    enum class Mode { Once, Every, Inline };

    TimerState(Mode m, Duration i, Task t) : mode(m), interval(i), task(std::move(t)) {}

    const Mode mode;
    const Duration interval;

    std::mutex mutex;
    std::condition_variable idle_cv;
    // Touched without the lock only by the running thread of an Every timer
    // (while `running`, nobody else touches it).
    Task task;
    // The deadline of the run that is pending or in progress.
    TimePoint deadline{};
    bool cancelled = false;
    bool running = false;
    bool finished = false;
    std::thread::id runner{};
};

}  // namespace detail

using detail::TimerState;

namespace {

// Takes the task out of a timer that will never run again, so that the
// caller destroys it outside the state's lock.
Task abandon_timer(TimerState& state) {
    std::lock_guard lock(state.mutex);
    state.cancelled = true;
    return std::move(state.task);
}

}  // namespace

bool TimerHandle::cancel() {
    if (!m_state) {
        return false;
    }
    Task dropped;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled || m_state->finished) {
            return false;
        }
        if (m_state->running) {
            if (m_state->mode != TimerState::Mode::Every) {
                return false;
            }
            m_state->cancelled = true;  // the runner destroys the task after this run
            return true;
        }
        m_state->cancelled = true;
        dropped = std::move(m_state->task);
    }
    return true;
}

bool TimerHandle::cancel_and_wait() {
    const bool prevented = cancel();
    if (!m_state) {
        return prevented;
    }
    std::unique_lock lock(m_state->mutex);
    if (m_state->running && m_state->runner == std::this_thread::get_id()) {
        return prevented;
    }
    m_state->idle_cv.wait(lock, [this] { return !m_state->running; });
    return prevented;
}

bool TimerHandle::is_active() const {
    if (!m_state) {
        return false;
    }
    std::lock_guard lock(m_state->mutex);
    return !m_state->cancelled && !m_state->finished &&
           !(m_state->running && m_state->mode != TimerState::Mode::Every);
}

// A pool task that runs one due timer; if the pool drops it unrun, the timer
// is abandoned so that its captures are released.
struct TimerService::Runner {
    std::shared_ptr<TimerState> state;
    TimerService* service;
    bool ran = false;

    Runner(std::shared_ptr<TimerState> s, TimerService* svc) : state(std::move(s)), service(svc) {}
    Runner(Runner&& other) noexcept : state(std::move(other.state)), service(other.service), ran(other.ran) {}
    Runner& operator=(Runner&&) = delete;
    ~Runner() {
        if (state && !ran) {
            Task dropped = abandon_timer(*state);
        }
    }

    void operator()() {
        ran = true;
        service->run(state);
    }
};

TimerService::TimerService(std::shared_ptr<Clock> clock, Dispatch dispatch, std::string thread_name)
    : m_clock(clock ? std::move(clock) : real_clock()),
      m_dispatch(std::move(dispatch)),
      m_thread_name(std::move(thread_name)) {
    if (!m_clock->is_real_time()) {
        // Taking the lock orders the wake-up after the timer thread's read of
        // now(): it is either before that read or while the thread waits.
        m_listener = m_clock->add_listener([this] {
            { std::lock_guard lock(m_mutex); }
            m_cv.notify_all();
        });
    }
}

TimerService::~TimerService() {
    shutdown();
}

TimerHandle TimerService::run_at(TimePoint deadline, Task task) {
    return schedule(deadline,
                    std::make_shared<TimerState>(TimerState::Mode::Once, Duration::zero(), std::move(task)));
}

TimerHandle TimerService::run_after(Duration delay, Task task) {
    return run_at(saturating_add(now(), delay), std::move(task));
}

TimerHandle TimerService::run_every(Duration interval, Task task) {
    // A zero interval would spin the timer thread.
    interval = std::max<Duration>(interval, std::chrono::milliseconds(1));
    return schedule(saturating_add(now(), interval),
                    std::make_shared<TimerState>(TimerState::Mode::Every, interval, std::move(task)));
}

TimerHandle TimerService::run_inline_at(TimePoint deadline, Task task) {
    return schedule(
        deadline, std::make_shared<TimerState>(TimerState::Mode::Inline, Duration::zero(), std::move(task)));
}

TimerHandle TimerService::schedule(TimePoint deadline, std::shared_ptr<TimerState> state) {
    TimerHandle handle(state);
    push(deadline, std::move(state));
    return handle;
}

void TimerService::push(TimePoint deadline, std::shared_ptr<TimerState> state) {
    {
        std::unique_lock lock(m_mutex);
        if (!m_stopping && !m_thread.joinable()) {
            auto thread = spawn_named_thread(m_thread_name, [this] { thread_main(); });
            if (thread) {
                m_thread = std::move(*thread);
            } else {
                try {
                    fmt::print(stderr, "bc::runtime: timer thread not started: {}\n", thread.error());
                } catch (...) {
                }
            }
        }
        const bool refused = m_inline_only && state->mode != TimerState::Mode::Inline;
        if (!m_stopping && !refused && m_thread.joinable()) {
            {
                std::lock_guard state_lock(state->mutex);
                state->deadline = deadline;
            }
            m_heap.push_back(Entry{deadline, m_next_seq++, std::move(state)});
            std::push_heap(m_heap.begin(), m_heap.end(), &TimerService::later);
            lock.unlock();
            m_cv.notify_all();
            return;
        }
    }
    Task dropped = abandon_timer(*state);
}

void TimerService::thread_main() {
    std::vector<std::shared_ptr<TimerState>> due;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_heap.empty()) {
            m_cv.wait(lock);
            continue;
        }
        const TimePoint now = m_clock->now();
        if (m_heap.front().deadline > now) {
            if (m_clock->is_real_time()) {
                // A copy: wait_until reads the deadline again after waking,
                // and a timer added meanwhile may have moved the heap.
                const TimePoint until = m_heap.front().deadline;
                m_cv.wait_until(lock, until);
            } else {
                m_cv.wait(lock);  // the clock's listener wakes us after a jump
            }
            continue;
        }
        while (!m_heap.empty() && m_heap.front().deadline <= now) {
            std::pop_heap(m_heap.begin(), m_heap.end(), &TimerService::later);
            due.push_back(std::move(m_heap.back().state));
            m_heap.pop_back();
        }
        lock.unlock();
        for (const auto& state : due) {
            fire(state);
        }
        due.clear();
        lock.lock();
    }
}

void TimerService::fire(const std::shared_ptr<TimerState>& state) {
    Task inline_task;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled || state->finished) {
            return;
        }
        if (state->mode == TimerState::Mode::Inline) {
            state->finished = true;
            inline_task = std::move(state->task);
        }
    }
    if (inline_task) {
        run_task_guarded(inline_task);
        return;
    }
    // A refused Runner is destroyed unrun, which abandons the timer.
    (void)m_dispatch(Task(Runner(state, this)));
}

void TimerService::run(const std::shared_ptr<TimerState>& state) {
    Task once;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) {
            return;
        }
        state->running = true;
        state->runner = std::this_thread::get_id();
        if (state->mode == TimerState::Mode::Once) {
            once = std::move(state->task);
        }
    }
    if (once) {
        run_task_guarded(once);
        once = nullptr;
        {
            std::lock_guard lock(state->mutex);
            state->running = false;
            state->finished = true;
            state->runner = {};
        }
        state->idle_cv.notify_all();
        return;
    }

    run_task_guarded(state->task);

    Task dropped;
    TimePoint next{};
    bool again = false;
    {
        std::lock_guard lock(state->mutex);
        state->running = false;
        state->runner = {};
        if (state->cancelled) {
            dropped = std::move(state->task);
        } else {
            again = true;
            next = saturating_add(state->deadline, state->interval);
            const TimePoint now = m_clock->now();
            if (next <= now) {
                // Skip the ticks missed while running (or while the clock jumped).
                const auto behind = (now - state->deadline) / state->interval;
                next = saturating_add(state->deadline, state->interval * (behind + 1));
            }
        }
    }
    state->idle_cv.notify_all();
    if (again) {
        push(next, state);
    }
}

void TimerService::shutdown() {
    std::vector<Entry> pending;
    NamedThread thread;
    Clock::ListenerId listener = 0;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        pending.swap(m_heap);
        thread = std::move(m_thread);
        listener = std::exchange(m_listener, 0);
    }
    m_cv.notify_all();
    thread.join();
    if (listener != 0) {
        m_clock->remove_listener(listener);
    }
    for (auto& entry : pending) {
        Task dropped = abandon_timer(*entry.state);
    }
}

void TimerService::stop_dispatching() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_inline_only = true;
        const auto is_inline = [](const Entry& e) { return e.state->mode == TimerState::Mode::Inline; };
        const auto keep_end = std::stable_partition(m_heap.begin(), m_heap.end(), is_inline);
        std::move(keep_end, m_heap.end(), std::back_inserter(dropped));
        m_heap.erase(keep_end, m_heap.end());
        std::make_heap(m_heap.begin(), m_heap.end(), &TimerService::later);
    }
    m_cv.notify_all();
    for (auto& entry : dropped) {
        Task task = abandon_timer(*entry.state);
    }
}

std::size_t TimerService::scheduled_count() const {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& entry : m_heap) {
        std::lock_guard state_lock(entry.state->mutex);
        if (!entry.state->cancelled && !entry.state->finished) {
            ++count;
        }
    }
    return count;
}

}  // namespace bc::runtime
