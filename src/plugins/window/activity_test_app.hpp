#pragma once

// For the window plugin's tests: a real shell application whose loop runs on a
// thread of its own, on a window server with a ManualClock and the journal on,
// with the real dispatcher, so commands go in-process the way the bridge sends
// them. Events of the given names are recorded as they leave; log records are
// captured. Destroying it ends the loop, waits for refreshes and checks that
// the server saw no call off the main thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "plugins/window/activity.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::window::test_app {

namespace shell = platform::shell;
namespace windowing = platform::windowing;

struct TestWindow {
    std::string label;
    bool visible = true;
};

struct Options {
    std::vector<TestWindow> windows{{"main"}, {"search"}};
    // In the set-up hook, on the main thread, after "main" (if any) was made
    // key; e.g. activity::init.
    std::function<void(shell::App&)> setup;
};

inline void expect_ok(const Result<void>& done) { EXPECT_TRUE(done) << done.error().to_string(); }

class RunningApp {
public:
    explicit RunningApp(Options options = {}) {
        m_logger = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logger, log::Level::Trace);
        m_clock = std::make_shared<runtime::ManualClock>();

        shell::Builder builder;
        builder.window_server(m_clock);
        dispatch::install(builder);
        auto ready = std::make_shared<std::promise<void>>();
        m_ready = ready->get_future();
        builder.setup([setup = std::move(options.setup), ready](shell::App& app) -> Result<void> {
            app.handle().window_server().set_journal_enabled(true, 100000);
            if (auto main = app.handle().window("main")) (void)main->set_focus();
            if (setup) setup(app);
            ready->set_value();
            return {};
        });
        shell::AppContext context;
        for (const auto& w : options.windows) {
            shell::WindowConfig config;
            config.label = w.label;
            config.visible = w.visible;
            config.focus = false;
            config.decorations = w.label == "main";
            context.windows.push_back(config);
        }
        auto built = builder.build(std::move(context));
        if (!built) {
            ADD_FAILURE() << built.error().to_string();
            return;
        }
        m_app.emplace(std::move(*built));
        m_handle.emplace(m_app->handle());
        // The registry the bootstrap plugin fills at start-up.
        if (auto events = bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)m_handle->event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        for (std::string name : {"window-activity-changed-event"}) {
            m_handle->listen(name, [this](const shell::EventDelivery& delivery) {
                std::lock_guard lock(m_mutex);
                m_events.push_back(delivery.payload);
            });
        }
        m_thread = std::thread([this] {
            auto ran = m_app->run();
            if (!ran) ADD_FAILURE() << ran.error().to_string();
        });
        if (m_ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the set-up hook did not run";
        }
    }

    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    ~RunningApp() {
        EXPECT_TRUE(activity::testing::wait_for_refreshes());
        if (m_handle) {
            EXPECT_EQ(m_handle->window_server().violations(), std::vector<std::string>{});
            m_handle->exit(0);
        }
        if (m_thread.joinable()) m_thread.join();
        EXPECT_TRUE(activity::testing::wait_for_refreshes());
        m_handle.reset();
        m_app.reset();
        activity::testing::reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    const shell::AppHandle& handle() const { return *m_handle; }
    windowing::WindowServer& server() const { return m_handle->window_server(); }
    runtime::ManualClock& clock() const { return *m_clock; }
    log::testing::CaptureLogger& logs() const { return *m_logger; }

    // Runs `step` on the main thread and waits for it.
    void on_main(std::function<void()> step) const {
        auto ran = m_handle->call_on_main(std::move(step));
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().text);
    }

    // The server window of a shell window.
    windowing::WindowId window_id(std::string_view label) const {
        auto window = m_handle->window(label);
        EXPECT_TRUE(window) << label;
        if (!window) return 0;
        auto native = window->native_handle();
        EXPECT_TRUE(native && native->window) << label;
        return native && native->window ? *native->window : 0;
    }

    std::future<shell::InvokeOutcome> start(std::string command, Json payload = Json::object(),
                                            std::string webview = "main") const {
        auto promise = std::make_shared<std::promise<shell::InvokeOutcome>>();
        auto future = promise->get_future();
        m_handle->invoke({std::move(webview), std::move(command), std::move(payload)},
                         [promise](shell::InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
        return future;
    }

    shell::InvokeOutcome call(std::string command, Json payload = Json::object(),
                              std::string webview = "main") const {
        auto future = start(std::move(command), std::move(payload), std::move(webview));
        // A guard against a lost answer, not a timing assumption.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    // The payloads sent so far, and those since the last call.
    std::vector<Json> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Json> take_events() {
        std::lock_guard lock(m_mutex);
        auto taken = std::move(m_events);
        m_events.clear();
        return taken;
    }

private:
    std::shared_ptr<log::testing::CaptureLogger> m_logger;
    std::shared_ptr<runtime::ManualClock> m_clock;
    std::future<void> m_ready;
    std::optional<shell::App> m_app;
    std::optional<shell::AppHandle> m_handle;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Json> m_events;
};

}  // namespace bc::plugins::window::test_app
