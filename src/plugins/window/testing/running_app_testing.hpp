#pragma once

// For window tests: a real shell application whose event loop runs on a
// thread of its own, on a window server driven by a ManualClock, with the
// dispatcher installed, the server's journal on and every log record kept
// (or on another clock, given in the options).
// Commands are invoked in-process through the dispatcher, as the bridge does.
// Tearing down ends the loop and checks that nothing called the window server
// off the main thread.
//
// Header-only, for the test programs of the window libraries.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "runtime/clock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::window::testing {

using platform::shell::AppHandle;
using platform::shell::InvokeOutcome;
using platform::shell::WindowConfig;
namespace windowing = platform::windowing;

// A window of the test's context, at a position and size in logical points:
// undecorated, so that its inner position is its frame's top left.
inline WindowConfig test_window(std::string label, platform::shell::Position position = {0, 0},
                                platform::shell::Size size = {400, 300}, bool visible = true) {
    WindowConfig config;
    config.label = std::move(label);
    config.position = position;
    config.size = size;
    config.visible = visible;
    config.focus = false;
    config.decorations = false;
    return config;
}

struct RunningAppOptions {
    std::vector<WindowConfig> windows;
    // Empty: one 1440x900 point screen at scale 2.
    std::vector<windowing::Screen> screens;
    platform::shell::RunEventHandler handler;
    // Null: a ManualClock that only the test moves.
    std::shared_ptr<runtime::Clock> clock;
};

class RunningApp {
public:
    explicit RunningApp(RunningAppOptions options)
        : m_manual(options.clock ? nullptr : std::make_shared<runtime::ManualClock>()),
          m_clock(options.clock ? options.clock : m_manual),
          m_log(std::make_shared<log::testing::CaptureLogger>()) {
        log::testing::replace_logger(m_log, log::Level::Trace);
        if (options.screens.empty()) options.screens.push_back(windowing::Screen{{0, 0, 1440, 900}, 2.0});
        platform::shell::Builder builder;
        builder.window_server(m_clock, options.screens);
        dispatch::install(builder);
        platform::shell::AppContext context;
        context.windows = std::move(options.windows);
        auto built = builder.build(std::move(context));
        if (!built) {
            ADD_FAILURE() << built.error().to_string();
            return;
        }
        m_app.emplace(std::move(*built));
        server().set_journal_enabled(true, 100000);
        std::promise<void> running;
        auto started = running.get_future();
        (void)app().run_on_main([&running] { running.set_value(); });
        m_thread = std::thread([this, handler = std::move(options.handler)]() mutable {
            auto ran = m_app->run(std::move(handler));
            if (!ran) ADD_FAILURE() << "the loop failed: " << ran.error().to_string();
        });
        // A guard against a lost loop, not a timing assumption.
        if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ADD_FAILURE() << "no loop";
    }
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    ~RunningApp() {
        if (!m_app) return;
        app().exit(0);
        if (m_thread.joinable()) m_thread.join();
        EXPECT_EQ(server().violations(), std::vector<std::string>{});
        m_app.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    const AppHandle& app() const { return m_app->handle(); }
    // The ManualClock (not for an application on another clock).
    runtime::ManualClock& clock() { return *m_manual; }
    windowing::WindowServer& server() const { return app().window_server(); }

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
            return std::move(*result);
        }
    }
    // A main-thread barrier.
    void settle() const {
        on_main([] {});
    }
    // Moves the clock (due timers post to the main thread from inside) and
    // waits until what came due has run.
    void advance(std::chrono::milliseconds by) {
        m_manual->advance(by);
        settle();
    }

    // Invokes a command as the web view `webview` and waits for its answer.
    InvokeOutcome invoke(std::string command, platform::shell::InvokeBody payload, std::string webview = "main") const {
        auto promise = std::make_shared<std::promise<InvokeOutcome>>();
        auto answered = promise->get_future();
        app().invoke({std::move(webview), std::move(command), std::move(payload)},
                     [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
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
    std::vector<std::string> take_log(std::string_view target = "brindlecourt_lib::plugins::window") {
        std::vector<std::string> lines;
        // Each taken line is "LEVEL target message".
        for (const auto& line : m_log->take()) {
            const auto level_end = line.find(' ');
            const auto target_end = line.find(' ', level_end + 1);
            if (level_end == std::string::npos || target_end == std::string::npos) continue;
            if (!std::string_view(line).substr(level_end + 1).starts_with(target)) continue;
            lines.push_back(line.substr(0, level_end) + line.substr(target_end));
        }
        return lines;
    }

private:
    std::shared_ptr<runtime::ManualClock> m_manual;
    std::shared_ptr<runtime::Clock> m_clock;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::optional<platform::shell::App> m_app;
    std::thread m_thread;
};

}  // namespace bc::plugins::window::testing
