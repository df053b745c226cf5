/*
 * Accepts tasks from other threads and runs them on the UI thread, either from a queue of its own
 * (StandaloneUiLoop) or through the shell's main thread (ShellUiLoop). post() and post_delayed()
 * ask prepare() first and then the loop's do_post or do_post_delayed. Tasks come in by reference
 * and are handed back when refused, so the caller decides what becomes of them. At shutdown the
 * standalone loop destroys what is still queued, while the shell loop gives its waiting delayed
 * tasks to the ledger, which never destroys them.
 */
#include "platform/cef/ui_loop.hpp"

#include <vector>

#include "runtime/thread_name.hpp"

namespace bc::platform::cef {

namespace {

// Never destroyed: what it holds must outlive every thread of the process.
struct ForeverStore {
    std::mutex mutex;
    std::vector<runtime::Task> tasks;
};

ForeverStore& forever_store() {
    static auto* store = new ForeverStore();
    return *store;
}

}  // namespace

// The store is shared by the whole process, but the count belongs to this ledger.
void TaskLedger::keep_forever(runtime::Task task) {
    auto& store = forever_store();
    std::lock_guard lock(store.mutex);
    store.tasks.push_back(std::move(task));
    m_leaked.fetch_add(1);
}

// ---- UiLoop -------------------------------------------------------------------

bool UiLoop::prepare(runtime::Task& task) {
    (void)task;
    return !m_refuse.load();
}

namespace {

// Takes one from the counter without going below 0, where a plain subtraction would wrap. A failed
// exchange reloads `n`: with 1 left and two callers, one gets true and the other sees 0 and gets
// false.
bool take_one(std::atomic<std::size_t>& counter) {
    std::size_t n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

}  // namespace

// While m_drop is above 0, an accepted post returns true but its task is never called: the loop
// gets an empty task that merely owns it, so the captures die where the loop destroys that one.
// The shared holder lets a refusal take the task back, and the drop is then returned to the
// counter.
bool UiLoop::post(runtime::Task& task) {
    if (!prepare(task)) return false;
    if (!take_one(m_drop)) return do_post(task);
    auto holder = std::make_shared<runtime::Task>(std::move(task));
    runtime::Task dropped = [holder] {};
    if (do_post(dropped)) return true;
    task = std::move(*holder);
    m_drop.fetch_add(1);
    return false;
}

bool UiLoop::post_delayed(runtime::Task& task, runtime::Duration delay) {
    if (!prepare(task)) return false;
    // A negative delay means due at once.
    if (delay < runtime::Duration::zero()) delay = runtime::Duration::zero();
    if (!take_one(m_drop)) return do_post_delayed(task, delay);
    auto holder = std::make_shared<runtime::Task>(std::move(task));
    runtime::Task dropped = [holder] {};
    if (do_post_delayed(dropped, delay)) return true;
    task = std::move(*holder);
    m_drop.fetch_add(1);
    return false;
}

// ---- StandaloneUiLoop ---------------------------------------------------------

StandaloneUiLoop::StandaloneUiLoop(std::shared_ptr<runtime::Clock> clock) : UiLoop(std::move(clock)) {
    // Moving a manual clock wakes no waiter by itself, so the listener does. It takes the mutex so
    // that its signal cannot fall between a waiter's check for due tasks and its wait.
    if (!this->clock()->is_real_time()) {
        m_listener = this->clock()->add_listener([this] {
            std::lock_guard lock(m_mutex);
            m_cv.notify_all();
        });
    }
}

StandaloneUiLoop::~StandaloneUiLoop() {
    shutdown();
    if (m_thread.joinable()) m_thread.join();
    // The listener uses the mutex and the condition variable, so it is removed before they are
    // destroyed.
    if (m_listener != 0) clock()->remove_listener(m_listener);
    drain_pending();
}

// Makes the calling thread the UI thread; pump() and wait_ready() do nothing on another one.
void StandaloneUiLoop::start_pumped() {
    std::lock_guard lock(m_mutex);
    if (m_state != State::idle) return;
    m_ui.store(std::this_thread::get_id());
    m_state = State::running;
}

void StandaloneUiLoop::start_thread() {
    std::lock_guard lock(m_mutex);
    if (m_state != State::idle) return;
    // Set before the thread exists, so posts are accepted as soon as this returns and wait in the
    // queue until the thread gets to them.
    m_state = State::running;
    m_thread = std::thread([this] { thread_main(); });
}

bool StandaloneUiLoop::currently_on() const { return m_ui.load() == std::this_thread::get_id(); }

bool StandaloneUiLoop::is_shut_down() const {
    std::lock_guard lock(m_mutex);
    return m_state == State::stopped;
}

std::size_t StandaloneUiLoop::pending() const {
    std::lock_guard lock(m_mutex);
    return m_ready.size() + m_delayed.size();
}

bool StandaloneUiLoop::do_post(runtime::Task& task) {
    std::lock_guard lock(m_mutex);
    if (m_state != State::running) return false;
    m_ready.push_back(std::move(task));
    m_cv.notify_all();
    return true;
}

bool StandaloneUiLoop::do_post_delayed(runtime::Task& task, runtime::Duration delay) {
    std::lock_guard lock(m_mutex);
    if (m_state != State::running) return false;
    // The running number keeps two tasks with the same deadline apart as keys of the map.
    m_delayed.emplace(Delayed{runtime::saturating_add(clock()->now(), delay), m_next_seq++}, std::move(task));
    m_cv.notify_all();
    return true;
}

// Call with m_mutex held. Due tasks join the end of the ready queue, behind posts already there:
// at time 100, deadlines 90 and 100 move over and 101 stays.
void StandaloneUiLoop::promote_due() {
    const auto now = clock()->now();
    while (!m_delayed.empty() && m_delayed.begin()->first.deadline <= now) {
        m_ready.push_back(std::move(m_delayed.begin()->second));
        m_delayed.erase(m_delayed.begin());
    }
}

bool StandaloneUiLoop::take_ready(runtime::Task& out) {
    std::lock_guard lock(m_mutex);
    // Checked for each task, so a task that shuts the loop down is the last one pump() runs.
    if (m_state != State::running) return false;
    promote_due();
    if (m_ready.empty()) return false;
    out = std::move(m_ready.front());
    m_ready.pop_front();
    return true;
}

// Runs tasks without the lock, so they may post; what they post without delay still runs in this
// same call.
std::size_t StandaloneUiLoop::pump() {
    if (!currently_on()) return 0;
    std::size_t ran = 0;
    runtime::Task task;
    while (take_ready(task)) {
        runtime::run_task_guarded(task);
        task = nullptr;
        ++ran;
    }
    return ran;
}

// The bound is real time even under a manual clock. Ready tasks are looked for before the bound is
// checked, so a bound of zero works as a poll.
bool StandaloneUiLoop::wait_ready(runtime::Duration bound) {
    if (!currently_on()) return false;
    const auto until = runtime::saturating_add(runtime::SteadyClock::now(), bound);
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_state != State::running) return false;
        promote_due();
        if (!m_ready.empty()) return true;
        auto wake = until;
        // Deadlines of a manual clock cannot be waited for in real time; its listener wakes this
        // wait instead.
        if (!m_delayed.empty() && clock()->is_real_time()) wake = std::min(wake, m_delayed.begin()->first.deadline);
        if (runtime::SteadyClock::now() >= until) return false;
        m_cv.wait_until(lock, wake);
    }
}

