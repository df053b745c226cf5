#pragma once

// A one-shot reply whose receiving end is a continuation: instead of a
// thread waiting on a receiver, `then` runs once with what such a wait would
// have given (the value, Disconnected when the sender went unsent, Timeout at
// the deadline). A task that only waits for an answer so gives its thread
// back to the pool meanwhile.
//
//   auto tx = then_oneshot<int>(Deadline{clock, clock->now() + 5s},
//                               [](std::expected<int, RecvError> got) { ... });
//   post_elsewhere([tx = std::move(tx)]() mutable { (void)std::move(tx).send(42); });

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync_errors.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace bc::runtime {

// A deadline by a clock of one's own (a component's injectable clock). A
// clock that jumps is followed through its listeners; a real-time one by the
// runtime's timer service, for the time left.
struct Deadline {
    std::shared_ptr<Clock> clock;
    TimePoint at;
};

// Where the continuation runs.
enum class ThenOn : std::uint8_t {
    Worker,  // a task of the runtime's worker pool
    // The thread that settles the wait (the sender's, the timer's, the one
    // moving the clock): only for quick work such as a send on a one-shot.
    Settler,
};

template <class T>
using ThenFunction = UniqueFunction<void(std::expected<T, RecvError>)>;

namespace detail {

template <class T>
struct ThenState {
    std::mutex mutex;
    ThenFunction<T> then;  // empty once settled
    ThenOn where = ThenOn::Worker;
    Runtime* runtime = nullptr;
    std::shared_ptr<Clock> clock;
    std::optional<Clock::ListenerId> listener;
    TimerHandle timer;
    bool armed = false;  // the deadline's timer or listener is in place
};

// Cancels the deadline's timer and listener once, outside the state's lock
// (a listener runs under its clock's lock and takes the state's).
template <class T>
void disarm(const std::shared_ptr<ThenState<T>>& state) {
    std::optional<Clock::ListenerId> listener;
    TimerHandle timer;
    std::shared_ptr<Clock> clock;
    {
        std::lock_guard lock(state->mutex);
        if (!state->armed) return;
        state->armed = false;
        listener = std::exchange(state->listener, std::nullopt);
        timer = std::exchange(state->timer, TimerHandle());
        clock = state->clock;
    }
    (void)timer.cancel();
    if (listener) clock->remove_listener(*listener);
}

// Settles once; false when settled before (the outcome is handed back then).
template <class T>
bool settle(const std::shared_ptr<ThenState<T>>& state, std::expected<T, RecvError>& outcome, bool from_listener) {
    ThenFunction<T> then;
    {
        std::lock_guard lock(state->mutex);
        if (!state->then) return false;
        then = std::move(state->then);
    }
    if (state->where == ThenOn::Settler) {
        then(std::move(outcome));
        // Inside the clock's listener the removal has to wait for a task.
        if (from_listener) {
            (void)state->runtime->spawn([state] { disarm(state); });
        } else {
            disarm(state);
        }
        return true;
    }
    // The runtime refusing the task (it shuts down) destroys the
    // continuation unrun.
    (void)state->runtime->spawn([state, then = std::move(then), outcome = std::move(outcome)]() mutable {
        disarm(state);
        then(std::move(outcome));
    });
    return true;
}

}  // namespace detail

template <class T>
class ThenSender;

// A sender whose send (or drop) runs `then` once, on a worker of `runtime`
// (never inside the send) or, with ThenOn::Settler, on the settling thread.
// With a deadline, Timeout when it passes first; a timer the runtime refuses
// (it shuts down) ends the wait as Timeout at once.
template <class T>
ThenSender<T> then_oneshot(std::optional<Deadline> deadline, ThenFunction<T> then, ThenOn where = ThenOn::Worker,
                           Runtime& runtime = Runtime::current());

// The sending end. Move-only; one thread at a time. Dropping it unsent
// settles the wait as Disconnected.
template <class T>
class ThenSender {
public:
    ThenSender() = default;
    ThenSender(ThenSender&&) noexcept = default;
    ThenSender& operator=(ThenSender&& other) noexcept {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ThenSender(const ThenSender&) = delete;
    ThenSender& operator=(const ThenSender&) = delete;
    ~ThenSender() { release(); }

    // Delivers `value`; Closed, with the value handed back, when the wait
    // has ended already (its deadline passed) or this sender was used.
    std::expected<void, SendError<T>> send(T value) && {
        auto state = std::move(m_state);
        std::expected<T, RecvError> outcome(std::move(value));
        if (state && detail::settle(state, outcome, false)) return {};
        return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(*outcome)});
    }

    // True once a send can no longer arrive.
    bool is_closed() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return !m_state->then;
    }

private:
    template <class U>
    friend ThenSender<U> then_oneshot(std::optional<Deadline>, ThenFunction<U>, ThenOn, Runtime&);
    explicit ThenSender(std::shared_ptr<detail::ThenState<T>> state) : m_state(std::move(state)) {}

    void release() {
        if (!m_state) return;
        std::expected<T, RecvError> outcome = std::unexpected(RecvError::Disconnected);
        (void)detail::settle(std::exchange(m_state, nullptr), outcome, false);
    }

    std::shared_ptr<detail::ThenState<T>> m_state;
};

template <class T>
ThenSender<T> then_oneshot(std::optional<Deadline> deadline, ThenFunction<T> then, ThenOn where, Runtime& runtime) {
    auto state = std::make_shared<detail::ThenState<T>>();
    state->then = std::move(then);
    state->where = where;
    state->runtime = &runtime;
    if (!deadline || deadline->at == TimePoint::max()) return ThenSender<T>(std::move(state));
    const std::weak_ptr<detail::ThenState<T>> weak = state;
    const auto time_out = [weak](bool from_listener) {
        if (auto held = weak.lock()) {
            std::expected<T, RecvError> outcome = std::unexpected(RecvError::Timeout);
            (void)detail::settle(held, outcome, from_listener);
        }
    };
    auto clock = deadline->clock ? deadline->clock : real_clock();
    std::optional<Clock::ListenerId> listener;
    TimerHandle timer;
    bool passed = false;
    if (clock->is_real_time()) {
        timer = runtime.run_after(deadline->at - clock->now(), [time_out] { time_out(false); });
        passed = !timer.is_active();
    } else {
        listener = clock->add_listener([time_out, at = deadline->at, moved = clock.get()] {
            if (moved->now() >= at) time_out(true);
        });
        passed = clock->now() >= deadline->at;
    }
    {
        std::lock_guard lock(state->mutex);
        state->clock = std::move(clock);
        state->listener = listener;
        state->timer = std::move(timer);
        state->armed = true;
        // Settled while being armed: nothing else would disarm it.
        if (!state->then) passed = true;
    }
    if (passed) time_out(false);
    if (passed) detail::disarm(state);
    return ThenSender<T>(std::move(state));
}

}  // namespace bc::runtime
