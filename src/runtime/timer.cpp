#include "runtime/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

struct TimerCore : std::enable_shared_from_this<TimerCore> {
    struct Entry {
        TimePoint deadline;
        std::uint64_t seq;
        std::shared_ptr<TimerState> state;
    };

    TimerCore(std::shared_ptr<Clock> c, TimerService::Dispatch d, std::string name)
        : clock(std::move(c)), dispatch(std::move(d)), thread_name(std::move(name)) {}

    // Heap order: the root is the earliest deadline, first scheduled.
    static bool later(const Entry& a, const Entry& b) {
        return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
    }

    void push(TimePoint deadline, std::shared_ptr<TimerState> state);
    void sweep_cancelled(std::vector<Entry>& swept);
    void thread_main();
    void fire(const std::shared_ptr<TimerState>& state);
    void run(const std::shared_ptr<TimerState>& state);
    void shutdown();
    void stop_dispatching();
    bool stopped() const {
        std::lock_guard lock(mutex);
        return stopping;
    }
    std::size_t scheduled_count() const;
    std::size_t held_count() const;

    const std::shared_ptr<Clock> clock;
    const TimerService::Dispatch dispatch;
    const std::string thread_name;
    Clock::ListenerId listener = 0;

    mutable std::mutex mutex;
    std::condition_variable cv;
    // A min-heap on (deadline, seq): equal deadlines fire in schedule order.
    std::vector<Entry> heap;
    // A cancelled timer stays in the heap until its deadline; waits that are
    // answered long before theirs would pile up there. The heap is swept of
    // them each time it has doubled since the last sweep (O(1) a push,
    // amortised).
    std::size_t sweep_at = 64;
    std::uint64_t next_seq = 0;
    bool stopping = false;
    bool inline_only = false;
    NamedThread thread;
};

}  // namespace detail

using detail::TimerCore;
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
    return !m_state->cancelled && !m_state->finished && !(m_state->running && m_state->mode != TimerState::Mode::Every);
}

namespace {

// A pool task that runs one due timer; if the pool drops it unrun, the timer
// is abandoned so that its captures are released.
struct Runner {
    std::shared_ptr<TimerState> state;
    std::shared_ptr<TimerCore> core;
    bool ran = false;

    Runner(std::shared_ptr<TimerState> s, std::shared_ptr<TimerCore> c) : state(std::move(s)), core(std::move(c)) {}
    Runner(Runner&& other) noexcept : state(std::move(other.state)), core(std::move(other.core)), ran(other.ran) {}
    Runner& operator=(Runner&&) = delete;
    ~Runner() {
        if (state && !ran) {
            Task dropped = abandon_timer(*state);
        }
    }

    void operator()() {
        ran = true;
        core->run(state);
    }
};

}  // namespace

TimerService::TimerService(std::shared_ptr<Clock> clock, Dispatch dispatch, std::string thread_name)
    : m_core(std::make_shared<TimerCore>(clock ? std::move(clock) : real_clock(), std::move(dispatch),
                                         std::move(thread_name))) {
    if (!m_core->clock->is_real_time()) {
        // Taking the lock orders the wake-up after the timer thread's read of
        // now(): it is either before that read or while the thread waits.
        // Removed by shutdown(), before the core can go.
        m_core->listener = m_core->clock->add_listener([core = m_core.get()] {
            { std::lock_guard lock(core->mutex); }
            core->cv.notify_all();
        });
    }
}

TimerService::~TimerService() { shutdown(); }

TimerHandle TimerService::run_at(TimePoint deadline, Task task) {
    return schedule(deadline, std::make_shared<TimerState>(TimerState::Mode::Once, Duration::zero(), std::move(task)));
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
    return schedule(deadline,
                    std::make_shared<TimerState>(TimerState::Mode::Inline, Duration::zero(), std::move(task)));
}

TimerHandle TimerService::schedule(TimePoint deadline, std::shared_ptr<TimerState> state) {
    TimerHandle handle(state);
    m_core->push(deadline, std::move(state));
    return handle;
}

const std::shared_ptr<Clock>& TimerService::clock() const { return m_core->clock; }

TimePoint TimerService::now() const { return m_core->clock->now(); }

void TimerService::shutdown() { m_core->shutdown(); }

void TimerService::stop_dispatching() { m_core->stop_dispatching(); }

std::size_t TimerService::scheduled_count() const { return m_core->scheduled_count(); }

std::size_t TimerService::held_count() const { return m_core->held_count(); }

// Under the core's lock; what it takes out is destroyed by the caller after
// the lock (their tasks are gone already: cancelling drops them).
void TimerCore::sweep_cancelled(std::vector<Entry>& swept) {
    const auto live = std::partition(heap.begin(), heap.end(), [](const Entry& e) {
        std::lock_guard state_lock(e.state->mutex);
        return !e.state->cancelled;
    });
    std::move(live, heap.end(), std::back_inserter(swept));
    heap.erase(live, heap.end());
    std::make_heap(heap.begin(), heap.end(), &TimerCore::later);
    sweep_at = std::max<std::size_t>(64, 2 * heap.size());
    // A burst's buffer is given back, keeping room until the next sweep.
    if (heap.capacity() > 2 * sweep_at) {
        std::vector<Entry> kept;
        kept.reserve(sweep_at);
        std::move(heap.begin(), heap.end(), std::back_inserter(kept));
        heap.swap(kept);
    }
}