void StandaloneUiLoop::drain_pending() {
    std::deque<runtime::Task> ready;
    std::map<Delayed, runtime::Task> delayed;
    {
        std::lock_guard lock(m_mutex);
        ready.swap(m_ready);
        delayed.swap(m_delayed);
    }
    // Destroyed here, outside the lock: their destructors may post.
}

// A loop never started has nothing queued and only changes state. A loop with its own thread is
// joined, and that thread drains the queues on its way out; called from one of its own tasks, it
// skips the join, which would wait for itself. A pumped loop drains here when on its UI thread,
// otherwise in the destructor.
void StandaloneUiLoop::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::idle && !m_thread.joinable()) {
            m_state = State::stopped;
            return;
        }
        m_state = State::stopped;
        m_cv.notify_all();
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    } else if (!m_thread.joinable() && currently_on()) {
        drain_pending();
    }
}

void StandaloneUiLoop::thread_main() {
    runtime::set_current_thread_name("cef-ui");
    m_ui.store(std::this_thread::get_id());
    std::unique_lock lock(m_mutex);
    while (m_state == State::running) {
        promote_due();
        if (!m_ready.empty()) {
            runtime::Task task = std::move(m_ready.front());
            m_ready.pop_front();
            lock.unlock();
            runtime::run_task_guarded(task);
            // Destroys the captures before the lock is taken again: a destructor that posts would
            // otherwise block on m_mutex.
            task = nullptr;
            lock.lock();
            continue;
        }
        if (!m_delayed.empty() && clock()->is_real_time()) {
            m_cv.wait_until(lock, m_delayed.begin()->first.deadline);
        } else {
            // Ended by a post, by shutdown or by a manual clock moving; the loop then checks
            // everything afresh, so a wake without cause does no harm.
            m_cv.wait(lock);
        }
    }
    lock.unlock();
    drain_pending();
}

