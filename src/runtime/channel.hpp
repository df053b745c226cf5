#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/sync_errors.hpp"

namespace bc::runtime {

// A FIFO channel: many senders, one receiver.
//
//   auto [tx, rx] = channel<Event>(64);     // bounded: senders wait for room
//   auto [tx, rx] = unbounded_channel<Event>();
//
// Senders are copyable handles (each copy counts as a sender); the receiver
// is move-only. Closing works like Rust's mpsc channels:
// - when the last sender is dropped, the receiver still gets every queued
//   value and then Disconnected;
// - when the receiver is dropped (queued values are destroyed) or calls
//   close() (queued values can still be drained), every send fails with
//   Closed and senders blocked waiting for room wake up with Closed.
// Each handle is used by one thread at a time; different handles of the same
// channel may be used from any threads. Timeouts are in real (steady) time.

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    // Set when the receiver closes the channel or is dropped.
    bool closed = false;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

// A bounded channel holding at most `capacity` queued values (0 counts as 1).
template <class T>
Channel<T> channel(std::size_t capacity);

template <class T>
Channel<T> unbounded_channel();

template <class T>
class Sender {
public:
    using SendOutcome = std::expected<void, SendError<T>>;

    // An empty sender: every send fails with Closed.
    Sender() = default;
    Sender(const Sender& other) : m_state(other.m_state) {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            *this = Sender(other);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Never blocks: Full when a bounded channel is at capacity, Closed when the
    // receiver is gone or closed the channel. The value comes back on failure.
    SendOutcome try_send(T value) {
        if (!m_state) {
            return fail(SendErrorKind::Closed, std::move(value));
        }
        std::unique_lock lock(m_state->mutex);
        if (m_state->closed) {
            return fail(SendErrorKind::Closed, std::move(value));
        }
        if (m_state->queue.size() >= m_state->capacity) {
            return fail(SendErrorKind::Full, std::move(value));
        }
        return push(lock, std::move(value));
    }

    // Waits for room; fails only with Closed.
    SendOutcome send(T value) { return send_until(std::move(value), TimePoint::max()); }

    // Waits for room until the time runs out (then Full) or the channel
    // closes (Closed).
    template <class Rep, class Period>
    SendOutcome send_for(T value, std::chrono::duration<Rep, Period> timeout) {
        return send_until(std::move(value), saturating_add(SteadyClock::now(), clamp_duration(timeout)));
    }

    SendOutcome send_until(T value, TimePoint deadline) {
        if (!m_state) {
            return fail(SendErrorKind::Closed, std::move(value));
        }
        std::unique_lock lock(m_state->mutex);
        const auto room = [this] { return m_state->closed || m_state->queue.size() < m_state->capacity; };
        if (deadline == TimePoint::max()) {
            m_state->not_full.wait(lock, room);
        } else if (!m_state->not_full.wait_until(lock, deadline, room)) {
            return fail(SendErrorKind::Full, std::move(value));
        }
        if (m_state->closed) {
            return fail(SendErrorKind::Closed, std::move(value));
        }
        return push(lock, std::move(value));
    }

    // True once nothing sent can be received any more. May turn true at any
    // time after a false answer.
    bool is_closed() const {
        if (!m_state) {
            return true;
        }
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }

private:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    friend Channel<T> channel<T>(std::size_t);
    friend Channel<T> unbounded_channel<T>();

    static SendOutcome fail(SendErrorKind kind, T&& value) {
        return std::unexpected(SendError<T>{kind, std::move(value)});
    }

    SendOutcome push(std::unique_lock<std::mutex>& lock, T&& value) {
        m_state->queue.push_back(std::move(value));
        lock.unlock();
        m_state->not_empty.notify_one();
        return {};
    }

    void release() {
        if (!m_state) {
            return;
        }
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last) {
            m_state->not_empty.notify_all();
        }
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
public:
    using Outcome = std::expected<T, RecvError>;

    // An empty receiver: always Disconnected.
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : m_state(std::move(other.m_state)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks for the next value; Disconnected once the queue is empty and no
    // value can come any more (all senders gone, or closed).
    Outcome recv() { return recv_until(TimePoint::max()); }

    template <class Rep, class Period>
    Outcome recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(saturating_add(SteadyClock::now(), clamp_duration(timeout)));
    }

    Outcome recv_until(TimePoint deadline) {
        if (!m_state) {
            return std::unexpected(RecvError::Disconnected);
        }
        std::unique_lock lock(m_state->mutex);
        const auto ready = [this] { return !m_state->queue.empty() || finished(); };
        if (detail::spin_until_ready<SteadyClock>(lock, deadline, ready)) {
            // arrived while polling
        } else if (deadline == TimePoint::max()) {
            m_state->not_empty.wait(lock, ready);
        } else if (!m_state->not_empty.wait_until(lock, deadline, ready)) {
            return std::unexpected(RecvError::Timeout);
        }
        return pop(lock);
    }

    // Never blocks: a value, Empty, or Disconnected.
    Outcome try_recv() {
        if (!m_state) {
            return std::unexpected(RecvError::Disconnected);
        }
        std::unique_lock lock(m_state->mutex);
        if (m_state->queue.empty() && !finished()) {
            return std::unexpected(RecvError::Empty);
        }
        return pop(lock);
    }

    // Stops further sends (they fail with Closed); queued values can still be
    // received, then Disconnected.
    void close() {
        if (!m_state) {
            return;
        }
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }
        m_state->not_full.notify_all();
    }

private:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    friend Channel<T> channel<T>(std::size_t);
    friend Channel<T> unbounded_channel<T>();

    bool finished() const { return m_state->senders == 0 || m_state->closed; }

    Outcome pop(std::unique_lock<std::mutex>& lock) {
        if (m_state->queue.empty()) {
            return std::unexpected(RecvError::Disconnected);
        }
        Outcome out(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        lock.unlock();
        m_state->not_full.notify_one();
        return out;
    }

    void release() {
        if (!m_state) {
            return;
        }
        // Queued values are destroyed outside the lock: their destructors may
        // send on other channels or drop one-shot senders.
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
            dropped.swap(m_state->queue);
        }
        m_state->not_full.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
Channel<T> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

template <class T>
Channel<T> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace bc::runtime
