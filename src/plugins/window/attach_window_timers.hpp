#pragma once

// Delayed work for the main thread by the shell's clock, without a thread per
// delay: the attach retries wait here.
//
// One per application, kept in its managed state (of()). With a clock that
// jumps (a ManualClock) due work is posted to the main thread from inside the
// clock's advance(), so a test that advances and then waits for the main
// thread sees the work done; with the real clock a timer thread posts it.
// Work that comes due after the loop ended is dropped with the loop's error
// logged. Thread-safe. Work holds no strong handle of the application while
// it waits, so a pending timer never keeps the shell alive.

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/shell/app_handle.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::window::attach_window {

class MainThreadTimers {
public:
    using Work = std::function<void(const platform::shell::AppHandle&)>;

    // The application's timers, made on first use.
    static MainThreadTimers& of(const platform::shell::AppHandle& app);

    // Posts `work` to the main thread once `delay` has passed.
    void run_after(runtime::Duration delay, Work work);
    // Timers not yet due.
    std::size_t pending() const;

    struct Inner;

private:
    explicit MainThreadTimers(const platform::shell::AppHandle& app);
    std::shared_ptr<Inner> m_inner;
};

}  // namespace bc::plugins::window::attach_window