// ---- ShellUiLoop --------------------------------------------------------------

struct ShellUiLoop::Slot {
    std::mutex mutex;
    runtime::Task task;
};

ShellUiLoop::ShellUiLoop(shell::AppHandle app) : UiLoop(app.clock()), m_app(std::move(app)) {
    m_timers = std::make_unique<runtime::TimerService>(
        clock(),
        [](runtime::Task task) {
            // Quick: it only moves the task on to the main FIFO.
            runtime::run_task_guarded(task);
            return true;
        },
        "cef-ui-timer");
}

ShellUiLoop::~ShellUiLoop() { shutdown(); }

bool ShellUiLoop::to_main(runtime::Task& task) {
    // The closure shares the slot with this function, so when run_on_main refuses, the task can
    // still be fetched back for the caller.
    auto slot = std::make_shared<Slot>();
    slot->task = std::move(task);
    auto posted = m_app.run_on_main([slot] {
        runtime::Task mine;
        {
            std::lock_guard lock(slot->mutex);
            mine = std::move(slot->task);
        }
        if (mine) mine();
    });
    if (posted) return true;
    std::lock_guard lock(slot->mutex);
    task = std::move(slot->task);
    return false;
}

bool ShellUiLoop::do_post(runtime::Task& task) {
    if (m_shut_down.load()) return false;
    return to_main(task);
}

bool ShellUiLoop::do_post_delayed(runtime::Task& task, runtime::Duration delay) {
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(m_mutex);
        // Checked under the mutex that shutdown() holds when it sets the flag and empties
        // m_waiting, so no task can slip in after that.
        if (m_shut_down.load()) return false;
        slot->task = std::move(task);
        m_waiting.push_back(slot);
    }
    m_timers->run_after(delay, [this, slot] {
        runtime::Task due;
        {
            std::lock_guard lock(m_mutex);
            std::erase(m_waiting, slot);
            std::lock_guard slot_lock(slot->mutex);
            due = std::move(slot->task);
        }
        // `due` is empty when shutdown() took the task first. If the main thread refuses it, it is
        // kept for ever, so its captures are not destroyed on this timer callback's thread.
        if (due && !to_main(due)) ledger().keep_forever(std::move(due));
    });
    return true;
}

void ShellUiLoop::shutdown() {
    std::vector<std::shared_ptr<Slot>> waiting;
    {
        std::lock_guard lock(m_mutex);
        // A second call, such as the destructor's after an explicit shutdown, ends here.
        if (m_shut_down.exchange(true)) return;
        waiting.swap(m_waiting);
    }
    for (auto& slot : waiting) {
        std::lock_guard lock(slot->mutex);
        if (slot->task) ledger().keep_forever(std::move(slot->task));
    }
    // Called without m_mutex, which a timer callback may be waiting for.
    m_timers->shutdown();
}

}  // namespace bc::platform::cef
