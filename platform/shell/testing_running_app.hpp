#pragma once

// For tests: a real shell application whose event loop runs on a thread of
// its own, so the test thread can call window operations (which then go
// through the main thread and wait), invoke commands the way the bridge does
// and inject input like the user would.
//
//   shell::testing::RunningApp run({.windows = {...}, .configure = [](Builder& b) { ... }});
//   run.invoke("command", Json{...});
//   run.on_main([&] { ... });  // waits
//
// The window server runs on a ManualClock that only the test moves (or on
// the clock given), with its journal on unless switched off. Tearing down
// ends the loop and expects that nothing called the window server off the
// main thread.
//
// Header-only; for test programs (it uses GoogleTest).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/shell/app.hpp"
#include "runtime/clock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::shell::testing {

inline void expect_ok(const Result<void>& done) { EXPECT_TRUE(done) << (done ? "" : done.error().to_string()); }

struct RunningAppOptions {
    std::vector<WindowConfig> windows;
    // Empty: the builder's default screen.
    std::vector<windowing::Screen> screens;
    // Null: a ManualClock that only the test moves.
    std::shared_ptr<runtime::Clock> clock;
    // The server's journal from before the first window is made.
    bool journal = true;
    std::size_t journal_capacity = 100000;
    // Keeps every log record (at Trace) for logs() and take_log(); the test's
    // own logger stays when off.
    bool capture_log = false;
    // What take_log() keeps when called without a target.
    std::string log_target;
    // Before build: plugins, the dispatcher, ...
    std::function<void(Builder&)> configure;
    // The context's permission producer; none refuses every plugin call.
    AuthorityProducer authority;
    // After build, before the loop starts, on the test thread.
    std::function<void(const AppHandle&)> built;
    // In the set-up hook, on the main thread.
    std::function<void(App&)> setup;
    RunEventHandler handler;
    // Events whose payloads are recorded as they leave (see events()).
    std::vector<std::string> record_events;
    // On teardown: while the loop still runs, and once the application is gone.
    std::function<void()> before_exit;
    std::function<void()> after_exit;
};

