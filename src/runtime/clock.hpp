#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace bc::runtime {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

// `at + d`, clamped to TimePoint::max() instead of overflowing (so that
// "wait for a very long time" means "wait forever").
constexpr TimePoint saturating_add(TimePoint at, Duration d) {
    if (d <= Duration::zero()) {
        return at;
    }
    if (at.time_since_epoch() > Duration::max() - d) {
        return TimePoint::max();
    }
    return at + d;
}

// Converts any chrono duration to Duration, clamping instead of overflowing.
template <class Rep, class Period>
constexpr Duration clamp_duration(std::chrono::duration<Rep, Period> d) {
    using Wide = std::chrono::duration<long double, std::nano>;
    const Wide wide = std::chrono::duration_cast<Wide>(d);
    if (wide >= Wide(Duration::max())) {
        return Duration::max();
    }
    if (wide <= Wide(Duration::min())) {
        return Duration::min();
    }
    return std::chrono::duration_cast<Duration>(d);
}

// The time source of a runtime's timer service. Real clocks follow
// std::chrono::steady_clock; a ManualClock moves only when a test says so.
// Thread-safe: now() is called from any thread.
class Clock {
public:
    using ListenerId = std::uint64_t;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // True when now() advances with steady time, so a waiter may sleep until
    // a deadline. False for clocks that jump: they call their listeners after
    // each jump instead.
    virtual bool is_real_time() const = 0;

    // Listeners are called on the thread that moves the clock; they must be
    // quick and must not call back into the clock's listener functions.
    // After remove_listener returns, the listener is not running and will not
    // be called again.
    virtual ListenerId add_listener(std::function<void()> listener) = 0;
    virtual void remove_listener(ListenerId id) = 0;
};

class RealClock final : public Clock {
public:
    TimePoint now() const override { return SteadyClock::now(); }
    bool is_real_time() const override { return true; }
    ListenerId add_listener(std::function<void()>) override { return 0; }
    void remove_listener(ListenerId) override {}
};

// The shared real clock (never destroyed).
std::shared_ptr<Clock> real_clock();

// A clock for deterministic tests: time stands still until advance().
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{}) : m_now(start.time_since_epoch().count()) {}

    TimePoint now() const override { return TimePoint(Duration(m_now.load())); }
    bool is_real_time() const override { return false; }
    ListenerId add_listener(std::function<void()> listener) override;
    void remove_listener(ListenerId id) override;

    // Moves time forward by `d` (negative values are ignored) and wakes the
    // listeners, which then see the new time.
    void advance(Duration d);

private:
    // Atomic so that now() never takes m_mutex: listeners lock their own
    // mutexes while m_mutex is held, and those owners call now().
    std::atomic<Duration::rep> m_now;
    std::mutex m_mutex;
    std::map<ListenerId, std::function<void()>> m_listeners;
    ListenerId m_next_id = 1;
};

}  // namespace bc::runtime
