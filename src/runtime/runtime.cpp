#include "runtime/runtime.hpp"

#include "runtime/shutdown_hooks.hpp"

#include <algorithm>
#include <cassert>
#include <thread>

namespace bc::runtime {

namespace {

thread_local Runtime* t_current_runtime = nullptr;

}  // namespace

Runtime::Runtime(RuntimeOptions options) {
    const auto mark_thread = [this] { t_current_runtime = this; };
    m_workers = std::make_unique<ThreadPool>(PoolOptions{
        .name = options.name + "-worker",
        .max_threads = options.max_worker_threads,
        .idle_timeout = options.idle_timeout,
        .stack_size = options.stack_size,
        .on_thread_start = mark_thread,
    });
    m_blocking = std::make_unique<ThreadPool>(PoolOptions{
        .name = options.name + "-block",
        .max_threads = options.max_blocking_threads,
        .idle_timeout = options.idle_timeout,
        .stack_size = options.stack_size,
        .on_thread_start = mark_thread,
    });
    m_timers = std::make_unique<TimerService>(
        std::move(options.clock), [this](Task task) { return m_workers->submit(std::move(task)); },
        options.name + "-timer");
}

Runtime::~Runtime() {
    assert(!m_workers->is_pool_thread() && !m_blocking->is_pool_thread() &&
           "a runtime cannot be destroyed by one of its own threads");
    shutdown();
    detail::forget_runtime(this);
}

Runtime& Runtime::global() {
    static Runtime* const runtime = new Runtime();
    return *runtime;
}

Runtime& Runtime::current() { return t_current_runtime != nullptr ? *t_current_runtime : global(); }

bool Runtime::on_runtime_thread() { return t_current_runtime != nullptr; }

bool Runtime::spawn(Task task) { return m_workers->submit(std::move(task)); }

void Runtime::submit_blocking(Task task) {
    (void)m_blocking->submit(std::move(task));  // refused only after shutdown: the task is dropped
}

TimerHandle Runtime::run_after(Duration delay, Task task) { return m_timers->run_after(delay, std::move(task)); }

TimerHandle Runtime::run_at(TimePoint deadline, Task task) { return m_timers->run_at(deadline, std::move(task)); }

TimerHandle Runtime::run_every(Duration interval, Task task) { return m_timers->run_every(interval, std::move(task)); }

void Runtime::sleep_for(Duration d) { sleep_until(saturating_add(now(), d)); }

void Runtime::sleep_until(TimePoint deadline) {
    if (m_timers->clock()->is_real_time()) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    auto [sender, receiver] = oneshot<std::monostate>();
    // The sleep is never cancelled, so its handle is not kept; the sleeper
    // below is the only receiver and waits for the send.
    (void)m_timers->run_inline_at(deadline,
                                  [tx = std::move(sender)]() mutable { (void)std::move(tx).send(std::monostate{}); });
    // Disconnected means the timer service shut down.
    (void)receiver.wait();
}

TimePoint Runtime::now() const { return m_timers->now(); }

const std::shared_ptr<Clock>& Runtime::clock() const { return m_timers->clock(); }

bool Runtime::shutdown(std::optional<Duration> grace) {
    const TimePoint deadline = grace ? saturating_add(SteadyClock::now(), *grace) : TimePoint::max();
    const auto remaining = [&]() -> std::optional<Duration> {
        if (!grace) {
            return std::nullopt;
        }
        return std::max(deadline - SteadyClock::now(), Duration::zero());
    };
    const bool own_thread = m_workers->is_pool_thread() || m_blocking->is_pool_thread();
    // Both pools stop taking work (and drop queued tasks) before either is
    // waited for, so that neither feeds the other while it drains. Timers that
    // would start tasks go too; sleeps are still served.
    (void)m_workers->shutdown(Duration::zero());   // not waited for here; see below
    (void)m_blocking->shutdown(Duration::zero());  // likewise
    m_timers->stop_dispatching();
    // Work parked outside the queues ends itself now.
    detail::run_shutdown_hooks(this);
    if (own_thread) {
        return false;  // waiting here could wait for ourselves
    }
    const bool blocking_done = m_blocking->shutdown(remaining());
    const bool workers_done = m_workers->shutdown(remaining());
    if (!blocking_done || !workers_done) {
        return false;  // tasks still running may still sleep
    }
    m_timers->shutdown();
    return true;
}

PoolStats Runtime::worker_stats() const { return m_workers->stats(); }

PoolStats Runtime::blocking_stats() const { return m_blocking->stats(); }

std::size_t Runtime::scheduled_timers() const { return m_timers->scheduled_count(); }

}  // namespace bc::runtime
