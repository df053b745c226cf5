#pragma once

// For tests only: a running application fit for the tab core, and a recorder
// of the events the tabs send.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/agent_bridge/bridge.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/permissions/permission_prompts.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/exit_phase/exit_phase.hpp"

namespace bc::plugins::browser::testing {

// The tab core's process-wide state as at start, and no application handle:
// the first step of a tab-core test.
inline void reset_tab_core() {
    // A fresh tab registry (its live-tab limit unread), the last one emptied.
    services::install(services::make_services());
    popups::lifecycle::testing::reset();
    active_context::testing::reset();
    platform::shell::testing::clear_global_app_handle();
}

// The tab registry of the services record the test installed last (each
// start of the tab core installs a fresh one).
inline store::TabRegistry& test_tabs() { return *services::installed()->tabs; }
// The streams of that record.
inline stream::TabStreams& test_streams() { return *services::installed()->streams; }
// The downloads of that record.
inline downloads::state::Registries& test_downloads() { return *services::installed()->downloads; }

// A "main" window that does not take focus; once built, the application's
// event names are registered, it is the application of the services record
// installed then (the show step reaches the shell through it) and its handle
// is the process's application handle (the rest of the tab code's way).
inline platform::shell::testing::RunningAppOptions tab_app_options() {
    platform::shell::testing::RunningAppOptions options;
    platform::shell::WindowConfig main;
    main.label = "main";
    main.focus = false;
    options.windows = {main};
    options.capture_log = true;
    options.built = [](const platform::shell::AppHandle& app) {
        if (auto events = bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)app.event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        services::installed()->application->set(app);
        ASSERT_TRUE(platform::shell::set_global_app_handle(app));
    };
    return options;
}

// The same with a "passwords" window, the one the password events go to.
inline platform::shell::testing::RunningAppOptions tab_app_options_with_passwords() {
    auto options = tab_app_options();
    platform::shell::WindowConfig passwords;
    passwords.label = "passwords";
    passwords.focus = false;
    options.windows.push_back(passwords);
    return options;
}

// messenger tab: the window "messenger-overlay" beside "main", and the agent
// bridge the messenger's answers go to.
inline void add_messenger_overlay(platform::shell::testing::RunningAppOptions& options) {
    platform::shell::WindowConfig overlay;
    overlay.label = "messenger-overlay";
    overlay.focus = false;
    options.windows.push_back(overlay);
    auto built = options.built;
    options.built = [built](const platform::shell::AppHandle& app) {
        if (built) built(app);
        app.manage(agent::bridge::AgentBridge{});
    };
}

// The engine's work posts more work: turns the main loop until quiet. Each
// turn passes a barrier through the application main-thread queue (in order
// behind what tab code queued there) and then the main loop.
inline void settle_tab_work(const platform::shell::testing::RunningApp& app, int turns = 12) {
    for (int i = 0; i < turns; ++i) {
        std::promise<void> passed;
        auto done = passed.get_future();
        ASSERT_TRUE(ui_thread::run_on_app_main([&passed] { passed.set_value(); }));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        app.settle();
    }
}

// The end of a test of the tab core, once its tabs are closed: the profiles
// dropped, the application and the engine ended, the process-wide state reset.
inline void end_tab_core(std::optional<platform::shell::testing::RunningApp>& app,
                         platform::cef::model::ModelEngine& engine) {
    services::installed()->request_contexts->drop_all_for_exit();
    settle_tab_work(*app);
    app.reset();
    engine.shutdown();
    (void)platform::cef::uninstall_engine();
    // A fresh registry on the real clock, the test's one emptied.
    services::install(services::make_services());
    popups::lifecycle::testing::reset();
    platform::shell::testing::clear_global_app_handle();
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Idle);
}