class RunningApp {
public:
    explicit RunningApp(RunningAppOptions options = {})
        : m_clock(options.clock ? std::move(options.clock) : std::make_shared<runtime::ManualClock>()),
          m_manual(std::dynamic_pointer_cast<runtime::ManualClock>(m_clock)),
          m_log_target(std::move(options.log_target)), m_before_exit(std::move(options.before_exit)),
          m_after_exit(std::move(options.after_exit)) {
        if (options.capture_log) {
            m_log = std::make_shared<log::testing::CaptureLogger>();
            log::testing::replace_logger(m_log, log::Level::Trace);
        }
        Builder builder;
        builder.window_server(m_clock, std::move(options.screens));
        if (options.configure) options.configure(builder);
        if (options.setup) {
            builder.setup([setup = std::move(options.setup)](App& app) -> Result<void> {
                setup(app);
                return {};
            });
        }
        AppContext context;
        context.windows = std::move(options.windows);
        context.authority = std::move(options.authority);
        auto built = builder.build(std::move(context));
        if (!built) {
            ADD_FAILURE() << built.error().to_string();
            return;
        }
        m_app.emplace(std::move(*built));
        server().set_journal_enabled(options.journal, options.journal_capacity);
        if (options.built) options.built(app());
        for (const std::string& name : options.record_events) {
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
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    ~RunningApp() {
        if (m_app) {
            if (m_before_exit && m_thread.joinable()) m_before_exit();
            stop();
            EXPECT_EQ(server().violations(), std::vector<std::string>{});
            m_app.reset();
        }
        if (m_after_exit) m_after_exit();
        if (m_log) log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // Built, and the loop took its first turn.
    bool started() const { return m_started; }
    // Ends the loop (code 0) and waits for its thread; the application stays.
    void stop() {
        if (!m_thread.joinable()) return;
        app().exit(0);
        m_thread.join();
    }

    const AppHandle& app() const { return m_app->handle(); }
    windowing::WindowServer& server() const { return app().window_server(); }
    // The clock when it is a ManualClock (the default).
    runtime::ManualClock& clock() const {
        EXPECT_NE(m_manual, nullptr) << "the application does not run on a ManualClock";
        return *m_manual;
    }
    // Every record since the start or the last take (with capture_log).
    log::testing::CaptureLogger& logs() const {
        EXPECT_NE(m_log, nullptr) << "the log is not captured";
        return *m_log;
    }

    // Runs `fn` on the main thread and waits for its result; everything
    // posted to the main thread before has run by then.
    template <class F>
    auto on_main(F&& fn) const -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            auto called = app().call_on_main([&fn] { fn(); });
            EXPECT_TRUE(called) << (called ? "" : called.error().text);
        } else {
            std::optional<R> result;
            auto called = app().call_on_main([&fn, &result] { result.emplace(fn()); });
            EXPECT_TRUE(called) << (called ? "" : called.error().text);
            if (!result) return R{};
            return std::move(*result);
        }
    }
    // A main-thread barrier.
    void settle() const {
        on_main([] {});
    }
    // Moves the ManualClock (due timers post to the main thread from inside)
    // and waits until what came due has run.
    void advance(std::chrono::milliseconds by) const {
        clock().advance(by);
        settle();
    }

    // Invokes a command as the web view `webview`; the answer comes in the future.
    std::future<InvokeOutcome> start(std::string command, InvokeBody payload = Json::object(),
                                     std::string webview = "main") const {
        auto promise = std::make_shared<std::promise<InvokeOutcome>>();
        auto future = promise->get_future();
        app().invoke({std::move(webview), std::move(command), std::move(payload)},
                     [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
        return future;
    }
    // Invokes a command as the web view `webview` and waits for its answer.
    InvokeOutcome invoke(std::string command, InvokeBody payload = Json::object(), std::string webview = "main") const {
        auto answered = start(std::move(command), std::move(payload), std::move(webview));
        // A guard against a lost answer, not a timing assumption.
        if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return answered.get();
    }

    // The server window of a shell window.
    windowing::WindowId id_of(const std::string& label) const {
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
    windowing::WindowInfo info(windowing::WindowId id) const {
        return on_main([&] {
            auto info = server().window(id);
            EXPECT_TRUE(info) << (info ? "" : info.error().to_string());
            return info ? *info : windowing::WindowInfo{};
        });
    }

    // "LEVEL message" of the records whose target starts with `target`, in
    // order; clears every record kept so far.
    std::vector<std::string> take_log() { return take_log(m_log_target); }
    std::vector<std::string> take_log(std::string_view target) {
        std::vector<std::string> lines;
        // Each taken line is "LEVEL target message".
        for (const auto& line : logs().take()) {
            const auto level_end = line.find(' ');
            const auto target_end = line.find(' ', level_end + 1);
            if (level_end == std::string::npos || target_end == std::string::npos) continue;
            if (!std::string_view(line).substr(level_end + 1).starts_with(target)) continue;
            lines.push_back(line.substr(0, level_end) + line.substr(target_end));
        }
        return lines;
    }

    // The payloads of the recorded events so far, and those since the last take.
    std::vector<Json> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Json> take_events() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    // Waits (at most `limit`) until `done` holds for the recorded payloads;
    // answers whether it did. For events sent from threads of their own.
    bool wait_events(const std::function<bool(const std::vector<Json>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(m_mutex);
        return m_events_changed.wait_for(lock, limit, [&] { return done(m_events); });
    }
    // Waits (at most `limit`) until a payload recorded after the first `from`
    // is written as `expected`; answers `expected`, or else every payload
    // after `from`, so that a failed comparison shows what came.
    std::string event_after(std::size_t from, const std::string& expected,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto found = [&](const std::vector<Json>& events) {
            for (auto i = from; i < events.size(); ++i) {
                if (json::dump(events[i]) == expected) return true;
            }
            return false;
        };
        if (wait_events(found, limit)) return expected;
        std::string all;
        const auto events = this->events();
        for (auto i = from; i < events.size(); ++i) all += json::dump(events[i]) + " ";
        return all;
    }

private:
    std::shared_ptr<runtime::Clock> m_clock;
    std::shared_ptr<runtime::ManualClock> m_manual;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::string m_log_target;
    std::function<void()> m_before_exit;
    std::function<void()> m_after_exit;
    std::optional<App> m_app;
    std::thread m_thread;
    bool m_started = false;
    mutable std::mutex m_mutex;
    std::vector<Json> m_events;
    mutable std::condition_variable m_events_changed;
};

// For the system integrations, which emit from threads of their own: starts
// `run` recording `event` (the registered name of `type`) and capturing the
// log under `log_target`.
inline void run_recording(std::optional<RunningApp>& run, std::string_view type, const std::string& event,
                          const std::string& log_target) {
    RunningAppOptions options;
    options.capture_log = true;
    options.log_target = log_target;
    options.record_events = {event};
    run.emplace(std::move(options));
    EXPECT_TRUE(run->app().event_registry().insert(std::string(type), event));
}

// As run_recording, and makes it the global handle, for the integrations
// that still emit through it.
inline void run_as_global(std::optional<RunningApp>& run, std::string_view type, const std::string& event,
                          const std::string& log_target) {
    run_recording(run, type, event, log_target);
    clear_global_app_handle();
    EXPECT_TRUE(set_global_app_handle(run->app()));
}

}  // namespace bc::platform::shell::testing
