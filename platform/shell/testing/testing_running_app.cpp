/*
 * Runs a shell application on a loop thread while the test thread drives it. The constructor
 * builds the application, attaches the event recorders, starts the thread and waits for the loop's
 * first turn; the destructor undoes this in reverse. Window queries hop to the main thread through
 * on_main, while command answers come back through futures. Recorded payloads are the state shared
 * between threads, guarded by one mutex and announced through a condition variable.
 */
#include "platform/shell/testing_running_app.hpp"

namespace bc::platform::shell::testing {

void expect_ok(const Result<void>& done) { EXPECT_TRUE(done) << (done ? "" : done.error().to_string()); }

// m_manual is derived from m_clock, so m_clock must stay declared before it. With a clock of
// another kind m_manual is null, and clock() and advance() are not available.
RunningApp::RunningApp(RunningAppOptions options)
    : m_clock(options.clock ? std::move(options.clock) : std::make_shared<runtime::ManualClock>()),
      m_manual(std::dynamic_pointer_cast<runtime::ManualClock>(m_clock)), m_log_target(std::move(options.log_target)),
      m_before_exit(std::move(options.before_exit)), m_after_exit(std::move(options.after_exit)) {
    // Capturing starts before the builder exists, so records written while building are kept too.
    if (options.capture_log) {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Trace);
    }
    Builder builder;
    builder.window_server(m_clock, std::move(options.screens));
    if (options.configure) options.configure(builder);
    if (options.setup) {
        // Adapts the test's void hook to the builder's signature; returning an empty Result means
        // the hook cannot make set-up fail except by throwing.
        builder.setup([setup = std::move(options.setup)](App& app) -> Result<void> {
            setup(app);
            return {};
        });
    }
    AppContext context;
    context.windows = std::move(options.windows);
    context.authority = std::move(options.authority);
    auto built = builder.build(std::move(context));
    // After a failed build m_app stays empty and started() is false. Tests must check that before
    // calling app(), or anything that goes through it.
    if (!built) {
        ADD_FAILURE() << built.error().to_string();
        return;
    }
    m_app.emplace(std::move(*built));
    server().set_journal_enabled(options.journal, options.journal_capacity);
    if (options.built) options.built(app());
    for (const std::string& name : options.record_events) {
        // The listener captures this, which is one reason the object cannot be copied. Events may
        // be sent from other threads, so the payload is stored under the mutex before waiters are
        // woken.
        app().listen(name, [this](const EventDelivery& delivery) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(delivery.payload);
            m_events_changed.notify_all();
        });
    }

    // Posted before the loop: it runs on the loop's first turn, after the
    // set-up hook and Ready.
    auto started = std::make_shared<std::promise<bool>>();
    auto is_started = started->get_future();
    (void)app().run_on_main([started] { started->set_value(true); });
    m_thread = std::thread([this, started, handler = std::move(options.handler)]() mutable {
        auto ran = m_app->run(std::move(handler));
        if (!ran) ADD_FAILURE() << "the loop failed: " << ran.error().to_string();
    });
    // A guard against a lost loop, not a timing assumption. A loop that
    // failed drops the posted closure, which breaks the promise.
    if (is_started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not start";
        return;
    }
    try {
        m_started = is_started.get();
    } catch (const std::future_error&) {
        m_started = false;
    }
}

// The order matters: before_exit needs a running loop and is skipped if the test already called
// stop(). The violations are read once the loop has ended but before m_app is reset, because the
// server is reached through it. after_exit runs even when the build failed, and the capture logger
// is removed last so that teardown is still logged to it.
RunningApp::~RunningApp() {
    if (m_app) {
        if (m_before_exit && m_thread.joinable()) m_before_exit();
        stop();
        EXPECT_EQ(server().violations(), std::vector<std::string>{});
        m_app.reset();
    }
    if (m_after_exit) m_after_exit();
    if (m_log) log::testing::replace_logger(nullptr, log::Level::Off);
}

// Does nothing when the thread was never started or was already joined, so a test may call it
// before the destructor does. It must not be called on the loop thread, which cannot join itself.
void RunningApp::stop() {
    if (!m_thread.joinable()) return;
    app().exit(0);
    m_thread.join();
}

runtime::ManualClock& RunningApp::clock() const {
    EXPECT_NE(m_manual, nullptr) << "the application does not run on a ManualClock";
    return *m_manual;
}

log::testing::CaptureLogger& RunningApp::logs() const {
    EXPECT_NE(m_log, nullptr) << "the log is not captured";
    return *m_log;
}

void RunningApp::settle() const {
    on_main([] {});
}

void RunningApp::advance(std::chrono::milliseconds by) const {
    clock().advance(by);
    settle();
}

