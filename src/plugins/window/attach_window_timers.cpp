/*
 * Delays work with one of two mechanisms, picked once in the constructor from the kind of clock.
 * With a real-time clock, run_after hands the work to a TimerService; with another clock it goes
 * into a pending list that fire_due empties whenever the clock calls the listener. Both paths end
 * in Inner::post, which moves the work on to the main thread. The timer and listener callbacks
 * hold Inner weakly, so one that runs after the timers are gone does nothing.
 */
#include "plugins/window/attach_window_timers.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace bc::plugins::window::attach_window {

namespace {

constexpr std::string_view timers_log_target = "brindlecourt_lib::plugins::window::attach_window::macos";

// Set while this thread runs a clock listener of ours: the last handle of the
// application may be dropped there, and a listener must not remove itself.
thread_local bool t_in_timer_listener = false;

}  // namespace

struct MainThreadTimers::Inner {
    struct Pending {
        runtime::TimePoint deadline;
        std::uint64_t seq;
        Work work;
    };

    std::shared_ptr<runtime::Clock> clock;
    platform::shell::WeakAppHandle app;
    runtime::Clock::ListenerId listener = 0;
    std::unique_ptr<runtime::TimerService> service;  // only for real-time clocks

    mutable std::mutex mutex;
    std::vector<Pending> pending;  // guarded by mutex
    std::uint64_t next_seq = 0;    // guarded by mutex

    // When the last owner goes away inside the listener itself, the listener stays registered.
    // That is harmless because it holds only a weak pointer, which no longer locks.
    ~Inner() {
        if (listener != 0 && !t_in_timer_listener) clock->remove_listener(listener);
        if (service) service->shutdown();
    }

    // The strong handle lives only while posting. The closure carries a weak one and locks it
    // again on the main thread, so the work is skipped if the application went away in between.
    void post(Work work) const {
        auto handle = app.lock();
        if (!handle) return;  // the shell is gone; nothing is left to attach
        auto posted = handle->run_on_main([work = std::move(work), weak = app] {
            if (auto h = weak.lock()) work(*h);
        });
        if (!posted) {
            log::error(timers_log_target, "[attach_window] run_on_main_thread failed: {}", posted.error().to_string());
        }
    }

    void fire_due() {
        std::vector<Pending> due;
        {
            std::lock_guard lock(mutex);
            const auto now = clock->now();
            // A deadline equal to now counts as due. With now at 100 and deadlines 150, 100 and
            // 40, the 150 stays pending while 100 and 40 move to due.
            auto split = std::stable_partition(pending.begin(), pending.end(),
                                               [&](const Pending& p) { return p.deadline > now; });
            due.assign(std::make_move_iterator(split), std::make_move_iterator(pending.end()));
            pending.erase(split, pending.end());
        }
        std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
        });
        // Posting happens after the mutex is released, so code reached from here can call
        // run_after without deadlocking on it. Equal deadlines go out in the order they were
        // queued, by seq.
        for (auto& p : due) post(std::move(p.work));
    }
};

MainThreadTimers::MainThreadTimers(const platform::shell::AppHandle& app) : m_inner(std::make_shared<Inner>()) {
    m_inner->clock = app.clock();
    m_inner->app = app.downgrade();
    if (m_inner->clock->is_real_time()) {
        // Posting is quick, so the timer thread does it itself.
        m_inner->service = std::make_unique<runtime::TimerService>(
            m_inner->clock, [](runtime::Task) { return false; }, "attach-retries");
    } else {
        std::weak_ptr<Inner> weak = m_inner;
        // A shared pointer captured here would form a cycle, since Inner owns the clock and the
        // clock keeps the listener; Inner would then never be destroyed.
        m_inner->listener = m_inner->clock->add_listener([weak] {
            t_in_timer_listener = true;
            if (auto inner = weak.lock()) inner->fire_due();
            t_in_timer_listener = false;
        });
    }
}

MainThreadTimers& MainThreadTimers::of(const platform::shell::AppHandle& app) {
    if (auto* timers = app.try_state<MainThreadTimers>()) return *timers;
    // Two first uses may race; the first registration wins and the other is dropped.
    (void)app.manage(MainThreadTimers(app));
    return app.state<MainThreadTimers>();
}

void MainThreadTimers::run_after(runtime::Duration delay, Work work) {
    if (m_inner->service) {
        std::weak_ptr<Inner> weak = m_inner;
        m_inner->service->run_inline_at(runtime::saturating_add(m_inner->clock->now(), delay),
                                        [weak, work = std::move(work)]() mutable {
                                            if (auto inner = weak.lock()) inner->post(std::move(work));
                                        });
        return;
    }
    {
        std::lock_guard lock(m_inner->mutex);
        m_inner->pending.push_back(Inner::Pending{runtime::saturating_add(m_inner->clock->now(), delay),
                                                  m_inner->next_seq++, std::move(work)});
    }
    // A zero or negative delay is due already, and the listener might not run until the clock next
    // moves, so the list is drained at once.
    if (delay <= runtime::Duration::zero()) m_inner->fire_due();
}

std::size_t MainThreadTimers::pending() const {
    if (m_inner->service) return m_inner->service->scheduled_count();
    std::lock_guard lock(m_inner->mutex);
    return m_inner->pending.size();
}

}  // namespace bc::plugins::window::attach_window
