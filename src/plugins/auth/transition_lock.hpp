#pragma once

// A one-permit semaphore whose owned guard is move-only and may be released
// on another thread than the one that took it: a session change holds it
// from the token replacement through its side effects, which run on other
// threads. Waiters are served in arrival order.
//
// Threads: any.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace bc::plugins::auth {

class TransitionLock;

class TransitionGuard {
public:
    TransitionGuard() = default;
    TransitionGuard(TransitionGuard&& other) noexcept : m_lock(std::move(other.m_lock)) {}
    TransitionGuard& operator=(TransitionGuard&& other) noexcept;
    TransitionGuard(const TransitionGuard&) = delete;
    TransitionGuard& operator=(const TransitionGuard&) = delete;
    ~TransitionGuard() { release(); }

    bool holds() const { return m_lock != nullptr; }
    // Gives the permit back; idempotent.
    void release();

private:
    friend class TransitionLock;
    struct State;
    explicit TransitionGuard(std::shared_ptr<State> lock) : m_lock(std::move(lock)) {}
    std::shared_ptr<State> m_lock;
};

class TransitionLock {
public:
    TransitionLock();
    // Waits for the permit.
    TransitionGuard acquire() const;
    // The permit if it is free now.
    TransitionGuard try_acquire() const;

private:
    std::shared_ptr<TransitionGuard::State> m_state;
};

struct TransitionGuard::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
};

}  // namespace bc::plugins::auth
