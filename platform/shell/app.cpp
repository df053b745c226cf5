/*
 * Runs an application's main thread: other threads put tasks on one locked queue, and App::run
 * takes them off in order until an exit request is granted. Builder fills a shared ShellCore and
 * hands it to an App, while AppHandle copies reach the same core from anywhere. The core's phase
 * moves from NotStarted to Running to Ended and decides whether work is queued, run on the spot or
 * refused. Calls that need an answer carry a ticket whose destructor reports a task that never
 * ran. Callbacks and destructors of queued closures mostly run outside the locks, because they may
 * post again.
 */
#include "platform/shell/app.hpp"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/shell/shell_core.hpp"
#include "util/heap_release.hpp"
#include "util/log.hpp"

namespace bc::platform::shell {

namespace detail {

bool ShellCore::post(runtime::Task task) { return !try_post(std::move(task)); }

// Hands the task back once the loop has ended, so that the caller chooses when its captures are
// destroyed. Posting before App::run is accepted: such tasks wait in the queue and run after the
// ready event.
std::optional<runtime::Task> ShellCore::try_post(runtime::Task task) {
    {
        std::lock_guard lock(loop_mutex);
        if (phase == LoopPhase::Ended) {
            return task;
        }
        queue.push_back(std::move(task));
    }
    loop_cv.notify_one();
    return std::nullopt;
}

// True on every thread while the loop is not running, so before the start and after the end a call
// made through this test runs inline instead of waiting for a loop that would not serve it.
bool ShellCore::runs_here() const {
    std::lock_guard lock(loop_mutex);
    return phase != LoopPhase::Running || main_thread == std::this_thread::get_id();
}

namespace {

// One call_on_main: the waiter and the posted step meet here.
struct MainCall {
    // Pending goes to Running when the task starts, to Abandoned when the waiter gives up, or to
    // Dropped when the task dies unrun. Abandoned can still go on to Running if the call may run
    // late.
    enum class Stage : std::uint8_t { Pending, Running, Done, Abandoned, Dropped };
    std::mutex mutex;
    std::condition_variable cv;
    Stage stage = Stage::Pending;

