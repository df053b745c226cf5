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
// For test programs (it uses GoogleTest); defined once in
// testing/testing_running_app.cpp, which every test program that links the
// shell links too.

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

void expect_ok(const Result<void>& done);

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
    explicit RunningApp(RunningAppOptions options = {});
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    ~RunningApp();

    // Built, and the loop took its first turn.
    bool started() const { return m_started; }
    // Ends the loop (code 0) and waits for its thread; the application stays.
    void stop();

    const AppHandle& app() const { return m_app->handle(); }
    windowing::WindowServer& server() const { return app().window_server(); }
    // The clock when it is a ManualClock (the default).
    runtime::ManualClock& clock() const;
    // Every record since the start or the last take (with capture_log).
    log::testing::CaptureLogger& logs() const;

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
    void settle() const;
    // Moves the ManualClock (due timers post to the main thread from inside)
    // and waits until what came due has run.
    void advance(std::chrono::milliseconds by) const;

    // Invokes a command as the web view `webview`; the answer comes in the future.
    std::future<InvokeOutcome> start(std::string command, InvokeBody payload = Json::object(),
                                     std::string webview = "main") const;
    // Invokes a command as the web view `webview` and waits for its answer.
    InvokeOutcome invoke(std::string command, InvokeBody payload = Json::object(), std::string webview = "main") const;

    // The server window of a shell window.
    windowing::WindowId id_of(const std::string& label) const;
    windowing::WindowInfo info(windowing::WindowId id) const;

    // "LEVEL message" of the records whose target starts with `target`, in
    // order; clears every record kept so far.
    std::vector<std::string> take_log() { return take_log(m_log_target); }
    std::vector<std::string> take_log(std::string_view target);

    // The payloads of the recorded events so far, and those since the last take.
    std::vector<Json> events() const;
    std::vector<Json> take_events();
    // Waits (at most `limit`) until `done` holds for the recorded payloads;
    // answers whether it did. For events sent from threads of their own.
    bool wait_events(const std::function<bool(const std::vector<Json>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits (at most `limit`) until a payload recorded after the first `from`
    // is written as `expected`; answers `expected`, or else every payload
    // after `from`, so that a failed comparison shows what came.
    std::string event_after(std::size_t from, const std::string& expected,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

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
void run_recording(std::optional<RunningApp>& run, std::string_view type, const std::string& event,
                   const std::string& log_target);

// As run_recording, and makes it the global handle, for the integrations
// that still emit through it.
void run_as_global(std::optional<RunningApp>& run, std::string_view type, const std::string& event,
                   const std::string& log_target);

}  // namespace bc::platform::shell::testing