std::future<InvokeOutcome> RunningApp::start(std::string command, InvokeBody payload, std::string webview) const {
    // The callback shares ownership of the promise, so an answer may arrive long after this
    // returns. A callback destroyed without being called leaves a broken_promise error in the
    // future.
    auto promise = std::make_shared<std::promise<InvokeOutcome>>();
    auto future = promise->get_future();
    app().invoke({std::move(webview), std::move(command), std::move(payload)},
                 [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
}

InvokeOutcome RunningApp::invoke(std::string command, InvokeBody payload, std::string webview) const {
    auto answered = start(std::move(command), std::move(payload), std::move(webview));
    // A guard against a lost answer, not a timing assumption.
    if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        // A late answer still has its promise to go to, because the callback owns it; giving up
        // here leaves nothing dangling.
        return {};
    }
    return answered.get();
}

windowing::WindowId RunningApp::id_of(const std::string& label) const {
    // Capturing label by reference works because on_main waits for the closure. Both lookups
    // happen in one main-thread step, and 0 is returned after a recorded failure, so the test
    // carries on.
    return on_main([&]() -> windowing::WindowId {
        auto window = app().window(label);
        if (!window) {
            ADD_FAILURE() << "no window " << label;
            return 0;
        }
        auto handle = window->native_handle();
        if (!handle || !handle->window) {
            ADD_FAILURE() << "no native window for " << label;
            return 0;
        }
        return *handle->window;
    });
}

windowing::WindowInfo RunningApp::info(windowing::WindowId id) const {
    return on_main([&] {
        auto info = server().window(id);
        EXPECT_TRUE(info) << (info ? "" : info.error().to_string());
        return info ? *info : windowing::WindowInfo{};
    });
}

// Takes every record, then keeps those whose target begins with the prefix; the others are gone as
// well. An empty prefix keeps each well-formed line.
std::vector<std::string> RunningApp::take_log(std::string_view target) {
    std::vector<std::string> lines;
    // Each taken line is "LEVEL target message".
    for (const auto& line : logs().take()) {
        const auto level_end = line.find(' ');
        // If no space was found, level_end + 1 wraps to 0, so this search is still valid and the
        // check below drops the line.
        const auto target_end = line.find(' ', level_end + 1);
        if (level_end == std::string::npos || target_end == std::string::npos) continue;
        if (!std::string_view(line).substr(level_end + 1).starts_with(target)) continue;
        // For "INFO shell ready" the spaces are at 4 and 10, so "INFO" and " ready" join into
        // "INFO ready".
        lines.push_back(line.substr(0, level_end) + line.substr(target_end));
    }
    return lines;
}

std::vector<Json> RunningApp::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Positions start again from 0 afterwards, so a `from` counted before a take no longer fits
// event_after.
std::vector<Json> RunningApp::take_events() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_events, {});
}

bool RunningApp::wait_events(const std::function<bool(const std::vector<Json>&)>& done,
                             std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before waiting, so payloads already recorded count at once. It runs
    // with the mutex held: `done` must not call events() or take_events(), which would lock it
    // again.
    return m_events_changed.wait_for(lock, limit, [&] { return done(m_events); });
}

std::string RunningApp::event_after(std::size_t from, const std::string& expected,
                                    std::chrono::milliseconds limit) const {
    const auto found = [&](const std::vector<Json>& events) {
        // With from = 2 and three payloads, just index 2 is compared; a `from` past the end
        // matches nothing until more arrive.
        for (auto i = from; i < events.size(); ++i) {
            if (json::dump(events[i]) == expected) return true;
        }
        return false;
    };
    if (wait_events(found, limit)) return expected;
    std::string all;
    // wait_events has released the mutex by now, so this fresh copy may include payloads that came
    // after the time limit.
    const auto events = this->events();
    for (auto i = from; i < events.size(); ++i) all += json::dump(events[i]) + " ";
    return all;
}

void run_recording(std::optional<RunningApp>& run, std::string_view type, const std::string& event,
                   const std::string& log_target) {
    RunningAppOptions options;
    options.capture_log = true;
    options.log_target = log_target;
    options.record_events = {event};
    // Built in place because RunningApp cannot be moved. An application already held by `run` is
    // torn down completely first.
    run.emplace(std::move(options));
    EXPECT_TRUE(run->app().event_registry().insert(std::string(type), event));
}

void run_as_global(std::optional<RunningApp>& run, std::string_view type, const std::string& event,
                   const std::string& log_target) {
    run_recording(run, type, event, log_target);
    // The handle is global, so one left by an earlier run is cleared before this run's is set.
    clear_global_app_handle();
    EXPECT_TRUE(set_global_app_handle(run->app()));
}

}  // namespace bc::platform::shell::testing
