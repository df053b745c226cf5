#pragma once

// The engine's UI thread as a loop of tasks.
//
// Two loops: ShellUiLoop over the shell's main thread (the application's),
// and StandaloneUiLoop for the layer's own tests, pumped by hand or running
// on a thread of its own. Both follow one rule for what they cannot run: a
// refused post leaves the task with the caller, and a task that can no
// longer be run (a delayed task still waiting at shutdown, a task the shell
// would not take when due) is kept for ever in the loop's ledger, counted,
// never destroyed: it may own engine objects that must not die off the UI
// thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace bc::platform::cef {

// Counts what was kept for ever. Any thread.
class TaskLedger {
public:
    // Keeps `task` for the rest of the process, never destroyed.
    void keep_forever(runtime::Task task);
    // Counts an object that went to the graveyard.
    void note_graveyard() { m_graveyard.fetch_add(1); }
    std::size_t leaked_tasks() const { return m_leaked.load(); }
    std::size_t graveyard() const { return m_graveyard.load(); }

private:
    std::atomic<std::size_t> m_leaked{0};
    std::atomic<std::size_t> m_graveyard{0};
};

class UiLoop {
public:
    virtual ~UiLoop() = default;

    // True on the loop's thread. Any thread.
    virtual bool currently_on() const = 0;

    // Any thread. Accepted: `task` is moved out and runs later on the UI
    // thread, in post order (or is dropped unrun there, see
    // drop_next_accepted). Refused: false, and `task` is left with the caller.
    bool post(runtime::Task& task);
    // As post, after `delay` by the loop's clock (negative counts as 0). The
    // task is posted even on the UI thread.
    bool post_delayed(runtime::Task& task, runtime::Duration delay);

    // Refuses every post from now on. Any thread.
    virtual void shutdown() = 0;
    virtual bool is_shut_down() const = 0;

    const std::shared_ptr<runtime::Clock>& clock() const { return m_clock; }
    TaskLedger& ledger() { return m_ledger; }

    // --- for tests, any thread
    // Every post is refused while set.
    void set_refuse_posts(bool refuse) { m_refuse.store(refuse); }
    // The next `count` accepted tasks are dropped unrun (destroyed on the UI
    // thread) instead of running.
    void drop_next_accepted(std::size_t count) { m_drop.store(count); }

protected:
    explicit UiLoop(std::shared_ptr<runtime::Clock> clock) : m_clock(std::move(clock)) {}
    virtual bool do_post(runtime::Task& task) = 0;
    virtual bool do_post_delayed(runtime::Task& task, runtime::Duration delay) = 0;

private:
    bool prepare(runtime::Task& task);

    std::shared_ptr<runtime::Clock> m_clock;
    TaskLedger m_ledger;
    std::atomic<bool> m_refuse{false};
    std::atomic<std::size_t> m_drop{0};
};

// A loop of its own. Refuses posts before start and after shutdown.
class StandaloneUiLoop final : public UiLoop {
public:
    explicit StandaloneUiLoop(std::shared_ptr<runtime::Clock> clock);
    // Shuts down; pending tasks are destroyed unrun.
    ~StandaloneUiLoop() override;

    // The calling thread becomes the UI thread; tasks run only in pump().
    void start_pumped();
    // A thread named "cef-ui" becomes the UI thread and runs the tasks.
    void start_thread();

    // UI thread, pumped loop: runs every ready task (due delayed ones
    // included, by their deadline), also those that running tasks post,
    // until none is ready. Returns how many ran (dropped ones not counted).
    std::size_t pump();
    // UI thread, pumped loop: waits until a task is ready (a delayed one
    // due), the loop stopped or `bound` passed in real time; true when a task
    // is ready. For a pumped loop that waits on other threads' posts.
    bool wait_ready(runtime::Duration bound);

    // Refuses posts from now on. Pending tasks are destroyed unrun on the UI
    // thread: by the loop's own thread (which ends), or here when called on
    // the pumped loop's thread; a pumped loop shut down from elsewhere
    // destroys them in its destructor.
    void shutdown() override;
    bool is_shut_down() const override;
    bool currently_on() const override;

    // Tasks waiting (ready and delayed). Any thread.
    std::size_t pending() const;

private:
    struct Delayed {
        runtime::TimePoint deadline;
        std::uint64_t seq;
        bool operator<(const Delayed& o) const { return deadline != o.deadline ? deadline < o.deadline : seq < o.seq; }
    };
    enum class State { idle, running, stopped };

    bool do_post(runtime::Task& task) override;
    bool do_post_delayed(runtime::Task& task, runtime::Duration delay) override;
    // Under m_mutex: moves due delayed tasks to the ready queue.
    void promote_due();
    bool take_ready(runtime::Task& out);
    void drain_pending();
    void thread_main();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    State m_state = State::idle;
    std::deque<runtime::Task> m_ready;
    std::map<Delayed, runtime::Task> m_delayed;
    std::uint64_t m_next_seq = 0;
    std::atomic<std::thread::id> m_ui{};
    std::thread m_thread;
    runtime::Clock::ListenerId m_listener = 0;
};

// The shell's main thread as the UI thread: posts go into the main FIFO
// (a post before run() waits for the loop), delayed posts wait in a timer
// service on the shell's clock and then go to the main FIFO.
class ShellUiLoop final : public UiLoop {
public:
    explicit ShellUiLoop(shell::AppHandle app);
    // Shuts down (see shutdown()).
    ~ShellUiLoop() override;

    // Refuses posts from now on; delayed tasks still waiting are kept in the
    // ledger, never destroyed.
    void shutdown() override;
    bool is_shut_down() const override { return m_shut_down.load(); }
    bool currently_on() const override { return m_app.is_main_thread(); }

private:
    struct Slot;

    bool do_post(runtime::Task& task) override;
    bool do_post_delayed(runtime::Task& task, runtime::Duration delay) override;
    // Hands `task` to the main FIFO; refused: false and `task` left in place.
    bool to_main(runtime::Task& task);

    shell::AppHandle m_app;
    std::atomic<bool> m_shut_down{false};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Slot>> m_waiting;  // delayed, not yet due
    std::unique_ptr<runtime::TimerService> m_timers;
};

}  // namespace bc::platform::cef
