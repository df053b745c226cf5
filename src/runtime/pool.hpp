#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_name.hpp"

namespace bc::runtime {

struct PoolOptions {
    // Threads are named "<name>-<n>".
    std::string name = "bc-pool";
    // The pool never runs more threads than this (at least 1).
    std::size_t max_threads = 64;
    // An idle thread retires after this long without work.
    Duration idle_timeout = std::chrono::seconds(10);
    // Stack size of each thread in bytes; 0 for the system default.
    std::size_t stack_size = 0;
    // Runs first on every new thread (e.g. to set thread-local state).
    std::function<void()> on_thread_start{};
};

struct PoolStats {
    std::size_t threads = 0;       // alive now
    std::size_t idle = 0;          // alive and waiting for work
    std::size_t queued = 0;        // submitted, not yet started
    std::size_t peak_threads = 0;  // most threads alive at once so far
};

// An elastic pool: a task goes to an idle thread, or else to a new thread
// while fewer than max_threads are alive, or else waits in a FIFO queue.
// Tasks may block (on one-shots, locks, syscalls): the pool then grows, so
// tasks that wait on one another do not deadlock until the cap is reached.
// Threads are started on demand and retire after idle_timeout.
// Thread-safe; the pool must outlive its tasks' use of it.
class ThreadPool {
public:
    explicit ThreadPool(PoolOptions options);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Shuts down and waits for running tasks to finish.
    ~ThreadPool();

    // Queues `task`. Returns false when the pool is shut down or no thread
    // could be started; the task is then destroyed unrun (so one-shot senders
    // it captured report Disconnected to their receivers).
    bool submit(Task task);

    // Stops taking tasks, destroys queued ones unrun, and waits for running
    // ones to finish: at most `grace` when given. Returns true when every
    // thread has exited. Called from one of the pool's own threads it does
    // not wait (and returns false).
    bool shutdown(std::optional<Duration> grace = std::nullopt);

    PoolStats stats() const;

    // True when the calling thread is one of this pool's threads.
    bool is_pool_thread() const;

private:
    void worker_main(std::uint64_t id);
    // Starts one thread; m_mutex held. False when the OS refused.
    bool start_thread_locked();

    const PoolOptions m_options;

    mutable std::mutex m_mutex;
    std::condition_variable m_work_cv;
    std::condition_variable m_exit_cv;
    std::deque<Task> m_queue;
    std::map<std::uint64_t, NamedThread> m_threads;
    // Threads that have retired but not been joined yet.
    std::vector<NamedThread> m_exited;
    std::uint64_t m_next_id = 1;
    std::size_t m_idle = 0;
    std::size_t m_peak = 0;
    bool m_stopping = false;
};

}  // namespace bc::runtime
