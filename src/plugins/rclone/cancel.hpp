#pragma once

// The cancel signal of one unit of work (a configuration task, a probe, a
// sync cycle): a one-shot of unit whose sender fires it by sending or by
// being dropped. Once fired it stays fired: cancellation_requested() empties
// the slot and answers true from then on. A hook registered with on_fire runs
// on the firing thread (it aborts the HTTP exchange in flight).
//
// Threads: the sender and the slot may live on different threads; each end is
// used by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace bc::plugins::rclone {

namespace detail {
struct CancelShared {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
    // While the hook runs on the firing thread, its guard may not end: the
    // hook reaches what the guard's owner is about to destroy.
    bool hook_running = false;
    std::function<void()> hook;

    void fire() {
        std::function<void()> hook_to_run;
        {
            std::lock_guard lock(mutex);
            if (fired) return;
            fired = true;
            hook_to_run = std::move(hook);
            hook = nullptr;
            hook_running = static_cast<bool>(hook_to_run);
        }
        cv.notify_all();
        if (!hook_to_run) return;
        hook_to_run();
        {
            std::lock_guard lock(mutex);
            hook_running = false;
        }
        cv.notify_all();
    }
};
}  // namespace detail

class CancelSender {
public:
    CancelSender() = default;
    explicit CancelSender(std::shared_ptr<detail::CancelShared> shared) : m_shared(std::move(shared)) {}
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept {
        if (this != &other) {
            fire();
            m_shared = std::move(other.m_shared);
        }
        return *this;
    }
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;
    ~CancelSender() { fire(); }

    // Sending and dropping are the same signal.
    void send() { fire(); }

private:
    void fire() {
        if (auto shared = std::move(m_shared)) shared->fire();
    }
    std::shared_ptr<detail::CancelShared> m_shared;
};

class CancelSlot {
public:
    using Clock = std::chrono::steady_clock;

    // An empty slot counts as cancelled.
    CancelSlot() = default;
    explicit CancelSlot(std::shared_ptr<detail::CancelShared> shared) : m_shared(std::move(shared)) {}
    CancelSlot(CancelSlot&&) noexcept = default;
    CancelSlot& operator=(CancelSlot&&) noexcept = default;
    CancelSlot(const CancelSlot&) = delete;
    CancelSlot& operator=(const CancelSlot&) = delete;

    // Never blocks; sticky once true.
    bool cancellation_requested() {
        if (!m_shared) return true;
        bool fired = false;
        {
            std::lock_guard lock(m_shared->mutex);
            fired = m_shared->fired;
        }
        if (fired) m_shared.reset();
        return fired;
    }

    // Waits until the signal fires (true, slot emptied) or the deadline passes
    // (false).
    bool wait_until(Clock::time_point deadline) {
        if (!m_shared) return true;
        {
            std::unique_lock lock(m_shared->mutex);
            if (!m_shared->cv.wait_until(lock, deadline, [this] { return m_shared->fired; })) return false;
        }
        m_shared.reset();
        return true;
    }

    // Runs `hook` once when the signal fires (at once when it has already
    // fired or the slot is empty) until the returned guard is dropped.
    class HookGuard {
    public:
        HookGuard() = default;
        explicit HookGuard(std::shared_ptr<detail::CancelShared> shared) : m_shared(std::move(shared)) {}
        HookGuard(HookGuard&&) noexcept = default;
        HookGuard& operator=(HookGuard&&) noexcept = default;
        ~HookGuard() {
            if (!m_shared) return;
            std::unique_lock lock(m_shared->mutex);
            m_shared->hook = nullptr;
            m_shared->cv.wait(lock, [this] { return !m_shared->hook_running; });
        }

    private:
        std::shared_ptr<detail::CancelShared> m_shared;
    };
    HookGuard on_fire(std::function<void()> hook) {
        if (!m_shared) {
            hook();
            return {};
        }
        {
            std::lock_guard lock(m_shared->mutex);
            if (!m_shared->fired) {
                m_shared->hook = std::move(hook);
                return HookGuard(m_shared);
            }
        }
        hook();
        return {};
    }

private:
    std::shared_ptr<detail::CancelShared> m_shared;
};

struct CancelPair {
    CancelSender sender;
    CancelSlot slot;
};

inline CancelPair make_cancel() {
    auto shared = std::make_shared<detail::CancelShared>();
    return CancelPair{CancelSender(shared), CancelSlot(shared)};
}

}  // namespace bc::plugins::rclone
