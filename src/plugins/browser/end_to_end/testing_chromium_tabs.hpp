#pragma once

// For the end-to-end tests: Debian's Chromium as the tab engine of a running
// test application, started and ended the same way by every fixture.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "runtime/clock.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::testing {

using EngineSettingsEdit = std::function<void(platform::cef::chromium::ChromiumEngineSettings&)>;

// Chromium on the application's shell, installed as the engine. Only
// loopback names resolve; nothing reaches outside. `edit` changes the
// settings before the engine is made.
inline std::shared_ptr<platform::cef::chromium::ChromiumEngine> start_chromium_engine(
    const platform::shell::AppHandle& app, const EngineSettingsEdit& edit = {}) {
    platform::cef::chromium::ChromiumEngineSettings settings;
    settings.root_cache_path = initialization::cef_root_cache_path();
    settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                "--disable-background-networking"};
    if (edit) edit(settings);
    auto engine = platform::cef::chromium::ChromiumEngine::on_shell(app, std::move(settings));
    EXPECT_TRUE(platform::cef::install_engine(engine));
    return engine;
}

// The tab core's state reset, the application on the real clock with its
// commands dispatched and `event_names` recorded, then Chromium on it.
inline std::shared_ptr<platform::cef::chromium::ChromiumEngine> start_chromium_tab_app(
    std::optional<platform::shell::testing::RunningApp>& app, TabEventRecorder& events,
    const std::vector<std::string>& event_names, const EngineSettingsEdit& edit = {}) {
    // A fresh tab registry (its live-tab limit unread), the last one emptied.
    services::install(services::make_services());
    popups::lifecycle::testing::reset();
    platform::shell::testing::clear_global_app_handle();
    auto options = tab_app_options();
    options.clock = runtime::real_clock();
    options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
    app.emplace(std::move(options));
    events.listen(app->app(), event_names);
    return start_chromium_engine(app->app(), edit);
}

// HOME, APP_DATA_DIR and the XDG folders below `root`, while the list lives.
inline std::vector<std::unique_ptr<paths::testing::ScopedVariable>> private_folders(const std::filesystem::path& root) {
    std::vector<std::unique_ptr<paths::testing::ScopedVariable>> variables;
    for (const auto& [name, sub] : std::vector<std::pair<const char*, const char*>>{{"HOME", "home"},
                                                                                    {"APP_DATA_DIR", "data"},
                                                                                    {"XDG_DATA_HOME", "xdg-data"},
                                                                                    {"XDG_CONFIG_HOME", "xdg-config"},
                                                                                    {"XDG_STATE_HOME", "xdg-state"},
                                                                                    {"XDG_CACHE_HOME", "xdg-cache"}}) {
        variables.push_back(std::make_unique<paths::testing::ScopedVariable>(name, (root / sub).string()));
    }
    return variables;
}

// Polls `done` every 5 ms until it holds or `timeout` passes.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Tab `id`'s page reports `expression` to the page server's hit recorder as
// hit `name`: its value, or nothing within `timeout`. Asked again every
// 200 ms, since a page that is still loading has no recorder yet.
inline std::optional<std::string> read_page(platform::cef::contract::PageServer& pages, const std::string& id,
                                            const std::string& name, const std::string& expression,
                                            std::chrono::milliseconds timeout) {
    // Each read reports under a name of its own: a slow page may answer an
    // earlier read after its wait ended (its retry already answered), and that
    // late answer must not be taken for the next read's.
    static std::atomic<std::uint64_t> reads{0};
    const std::string tagged = name + "#" + std::to_string(++reads);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pages.clear_hits();
        store::execute_script_in_tab(
            testing::test_tabs(), id,
            "if (typeof bcHit === 'function') bcHit(" + Json(tagged).dump() + ", " + expression + ");", "");
        if (const auto hit = pages.wait_for_hit(tagged, std::chrono::milliseconds(200))) return hit->value;
    }
    return std::nullopt;
}

// A scroll restore runs at the end of the load: the page is asked until it
// reports `y` as window.scrollY (at most `tries` times, 100 ms apart); the
// last answer.
inline std::optional<std::string> read_scroll_until(platform::cef::contract::PageServer& pages, const std::string& id,
                                                    const std::string& y, int tries,
                                                    std::chrono::milliseconds timeout) {
    std::optional<std::string> scrolled;
    for (int i = 0; i < tries && scrolled != y; ++i) {
        scrolled = read_page(pages, id, "scroll", "String(window.scrollY)", timeout);
        if (scrolled != y) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return scrolled;
}

// Closes what is left (`after_close` runs once the tabs are gone), ends the
// application and then the engine, and checks that no Chromium process
// outlived it. `close_tabs` false: the test shut the engine down itself.
inline void stop_chromium_app(std::optional<platform::shell::testing::RunningApp>& app,
                              const std::shared_ptr<platform::cef::chromium::ChromiumEngine>& engine, bool failed,
                              bool close_tabs, std::chrono::milliseconds wait,
                              const std::function<void()>& after_close = {}) {
    if (failed) {
        for (const auto& line : app->take_log("")) std::fprintf(stderr, "log: %s\n", line.substr(0, 2000).c_str());
    }
    if (close_tabs) {
        for (const auto& id : testing::test_tabs().ids()) (void)store::close_tab(testing::test_tabs(), id);
        EXPECT_TRUE(wait_until([] { return testing::test_tabs().ids().empty(); }, wait));
        if (after_close) after_close();
        services::installed()->request_contexts->drop_all_for_exit();
    }
    app->settle();
    app.reset();
    engine->shutdown();
    (void)platform::cef::uninstall_engine();
    // A killed Chromium that a loaded machine is slow to end is reaped late,
    // by a thread of its own.
    EXPECT_TRUE(
        wait_until([] { return platform::cef::chromium::live_chromium_processes() == 0; }, std::chrono::seconds(30)))
        << platform::cef::chromium::live_chromium_processes() << " Chromium processes outlived the engine";
    // A fresh registry, the test's one emptied.
    services::install(services::make_services());
    popups::lifecycle::testing::reset();
    platform::shell::testing::clear_global_app_handle();
}

}  // namespace bc::plugins::browser::testing
