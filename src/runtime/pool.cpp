#include "runtime/pool.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "util/heap_release.hpp"

namespace bc::runtime {

namespace {

thread_local const ThreadPool* t_current_pool = nullptr;

void join_all(std::vector<NamedThread>& threads) {
    for (auto& t : threads) {
        t.join();
    }
    threads.clear();
}

}  // namespace

ThreadPool::ThreadPool(PoolOptions options) : m_options(std::move(options)) {}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(Task task) {
    std::vector<NamedThread> exited;
    {
        std::unique_lock lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            return false;  // `task` is destroyed on return, outside the lock
        }
        m_queue.push_back(std::move(task));
        // Idle threads that were woken but have not taken their task yet are
        // still counted in m_idle, and their tasks are in m_queue: so a new
        // thread is needed exactly when the queue outgrows the idle threads.
        if (m_idle >= m_queue.size()) {
            m_work_cv.notify_one();
        } else if (m_threads.size() < std::max<std::size_t>(m_options.max_threads, 1)) {
            if (!start_thread_locked() && m_threads.empty()) {
                // Nobody would ever run it.
                Task rejected = std::move(m_queue.back());
                m_queue.pop_back();
                lock.unlock();
                return false;
            }
        }
        exited.swap(m_exited);
    }
    join_all(exited);
    return true;
}

bool ThreadPool::start_thread_locked() {
    const std::uint64_t id = m_next_id++;
    auto thread = spawn_named_thread(
        fmt::format("{}-{}", m_options.name, id), [this, id] { worker_main(id); }, m_options.stack_size);
    if (!thread) {
        try {
            fmt::print(stderr, "bc::runtime: pool '{}' cannot grow: {}\n", m_options.name, thread.error());
        } catch (...) {}
        return false;
    }
    m_threads.emplace(id, std::move(*thread));
    m_peak = std::max(m_peak, m_threads.size());
    return true;
}

void ThreadPool::worker_main(std::uint64_t id) {
    t_current_pool = this;
    if (m_options.on_thread_start) {
        m_options.on_thread_start();
    }
    std::unique_lock lock(m_mutex);
    while (true) {
        if (!m_queue.empty()) {
            Task task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            run_task_guarded(task);
            task = nullptr;  // captures die before the lock is taken again
            lock.lock();
            continue;
        }
        if (m_stopping) {
            break;
        }
        ++m_idle;
        const auto has_work = [this] { return !m_queue.empty() || m_stopping; };
        const Duration pause = std::min<Duration>(util::heap::idle_pause, m_options.idle_timeout);
        bool woken = m_work_cv.wait_for(lock, pause, has_work);
        if (!woken) {
            // Idle for a moment: what the last tasks freed goes back before the long wait.
            lock.unlock();
            util::heap::release_if_grown();
            lock.lock();
            woken = m_work_cv.wait_for(lock, m_options.idle_timeout - pause, has_work);
        }
        --m_idle;
        if (!woken) {
            break;  // retire
        }
    }
    // A thread cannot join itself: it joins those that retired before it and
    // leaves its own handle for the next one (or submit, or shutdown). The
    // spawner inserted the handle before unlocking, so it is there.
    std::vector<NamedThread> exited;
    exited.swap(m_exited);
    auto node = m_threads.extract(id);
    if (!node.empty()) {
        m_exited.push_back(std::move(node.mapped()));
    }
    m_exit_cv.notify_all();
    lock.unlock();
    join_all(exited);
}

bool ThreadPool::shutdown(std::optional<Duration> grace) {
    std::deque<Task> dropped;
    std::vector<NamedThread> exited;
    bool all_exited = false;
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_queue);
        m_work_cv.notify_all();
        if (!is_pool_thread()) {
            // Dropping tasks may unblock running ones (their one-shots
            // disconnect), so drop before waiting.
            lock.unlock();
            dropped.clear();
            lock.lock();
            const auto done = [this] { return m_threads.empty(); };
            if (grace) {
                m_exit_cv.wait_until(lock, saturating_add(SteadyClock::now(), *grace), done);
            } else {
                m_exit_cv.wait(lock, done);
            }
            all_exited = m_threads.empty();
        }
        exited.swap(m_exited);
    }
    join_all(exited);
    return all_exited;
}

PoolStats ThreadPool::stats() const {
    std::lock_guard lock(m_mutex);
    return PoolStats{m_threads.size(), m_idle, m_queue.size(), m_peak};
}

bool ThreadPool::is_pool_thread() const { return t_current_pool == this; }

}  // namespace bc::runtime
