#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/sync_errors.hpp"

namespace bc::runtime {

// A one-shot reply: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot<int>();
//   spawn([tx = std::move(tx)]() mutable { (void)std::move(tx).send(42); });
//   auto r = rx.wait_for(std::chrono::seconds(5));  // 42, Timeout or Disconnected
//
// Both ends are move-only and may live on different threads; each end is used
// by one thread at a time. Dropping the sender without sending wakes the
// receiver with Disconnected; dropping the receiver makes sends fail with
// Closed and shows in sender.is_closed(), so work whose caller went away can
// stop. Timeouts are in real (steady) time.

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
struct OneShot {
    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;
};

template <class T>
OneShot<T> oneshot();

template <class T>
class OneShotSender {
public:
    // An empty sender: every send fails with Closed.
    OneShotSender() = default;
    OneShotSender(OneShotSender&& other) noexcept : m_state(std::move(other.m_state)) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { release(); }

    // Delivers `value` and uses the sender up (it is empty afterwards).
    // Fails with Closed, handing the value back, when the receiver is gone or
    // this sender was already used.
    // g++ 12 reports a false -Wmaybe-uninitialized here for a std::expected of
    // a trivially copyable value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::expected<void, SendError<T>> send(T value) && {
        if (!m_state) {
            return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
        }
        std::shared_ptr<detail::OneShotState<T>> state = std::move(m_state);
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive) {
                return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
            }
            state->value.emplace(std::move(value));
        }
        state->cv.notify_all();
        return {};
    }
#pragma GCC diagnostic pop

    // True when a send can no longer be received: the receiver was dropped,
    // or this sender is empty. A false answer may turn true at any time.
    bool is_closed() const {
        if (!m_state) {
            return true;
        }
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
    friend OneShot<T> oneshot<T>();

    void release() {
        if (!m_state) {
            return;
        }
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->cv.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class OneShotReceiver {
public:
    using Outcome = std::expected<T, RecvError>;

    // An empty receiver: always Disconnected.
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&& other) noexcept : m_state(std::move(other.m_state)) {}
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { release(); }

    // Blocks until the value comes (taking it) or the sender is dropped
    // (Disconnected). Once the value has been taken, Disconnected.
    Outcome wait() { return wait_until(TimePoint::max()); }

    // As wait(), but gives Timeout when nothing came before the time ran out.
    template <class Rep, class Period>
    Outcome wait_for(std::chrono::duration<Rep, Period> timeout) {
        return wait_until(saturating_add(SteadyClock::now(), clamp_duration(timeout)));
    }

    Outcome wait_until(TimePoint deadline) {
        if (!m_state) {
            return std::unexpected(RecvError::Disconnected);
        }
        std::unique_lock lock(m_state->mutex);
        const auto ready = [this] { return m_state->value.has_value() || !m_state->sender_alive; };
        if (detail::spin_until_ready<SteadyClock>(lock, deadline, ready)) {
            // arrived while polling
        } else if (deadline == TimePoint::max()) {
            m_state->cv.wait(lock, ready);
        } else if (!m_state->cv.wait_until(lock, deadline, ready)) {
            return std::unexpected(RecvError::Timeout);
        }
        return take(lock);
    }

    // Never blocks: the value, Empty (not sent yet) or Disconnected.
    Outcome try_receive() {
        if (!m_state) {
            return std::unexpected(RecvError::Disconnected);
        }
        std::unique_lock lock(m_state->mutex);
        if (!m_state->value.has_value() && m_state->sender_alive) {
            return std::unexpected(RecvError::Empty);
        }
        return take(lock);
    }

private:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
    friend OneShot<T> oneshot<T>();

    Outcome take(std::unique_lock<std::mutex>& lock) {
        if (!m_state->value.has_value()) {
            return std::unexpected(RecvError::Disconnected);
        }
        Outcome out(std::move(*m_state->value));
        m_state->value.reset();
        lock.unlock();
        return out;
    }

    void release() {
        if (!m_state) {
            return;
        }
        // An unreceived value is destroyed outside the lock: its destructor
        // may do anything, including touching other one-shots.
        std::optional<T> unreceived;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            unreceived = std::move(m_state->value);
            m_state->value.reset();
        }
        m_state.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
OneShot<T> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace bc::runtime