void TimerCore::push(TimePoint deadline, std::shared_ptr<TimerState> state) {
    std::vector<Entry> swept;
    {
        std::unique_lock lock(mutex);
        if (!stopping && !thread.joinable()) {
            auto spawned = spawn_named_thread(thread_name, [core = shared_from_this()] { core->thread_main(); });
            if (spawned) {
                thread = std::move(*spawned);
            } else {
                try {
                    fmt::print(stderr, "bc::runtime: timer thread not started: {}\n", spawned.error());
                } catch (...) {}
            }
        }
        const bool refused = inline_only && state->mode != TimerState::Mode::Inline;
        if (!stopping && !refused && thread.joinable()) {
            {
                std::lock_guard state_lock(state->mutex);
                state->deadline = deadline;
            }
            if (heap.size() >= sweep_at) sweep_cancelled(swept);
            const std::uint64_t seq = next_seq++;
            heap.push_back(Entry{deadline, seq, std::move(state)});
            std::push_heap(heap.begin(), heap.end(), &TimerCore::later);
            // The thread sleeps until the earliest deadline (or, on a manual
            // clock, until it moves): only a new earliest one must wake it.
            const bool earliest = heap.front().seq == seq;
            lock.unlock();
            if (earliest) cv.notify_all();
            return;
        }
    }
    Task dropped = abandon_timer(*state);
}

void TimerCore::thread_main() {
    std::vector<std::shared_ptr<TimerState>> due;
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (heap.empty()) {
            cv.wait(lock);
            continue;
        }
        const TimePoint now = clock->now();
        if (heap.front().deadline > now) {
            if (clock->is_real_time()) {
                // A copy: wait_until reads the deadline again after waking,
                // and a timer added meanwhile may have moved the heap.
                const TimePoint until = heap.front().deadline;
                cv.wait_until(lock, until);
            } else {
                cv.wait(lock);  // the clock's listener wakes us after a jump
            }
            continue;
        }
        while (!heap.empty() && heap.front().deadline <= now) {
            std::pop_heap(heap.begin(), heap.end(), &TimerCore::later);
            due.push_back(std::move(heap.back().state));
            heap.pop_back();
        }
        lock.unlock();
        for (std::size_t i = 0; i < due.size(); ++i) {
            fire(due[i]);
            // A task may have shut the service down from here, and its owner
            // (whom dispatch may reach) with it: the rest never fire.
            if (i + 1 < due.size() && stopped()) {
                for (std::size_t rest = i + 1; rest < due.size(); ++rest) {
                    Task dropped = abandon_timer(*due[rest]);
                }
                break;
            }
        }
        due.clear();
        lock.lock();
    }
}

void TimerCore::fire(const std::shared_ptr<TimerState>& state) {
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
    (void)dispatch(Task(Runner(state, shared_from_this())));
}

void TimerCore::run(const std::shared_ptr<TimerState>& state) {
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
            const TimePoint now = clock->now();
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

void TimerCore::shutdown() {
    std::vector<Entry> pending;
    NamedThread running;
    Clock::ListenerId removed = 0;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        pending.swap(heap);
        running = std::move(thread);
        removed = std::exchange(listener, 0);
    }
    cv.notify_all();
    // Called from a task on the timer thread, the thread cannot be waited
    // for: it holds this core and ends once the task returns.
    running.join_or_detach_self();
    if (removed != 0) {
        clock->remove_listener(removed);
    }
    for (auto& entry : pending) {
        Task dropped = abandon_timer(*entry.state);
    }
}

void TimerCore::stop_dispatching() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex);
        inline_only = true;
        const auto is_inline = [](const Entry& e) { return e.state->mode == TimerState::Mode::Inline; };
        const auto keep_end = std::stable_partition(heap.begin(), heap.end(), is_inline);
        std::move(keep_end, heap.end(), std::back_inserter(dropped));
        heap.erase(keep_end, heap.end());
        std::make_heap(heap.begin(), heap.end(), &TimerCore::later);
    }
    cv.notify_all();
    for (auto& entry : dropped) {
        Task task = abandon_timer(*entry.state);
    }
}

std::size_t TimerCore::held_count() const {
    std::lock_guard lock(mutex);
    return heap.size();
}

std::size_t TimerCore::scheduled_count() const {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& entry : heap) {
        std::lock_guard state_lock(entry.state->mutex);
        if (!entry.state->cancelled && !entry.state->finished) {
            ++count;
        }
    }
    return count;
}

}  // namespace bc::runtime