    void set(Stage next) {
        {
            std::lock_guard lock(mutex);
            stage = next;
        }
        cv.notify_all();
    }
};

// Marks the call dropped when the posted task is destroyed without running
// (the loop ended first).
struct MainCallTicket {
    std::shared_ptr<MainCall> call;
    explicit MainCallTicket(std::shared_ptr<MainCall> c) : call(std::move(c)) {}
    // Leaves the source without a call, so that only the last holder reports a drop when the
    // closure is moved into the task and through the queue.
    MainCallTicket(MainCallTicket&& other) noexcept : call(std::move(other.call)) {}
    MainCallTicket(const MainCallTicket&) = delete;
    MainCallTicket& operator=(const MainCallTicket&) = delete;
    MainCallTicket& operator=(MainCallTicket&&) = delete;
    ~MainCallTicket() {
        if (!call) return;
        std::unique_lock lock(call->mutex);
        // Only a Pending call is marked. After a normal run the stage is Done, and after a timeout
        // the waiter has already left with its own answer.
        if (call->stage == MainCall::Stage::Pending) {
            call->stage = MainCall::Stage::Dropped;
            lock.unlock();
            call->cv.notify_all();
        }
    }
};

// Whole milliseconds, cut towards zero: 1500 microseconds gives "1".
std::string millis_text(runtime::Duration d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Blocks the caller until the step has finished, unless it does not start in time. The timeout
// limits only the wait for the start: with 100 ms, a step that starts at 90 ms and takes 500 ms
// still ends in success, at about 590 ms. A step that may run late can outlive this call, so it
// must not refer to the caller's locals.
std::expected<void, MainCallError> ShellCore::call_on_main(std::function<void()> step, runtime::Duration timeout,
                                                           bool run_late) {
    if (runs_here()) {
        step();
        return {};
    }
    auto call = std::make_shared<MainCall>();
    const bool posted = post([ticket = MainCallTicket(call), step = std::move(step), run_late]() mutable {
        MainCall& c = *ticket.call;
        {
            std::lock_guard lock(c.mutex);
            // The waiter has timed out and gone, so without run_late the step is skipped; Done
            // here only closes the call.
            if (c.stage == MainCall::Stage::Abandoned && !run_late) {
                c.stage = MainCall::Stage::Done;
                return;
            }
            c.stage = MainCall::Stage::Running;
        }
        step();
        c.set(MainCall::Stage::Done);
    });
    // Checked before the stage is looked at: destroying the refused task has already marked the
    // call Dropped, but the caller is to hear that it was never posted.
    if (!posted) {
        return std::unexpected(MainCallError{MainCallFailure::NotPosted, "the event loop has ended"});
    }
    // Saturating, so that a huge timeout becomes TimePoint::max, which the wait below treats as no
    // deadline, instead of wrapping into the past.
    const runtime::TimePoint deadline = runtime::saturating_add(clock->now(), timeout);
    // A clock that jumps wakes the waiter through a listener.
    runtime::Clock::ListenerId listener = 0;
    if (!clock->is_real_time()) {
        std::weak_ptr<MainCall> weak = call;
        listener = clock->add_listener([weak] {
            if (auto c = weak.lock()) {
                { std::lock_guard lock(c->mutex); }
                c->cv.notify_all();
            }
        });
    }
    std::expected<void, MainCallError> outcome;
    {
        std::unique_lock lock(call->mutex);
        for (;;) {
            if (call->stage == MainCall::Stage::Done) break;
            if (call->stage == MainCall::Stage::Dropped) {
                outcome = std::unexpected(
                    MainCallError{MainCallFailure::Dropped, "the event loop ended before the call ran"});
                break;
            }
            // Tested under the same mutex the task uses to enter Running, so a call cannot both
            // time out and count as started in time. A zero timeout fails here on the first pass
            // if the task has not started yet.
            if (call->stage == MainCall::Stage::Pending && clock->now() >= deadline) {
                call->stage = MainCall::Stage::Abandoned;
                outcome = std::unexpected(MainCallError{MainCallFailure::TimedOut,
                                                        fmt::format("timed out after {} ms", millis_text(timeout))});
                break;
            }
            // A timed wait makes sense only on a real clock and before the start. With another
            // clock the listener does the waking, and once the step is Running only its end
            // matters.
            if (clock->is_real_time() && deadline != runtime::TimePoint::max() &&
                call->stage == MainCall::Stage::Pending) {
                call->cv.wait_until(lock, deadline);
            } else {
                call->cv.wait(lock);
            }
        }
    }
    // Zero means that no listener was added. The listener holds the call weakly, so a notification
    // already under way at this point finds either a live call or nothing.
    if (listener != 0) clock->remove_listener(listener);
    return outcome;
}

// One call_on_main_async: the posted step, its deadline and the loop's drop
// race for it; whoever moves it out of Pending decides, and that one also
// takes it out of the pending deadlines.
struct AsyncMainCall {
    enum Stage : int { Pending, Started, Missed };
    std::atomic<int> stage{Pending};
    // Moved out and called by whoever claims Missed, hence at most once; a step that starts in
    // time leaves it uncalled.
    std::function<void(MainCallError)> on_missed;
    // Its entry among the pending deadlines, when it has one.
    std::optional<std::multimap<runtime::TimePoint, std::shared_ptr<AsyncMainCall>>::iterator> entry;
    runtime::Duration timeout{};

    // The exchange succeeds for one caller only, as nothing moves the stage back to Pending. If
    // the sweep claims Missed just before the task claims Started, the task gets false and knows
    // it is late.
    bool claim(Stage next) {
        int expected = Pending;
        return stage.compare_exchange_strong(expected, next);
    }
};

namespace {

// Misses the call when the posted task is destroyed without running.
struct AsyncMainCallTicket {
    // Weak, because the ticket sits in the core's own queue and a strong pointer would make the
    // core keep itself alive.
    std::weak_ptr<ShellCore> core;
    std::shared_ptr<AsyncMainCall> call;
    AsyncMainCallTicket(std::weak_ptr<ShellCore> owner, std::shared_ptr<AsyncMainCall> c)
        : core(std::move(owner)), call(std::move(c)) {}
    AsyncMainCallTicket(AsyncMainCallTicket&& other) noexcept
        : core(std::move(other.core)), call(std::move(other.call)) {}
    AsyncMainCallTicket(const AsyncMainCallTicket&) = delete;
    AsyncMainCallTicket& operator=(const AsyncMainCallTicket&) = delete;
    AsyncMainCallTicket& operator=(AsyncMainCallTicket&&) = delete;
    ~AsyncMainCallTicket() {
        // Fails for a moved-from ticket, for a step that started, and for a call the sweep or a
        // refused post has already reported.
        if (!call || !call->claim(AsyncMainCall::Missed)) return;
        if (auto owner = core.lock()) owner->forget_deadline(*call);
        auto missed = std::move(call->on_missed);
        missed(MainCallError{MainCallFailure::Dropped, "the event loop ended before the call ran"});
    }
};

}  // namespace

// Takes the call out of the pending deadlines if it is still there. The entry is read and reset
// only under deadline_mutex, and a multimap iterator stays valid while other entries come and go,
// so a call the sweep has already removed is simply left alone.
void ShellCore::forget_deadline(AsyncMainCall& call) {
    std::lock_guard lock(deadline_mutex);
    if (call.entry) {
        async_deadlines.erase(*call.entry);
        call.entry.reset();
    }
}

// Under deadline_mutex: the timer fires at `at` unless one fires earlier.
void ShellCore::arm_deadline_sweep(runtime::TimePoint at) {
    // One armed timer is enough for later deadlines, since each sweep arms the next. With a sweep
    // armed at 100, a deadline at 250 adds nothing and is armed when the sweep at 100 runs, while
    // a deadline at 40 needs a timer of its own.
    if (armed_sweep && *armed_sweep <= at) return;
    if (!deadline_timers) {
        // Only inline timers are used: nothing is dispatched.
        deadline_timers = std::make_unique<runtime::TimerService>(
            clock, [](runtime::Task) { return false; }, "shell-deadlines");
    }
    armed_sweep = at;
    (void)deadline_timers->run_inline_at(at, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sweep_deadlines();
    });
}

// On the timer thread: misses every call whose deadline has passed and that
// has not started, then waits for the next deadline.
void ShellCore::sweep_deadlines() {
    // Collected under the lock and told after it is released, so that a callback may start another
    // asynchronous call, which takes deadline_mutex again.
    std::vector<std::shared_ptr<AsyncMainCall>> missed;
    {
        std::lock_guard lock(deadline_mutex);
        // Cleared first, as this timer is spent; otherwise the early return in arm_deadline_sweep
        // would keep the next one from being armed.
        armed_sweep.reset();
        const runtime::TimePoint now = clock->now();
        auto it = async_deadlines.begin();
        while (it != async_deadlines.end() && it->first <= now) {
            if (it->second->claim(AsyncMainCall::Missed)) {
                // Reset before the erase, so that no later forget_deadline uses an iterator to a
                // removed entry.
                it->second->entry.reset();
                missed.push_back(std::move(it->second));
                it = async_deadlines.erase(it);
            } else {
                ++it;  // its step has started and takes it out itself
            }
        }
        // The loop stopped at the first deadline still ahead. Overdue entries whose step has
        // started are passed over, so they cannot cause a timer that fires at once.
        if (it != async_deadlines.end()) arm_deadline_sweep(it->first);
    }
    for (auto& call : missed) {
        auto on_missed = std::move(call->on_missed);
        on_missed(
            MainCallError{MainCallFailure::TimedOut, fmt::format("timed out after {} ms", millis_text(call->timeout))});
    }
}

// Returns without waiting. When the step runs inline, on_missed is not used. Otherwise it may be
// called on the timer thread after a timeout, on the calling thread when the post is refused, or
// on whichever thread destroys the unrun task, so it must not assume the main thread.
void ShellCore::call_on_main_async(std::function<void()> step, runtime::Duration timeout,
                                   std::function<void(MainCallError)> on_missed, bool run_late) {
    if (runs_here()) {
        step();
        return;
    }
    auto call = std::make_shared<AsyncMainCall>();
    call->on_missed = std::move(on_missed);
    call->timeout = timeout;
    // Entered before posting, so that a step that runs at once finds it.
    if (timeout != runtime::Duration::max()) {
        std::lock_guard lock(deadline_mutex);
        const runtime::TimePoint deadline = runtime::saturating_add(clock->now(), timeout);
        call->entry = async_deadlines.emplace(deadline, call);
        arm_deadline_sweep(deadline);
    }
    auto refused =
        try_post([ticket = AsyncMainCallTicket(weak_from_this(), call), step = std::move(step), run_late]() mutable {
            const bool first = ticket.call->claim(AsyncMainCall::Started);
            if (first) {
                if (auto owner = ticket.core.lock()) owner->forget_deadline(*ticket.call);
            }
            // With run_late a missed call still runs its step, so the caller may see both
            // on_missed and, later, the step's effects.
            if (first || run_late) step();
        });
    if (refused && call->claim(AsyncMainCall::Missed)) {
        // Missed here in the words of a call never posted, before the
        // refused task's ticket could call it dropped.
        forget_deadline(*call);
        auto missed = std::move(call->on_missed);
        missed(MainCallError{MainCallFailure::NotPosted, "the event loop has ended"});
    }
}

void ShellCore::make_server(std::shared_ptr<runtime::Clock> shell_clock, std::vector<windowing::Screen> screens) {
    if (screens.empty()) screens.push_back(windowing::Screen{windowing::Rect{0, 0, 1920, 1080}, 1.0});
    // The old server goes before its clock is replaced, and the new one is built on the new clock.
    server.reset();
    clock = std::move(shell_clock);
    server = std::make_unique<windowing::WindowServer>(
        clock,
        [weak = weak_from_this()](runtime::Task task) {
            // Weak, since the core owns the server and a strong pointer would form a cycle. A task
            // posted after the core is gone is reported as refused.
            auto self = weak.lock();
            return self && self->post(std::move(task));
        },
        std::move(screens));
}

// The handler gets the event by reference, so what it changes, such as preventing an exit, is seen
// by the caller. A standard exception is logged and goes no further, so the steps after delivery
// still happen.
void ShellCore::deliver(RunEvent& event) {
    if (!run_handler) {
        return;
    }
    const AppHandle handle(shared_from_this());
    try {
        run_handler(handle, event);
    } catch (const std::exception& e) {
        log::error("brindlecourt_lib::platform::shell", "run-event handler threw: {}", e.what());
    }
}

void ShellCore::post_window_events(std::vector<WindowEvent> events) {
    for (auto& window_event : events) {
        // Weak: a queued event must not keep the shell alive.
        // refused only once the loop has ended: nobody is left to deliver to
        (void)post([weak = weak_from_this(), window_event = std::move(window_event)]() mutable {
            if (auto self = weak.lock()) {
                RunEvent event = WindowRunEvent{std::move(window_event)};
                self->deliver(event);
            }
        });
    }
}

// Runs as a task on the loop. Once one request is granted, later ones are ignored, so the first
// code stands. A prevented request changes nothing, and a later one asks the handler afresh. With
// no handler set, nothing prevents the exit.
void ShellCore::handle_exit_request(std::optional<int> code) {
    if (stop_requested) {
        return;
    }
    RunEvent event = ExitRequestedEvent(code);
    deliver(event);
    if (std::get<ExitRequestedEvent>(event).is_prevented()) {
        return;
    }
    stop_requested = true;
    std::lock_guard lock(loop_mutex);
    exit_code = code;
}

void ShellCore::post_exit_request(std::optional<int> code) {
    // refused only once the loop has ended: nobody is left to deliver to
    (void)post([weak = weak_from_this(), code] {
        if (auto self = weak.lock()) {
            self->handle_exit_request(code);
        }
    });
}

std::shared_ptr<Plugin> ShellCore::find_plugin(std::string_view name) const {
    std::lock_guard lock(plugins_mutex);
    for (const auto& plugin : plugins) {
        if (plugin->name() == name) {
            return plugin;
        }
    }
    return nullptr;
}

}  // namespace detail

// ---- AppHandle ------------------------------------------------------------------

Result<void> AppHandle::run_on_main(runtime::Task task) const {
    if (!m_core->post(std::move(task))) {
        return fail("the event loop has ended");
    }
    return {};
}

Result<void> AppHandle::run_on_main_thread(runtime::Task task) const {
    // Unlike ShellCore::runs_here, this is false while the loop is not running. Before App::run
    // the task is therefore queued, where call_on_main would run its step at once.
    if (is_main_thread()) {
        (void)runtime::run_task_guarded(task);  // a failing task was reported by the guard
        return {};
    }
    return run_on_main(std::move(task));
}

std::expected<void, MainCallError> AppHandle::call_on_main(std::function<void()> step, runtime::Duration timeout,
                                                           bool run_late) const {
    return m_core->call_on_main(std::move(step), timeout, run_late);
}

void AppHandle::call_on_main_async(std::function<void()> step, runtime::Duration timeout,
                                   std::function<void(MainCallError)> on_missed, bool run_late) const {
    m_core->call_on_main_async(std::move(step), timeout, std::move(on_missed), run_late);
}

bool AppHandle::is_running() const {
    std::lock_guard lock(m_core->loop_mutex);
    return m_core->phase == detail::LoopPhase::Running;
}

windowing::WindowServer& AppHandle::window_server() const { return *m_core->server; }

const std::shared_ptr<runtime::Clock>& AppHandle::clock() const { return m_core->clock; }

bool AppHandle::is_main_thread() const {
    std::lock_guard lock(m_core->loop_mutex);
    return m_core->phase == detail::LoopPhase::Running && m_core->main_thread == std::this_thread::get_id();
}

StateRegistry& AppHandle::states() const { return m_core->states; }

EventRegistry& AppHandle::event_registry() const { return m_core->events; }

ResourceTable& AppHandle::resources() const { return m_core->resources; }

void AppHandle::assert_state_present(bool present) {
    if (!present) {
        // A state asked for by type is registered at start-up; its absence is
        // a bug in the start-up order, not something input can cause.
        std::fputs("bc::platform::shell: state() of a type that was never managed\n", stderr);
        std::abort();
    }
}

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(m_core); }

std::optional<AppHandle> WeakAppHandle::lock() const {
    if (auto core = m_core.lock()) {
        return AppHandle(std::move(core));
    }
    return std::nullopt;
}

void AppHandle::request_exit() const { m_core->post_exit_request(std::nullopt); }

// Only queues a request and returns; the process goes on, and the run-event handler may still
// prevent the exit. The code is kept in the core for exit_code(), as App::run itself returns 0.
void AppHandle::exit(int code) const { m_core->post_exit_request(code); }

std::optional<int> AppHandle::exit_code() const {
    std::lock_guard lock(m_core->loop_mutex);
    return m_core->exit_code;
}

void AppHandle::post_opened(std::vector<std::string> urls) const {
    // refused only once the loop has ended: nobody is left to deliver to
    (void)m_core->post([weak = std::weak_ptr(m_core), urls = std::move(urls)]() mutable {
        if (auto core = weak.lock()) {
            RunEvent event = OpenedEvent{std::move(urls)};
            core->deliver(event);
        }
    });
}

void AppHandle::post_reopen() const {
    // refused only once the loop has ended: nobody is left to deliver to
    (void)m_core->post([weak = std::weak_ptr(m_core)] {
        if (auto core = weak.lock()) {
            RunEvent event = ReopenEvent{};
            core->deliver(event);
        }
    });
}

void AppHandle::set_frontend_sink(FrontendSink sink) const {
    // Built before the lock and replaced whole, so a reader that copied the earlier pointer keeps
    // a complete sink.
    auto shared = std::make_shared<const FrontendSink>(std::move(sink));
    std::lock_guard lock(m_core->sink_mutex);
    m_core->sink = std::move(shared);
}

Result<std::optional<assets::LoadedAsset>> AppHandle::asset(std::string_view path) const {
    if (!m_core->asset_source) {
        // Having no source counts as "no such asset", not as an error.
        return std::optional<assets::LoadedAsset>{};
    }
    return m_core->asset_source(path);
}

std::string AppHandle::init_script() const {
    std::string script;
    if (m_core->context.config.app.with_global_script_api) {
        const auto& globals = m_core->context.global_scripts;
        for (std::size_t i = 1; i < globals.size(); ++i) {
            if (globals[i].text.empty()) continue;
            // Parts are joined by a newline, so a script that ends in a line comment cannot
            // swallow the next. Empty parts add no blank line: "a", "" and "b" give "a\nb".
            if (!script.empty()) script += '\n';
            script += globals[i].text;
        }
    }
    // Copied so that the plugins are asked without the lock held; a plugin may then look up others
    // while it builds its script.
    std::vector<std::shared_ptr<Plugin>> plugins;
    {
        std::lock_guard lock(m_core->plugins_mutex);
        plugins = m_core->plugins;
    }
    for (const auto& plugin : plugins) {
        std::string part = plugin->init_script();
        if (part.empty()) {
            continue;
        }
        if (!script.empty()) {
            script += '\n';
        }
        script += part;
    }
    return script;
}

// The pointer is not owning. The core's list keeps the plugin alive until the App is destroyed, so
// it must not be kept beyond that.
Plugin* AppHandle::plugin(std::string_view name) const { return m_core->find_plugin(name).get(); }

std::vector<std::string> AppHandle::plugin_names() const {
    std::lock_guard lock(m_core->plugins_mutex);
    std::vector<std::string> names;
    for (const auto& p : m_core->plugins) names.emplace_back(p->name());
    return names;
}

// ---- the process's handle -------------------------------------------------------

namespace {

// The mutex and the cell are function-local statics, made on first use, so they work even when
// called during static initialisation.
std::mutex& global_handle_mutex() {
    static std::mutex m;
    return m;
}
std::optional<AppHandle>& global_handle_cell() {
    static std::optional<AppHandle> cell;
    return cell;
}

}  // namespace

std::optional<AppHandle> global_app_handle() {
    std::lock_guard lock(global_handle_mutex());
    return global_handle_cell();
}

// The first handle wins and later ones are turned down. The stored handle is a strong one and
// keeps the core alive until the cell is cleared or the process ends.
bool set_global_app_handle(AppHandle app) {
    std::lock_guard lock(global_handle_mutex());
    if (global_handle_cell()) return false;
    global_handle_cell() = std::move(app);
    return true;
}

void testing::clear_global_app_handle() {
    std::lock_guard lock(global_handle_mutex());
    global_handle_cell().reset();
}

// ---- App ------------------------------------------------------------------------

App::~App() {
    if (!m_handle.m_core) {
        return;  // moved from
    }
    std::vector<std::shared_ptr<Plugin>> plugins;
    {
        std::lock_guard lock(m_handle.m_core->plugins_mutex);
        // Swapped out under the lock, so that lookups find no plugin from here on and plugin
        // destructors run without the mutex.
        plugins.swap(m_handle.m_core->plugins);
    }
    // Releases the plugins in reverse order: registered A, B, C, they go C, B, A, so a later one
    // can still lean on an earlier one. This comes before the phase turns to Ended, so closures
    // posted by a plugin's destructor are gathered below with the rest.
    while (!plugins.empty()) {
        plugins.pop_back();
    }
    // Closures that never ran may hold handles to the shell; the loop is
    // over (or never ran), so nothing will run them.
    std::deque<runtime::Task> unrun;
    {
        std::lock_guard lock(m_handle.m_core->loop_mutex);
        m_handle.m_core->phase = detail::LoopPhase::Ended;
        unrun.swap(m_handle.m_core->queue);
    }
    unrun.clear();
}

Result<int> App::run(RunEventHandler handler) {
    detail::ShellCore& core = *m_handle.m_core;
    {
        std::lock_guard lock(core.loop_mutex);
        // The phase never returns to NotStarted, so an App runs at most once, and the thread that
        // gets past this check becomes the main thread.
        if (core.phase != detail::LoopPhase::NotStarted) {
            return fail("the event loop already ran");
        }
        core.phase = detail::LoopPhase::Running;
        core.main_thread = std::this_thread::get_id();
    }
    core.server->begin_running();
    core.run_handler = std::move(handler);

    // The phase changes and the queue empties in one locked step: a task is either in the queue
    // taken here or refused. Clearing it lets the tickets answer callers that still wait.
    auto end_loop = [&core] {
        std::deque<runtime::Task> unrun;
        {
            std::lock_guard lock(core.loop_mutex);
            core.phase = detail::LoopPhase::Ended;
            unrun.swap(core.queue);
        }
        core.server->end_running();
        // Destroyed outside the lock: a closure may hold an unanswered call.
        unrun.clear();
    };

    // The configured windows exist before the set-up hook runs, so the hook can find them. Tasks
    // posted meanwhile stay queued until the ready event has been delivered. A failure here or in
    // the hook ends the loop with neither a ready nor an exit event.
    for (const WindowConfig& config : core.context.windows) {
        if (auto created = core.create_window(config); !created) {
            end_loop();
            return std::unexpected(
                std::move(created).error().context(fmt::format("failed to create the window `{}`", config.label)));
        }
    }
    if (core.setup_hook) {
        // Moved out, so that what the hook captured is freed once it has run.
        auto hook = std::move(core.setup_hook);
        if (auto done = hook(*this); !done) {
            end_loop();
            return std::unexpected(std::move(done).error().context("Failed to setup app"));
        }
    }

    RunEvent ready = ReadyEvent{};
    core.deliver(ready);

    // The flag is read between tasks, and what is still queued when it is set never runs. With
    // exit(3), exit(5) and a further task queued, the code is 3 if the handler allows it, and the
    // other two are destroyed.
    while (!core.stop_requested) {
        // Declared inside the loop, so its captures are destroyed before the next wait and not
        // held through an idle spell.
        runtime::Task task;
        {
            std::unique_lock lock(core.loop_mutex);
            const auto has_task = [&core] { return !core.queue.empty(); };
            if (!core.loop_cv.wait_for(lock, util::heap::idle_pause, has_task)) {
                // Idle: the main thread alone takes back what threads that ended
                // left in the allocator, so it gives that back too.
                lock.unlock();
                // Done without the lock, so posting threads are not held up. It happens once per
                // idle spell: the wait after it has no time limit, and its predicate catches a
                // task queued in the meantime.
                util::heap::release_if_grown();
                lock.lock();
                core.loop_cv.wait(lock, has_task);
            }
            task = std::move(core.queue.front());
            core.queue.pop_front();
        }
        (void)runtime::run_task_guarded(task);  // a failing task was reported by the guard
    }
    end_loop();

    // Sent after the loop has ended: a task posted by the handler is refused, while its
    // call_on_main runs inline.
    RunEvent exit = ExitEvent{};
    core.deliver(exit);
    return 0;
}

// ---- the context's assets, scope and policy ------------------------------------

namespace {

// The asset scope's globs resolve against the application's own folders.
Result<void> apply_context_assets(detail::ShellCore& core) {
    const AppContext& context = core.context;
    // A source given to the Builder takes precedence over the context's assets; without either,
    // the table source set by the Builder's constructor remains.
    if (context.assets && !core.asset_source_given) core.asset_source = context.assets->source();
    const std::vector<std::string>& globs = context.config.app.security.asset_protocol.scope;
    if (globs.empty()) return {};
    auto scope = paths::PathScope::make(globs, {}, paths::process_folder_query(context.config.identity.identifier));
    if (!scope) return std::unexpected(std::move(scope).error().context("failed to make the asset scope"));
    core.asset_scope.set_globs(std::move(*scope));
    return {};
}

}  // namespace

AssetScope& AppHandle::asset_scope() const { return m_core->asset_scope; }

std::optional<std::string> AppHandle::page_policy(std::string_view page, std::string_view bridge_origin) const {
    const SecurityConfig& security = m_core->context.config.app.security;
    // No configured policy means no policy at all, not an empty one.
    if (security.csp.empty()) return std::nullopt;
    std::vector<std::string_view> hashes;
    if (m_core->context.assets) hashes = m_core->context.assets->csp_hashes(page);
    return render_policy(security.csp, bridge_origin, hashes, security.exempt_directives);
}

// ---- Builder --------------------------------------------------------------------

Builder::Builder() : m_handle(std::make_shared<detail::ShellCore>()) {
    m_handle.m_core->asset_source = assets::table_source();
    m_handle.m_core->make_server(runtime::real_clock(), {});
}

Builder& Builder::window_server(std::shared_ptr<runtime::Clock> clock, std::vector<windowing::Screen> screens) {
    m_handle.m_core->make_server(std::move(clock), std::move(screens));
    return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    std::lock_guard lock(m_handle.m_core->plugins_mutex);
    m_handle.m_core->plugins.push_back(std::shared_ptr<Plugin>(std::move(plugin)));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_handle.m_core->invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_handle.m_core->setup_hook = std::move(hook);
    return *this;
}

Builder& Builder::asset_source(assets::AssetSource source) {
    m_handle.m_core->asset_source = std::move(source);
    m_handle.m_core->asset_source_given = true;
    return *this;
}

Builder& Builder::testing_without_command_gate() {
    m_handle.m_core->command_gate = false;
    return *this;
}

Result<App> Builder::build(AppContext context) {
    // Covers both ways of being used: a build that got as far as the plugins left the handle
    // empty, and one that failed earlier left `built` set.
    if (!m_handle.m_core || m_handle.m_core->built) {
        return fail("the builder was used already");
    }
    detail::ShellCore& core = *m_handle.m_core;
    core.built = true;
    core.context = std::move(context);
    BC_TRY(apply_context_assets(core));
    if (core.context.authority) {
        // Started before the plugins are set up, so they find it running.
        core.authority = std::make_shared<Authority>(std::move(core.context.authority));
        core.context.authority = nullptr;
        BC_TRY(core.authority->start());
    }

    std::vector<std::shared_ptr<Plugin>> plugins;
    {
        std::lock_guard lock(core.plugins_mutex);
        plugins = core.plugins;
    }
    // Checked over the whole list before the first set-up, so that a duplicate name fails the
    // build with no plugin set up. Lookup by name returns the first match, so a second plugin of
    // that name could not be reached.
    std::set<std::string, std::less<>> names;
    for (const auto& plugin : plugins) {
        if (!names.emplace(plugin->name()).second) {
            return fail("plugin `{}` is registered twice", plugin->name());
        }
    }
    // The App owns the core from here, so a failing set-up still tears the
    // plugins set up before it down.
    App app(m_handle);
    // The builder lets go of the core, so that it neither keeps the shell alive nor changes it
    // after the build.
    m_handle = AppHandle(nullptr);
    for (const auto& plugin : plugins) {
        if (auto done = plugin->setup(app.handle()); !done) {
            return std::unexpected(
                std::move(done).error().context(fmt::format("failed to set up plugin `{}`", plugin->name())));
        }
    }
    return app;
}

}  // namespace bc::platform::shell