// A registry of its own with one tab "own" of profile "p1" (in context
// `context_id`) whose browser exists by the answer: given `app`'s
// application, or none while the process's handle still names `app`. What
// that tab sends reaches its registry's application only.
inline std::shared_ptr<store::TabRegistry> open_own_tab(const platform::shell::testing::RunningApp& app, bool given,
                                                        std::optional<std::string> context_id = std::nullopt) {
    auto own = std::make_shared<store::TabRegistry>();
    own->set_clock(app.app().clock());
    if (given) own->application()->set(app.app());
    store::CreateTabArgs args;
    args.id = "own";
    args.url = "https://own.test/";
    args.owner = {"p1", std::move(context_id)};
    args.rect = {10, 20, 300, 200};
    EXPECT_TRUE(store::create_tab(*own, std::move(args)));
    // The engine's timers hand the build over from a thread of their own.
    for (int i = 0; i < 2000 && !own->tab_browser("own"); ++i) {
        app.settle();
        std::this_thread::yield();
    }
    EXPECT_TRUE(own->tab_browser("own"));
    return own;
}
// Closes that tab and waits (bounded) until it left its registry.
inline void close_own_tab(const platform::shell::testing::RunningApp& app, store::TabRegistry& own) {
    (void)store::close_tab(own, "own");
    for (int i = 0; i < 2000 && own.tab_exists("own"); ++i) {
        app.settle();
        std::this_thread::yield();
    }
    EXPECT_FALSE(own.tab_exists("own"));
}

// Gives the installed services record an application that is gone by the
// answer: what its tabs and services send then goes nowhere, though the
// process's handle may still name another.
inline void give_installed_record_a_gone_application() {
    platform::shell::testing::RunningApp gone;
    services::installed()->application->set(gone.app());
}

class TabEventRecorder;

// Starts the application from `options` (its commands dispatched), the
// recorder listening to `event_names`, and the model engine on its main
// thread in strict mode, installed as the process's engine.
inline std::shared_ptr<platform::cef::model::ModelEngine> start_model_tab_core(
    std::optional<platform::shell::testing::RunningApp>& app, platform::shell::testing::RunningAppOptions options,
    TabEventRecorder& recorder, const std::vector<std::string>& event_names);

// Closes every tab left, checks that the registry, the engine's browsers and
// its thread journal are clean, then ends as end_tab_core.
inline void finish_model_tab_core(std::optional<platform::shell::testing::RunningApp>& app,
                                  platform::cef::model::ModelEngine& engine) {
    for (const auto& id : test_tabs().ids()) (void)store::close_tab(testing::test_tabs(), id);
    settle_tab_work(*app);
    EXPECT_EQ(test_tabs().ids(), std::vector<std::string>{});
    EXPECT_EQ(engine.counts().browsers, 0u);
    EXPECT_EQ(engine.counts().windows, 0u);
    EXPECT_EQ(engine.violations(), std::vector<std::string>{});
    end_tab_core(app, engine);
}

// The arguments of "create_browser_tab" for a tab of profile "p1" at
// (10, 20, 300, 200), with `extra` added or replacing.
inline Json tab_args(const std::string& id, const std::string& url, Json extra = Json::object()) {
    Json args = {{"id", id},
                 {"url", url},
                 {"profileId", "p1"},
                 {"rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}},
                 {"scrollPos", {{"x", 0}, {"y", 0}}}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    return args;
}

// Each event as "name payload", in the order sent. Any thread.
class TabEventRecorder {
public:
    void listen(const platform::shell::AppHandle& app, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            app.listen(name, [this, name](const platform::shell::EventDelivery& delivery) {
                std::lock_guard lock(m_mutex);
                m_events.push_back(name + " " + delivery.payload.dump());
            });
        }
    }
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    bool contains(const std::string& event) const {
        std::lock_guard lock(m_mutex);
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

inline std::shared_ptr<platform::cef::model::ModelEngine> start_model_tab_core(
    std::optional<platform::shell::testing::RunningApp>& app, platform::shell::testing::RunningAppOptions options,
    TabEventRecorder& recorder, const std::vector<std::string>& event_names) {
    options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
    // The test's tabs get services of their own, as the application's get its.
    services::install(services::make_services());
    app.emplace(std::move(options));
    recorder.listen(app->app(), event_names);
    test_tabs().set_clock(app->app().clock());
    auto engine = platform::cef::model::ModelEngine::on_shell(app->app());
    engine->set_strict(true);
    EXPECT_TRUE(platform::cef::install_engine(engine));
    return engine;
}

}  // namespace bc::plugins::browser::testing
