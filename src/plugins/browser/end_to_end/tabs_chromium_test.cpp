// The tab core on Debian's Chromium: a running application on the real clock
// with the Chromium engine on its main thread, commands through the real
// dispatcher, pages from the local page server. HOME, APP_DATA_DIR and XDG_*
// point into a folder of the test's own.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bindings/events.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/process.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/testing_jpeg.hpp"
#include "platform/image/image.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/favicons/favicon.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/exit_drain.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/page_services/page_content.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/popups/surface.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/browser/tabs/testing_tab_bridge.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/clock.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace chromium = platform::cef::chromium;
using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;
using platform::shell::testing::RunningAppOptions;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;

constexpr auto kWait = std::chrono::seconds(20);

const std::vector<std::string> e2e_event_names = {"tab-in-memory-event",   "close-tab-event", "suspend-tab-event",
                                                  "frame-presented-event", "nav-state-event", "address-change-event"};

class TabsOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        ASSERT_FALSE(m_folder.path().empty());
        m_variables.push_back(std::make_unique<ScopedVariable>("HOME", (m_folder.path() / "home").string()));
        m_variables.push_back(std::make_unique<ScopedVariable>("APP_DATA_DIR", (m_folder.path() / "data").string()));
        m_variables.push_back(
            std::make_unique<ScopedVariable>("XDG_DATA_HOME", (m_folder.path() / "xdg-data").string()));
        m_variables.push_back(
            std::make_unique<ScopedVariable>("XDG_CONFIG_HOME", (m_folder.path() / "xdg-config").string()));
        m_variables.push_back(
            std::make_unique<ScopedVariable>("XDG_STATE_HOME", (m_folder.path() / "xdg-state").string()));
        m_variables.push_back(
            std::make_unique<ScopedVariable>("XDG_CACHE_HOME", (m_folder.path() / "xdg-cache").string()));
        // Chromium keeps its idle connections to the server open for ten
        // seconds; the server ends them after one, so that the descriptors a
        // test counts settle soon after its last page.
        cef::contract::PageServerLimits limits;
        limits.idle_timeout = std::chrono::seconds(1);
        auto server = cef::contract::PageServer::start(limits);
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);

        m_engine = testing::start_chromium_tab_app(m_app, m_events, e2e_event_names);
    }

    void TearDown() override {
        if (!m_engine) return;
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), !m_engine_shut_down, kWait,
                                   [] { EXPECT_EQ(shutdown::live_browser_count(), 0u); });
        m_pages->stop();
    }

    InvokeOutcome invoke(const std::string& command, Json args) { return m_app->invoke(command, std::move(args)); }

    template <class F>
    bool wait_until(F done, std::chrono::milliseconds timeout = kWait) {
        return testing::wait_until(std::move(done), timeout);
    }
    bool wait_for_event(const std::string& event) {
        return wait_until([&] { return m_events.contains(event); });
    }
    void clear_events() { (void)m_events.take(); }
    static std::string event(std::string_view name, std::string_view id) {
        return std::string(name) + R"( {"status":"ok","data":{"id":")" + std::string(id) + R"("}})";
    }
    Json tab_args(const std::string& id, const std::string& url, const std::string& profile, Json scripts) {
        return {{"id", id},
                {"url", url},
                {"profileId", profile},
                {"rect", {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}}},
                {"scrollPos", {{"x", 0}, {"y", 0}}},
                {"scripts", std::move(scripts)}};
    }
    // The page reports `expression` to the hit recorder as hit `name`. Asked
    // again every 200 ms, since a page that is still loading has no recorder yet.
    std::optional<std::string> read_page(const std::string& id, const std::string& name,
                                         const std::string& expression) {
        return testing::read_page(*m_pages, id, name, expression, kWait);
    }
    pid_t profile_process(const std::string& profile) {
        const auto folder = paths::profile_path(profile);
        return folder ? m_engine->process_pid(*folder) : 0;
    }
    // The renderers of a profile's process: children in its group with --type=renderer.
    std::vector<pid_t> renderers(const std::string& profile) {
        std::vector<pid_t> found;
        const pid_t group = profile_process(profile);
        for (const auto& p : chromium::testing::all_processes()) {
            if (group <= 0 || p.pgrp != group || p.state == 'Z' || p.state == 'X') continue;
            const auto cmd = chromium::testing::read_text("/proc/" + std::to_string(p.pid) + "/cmdline");
            if (cmd.find("--type=renderer") != std::string::npos) found.push_back(p.pid);
        }
        return found;
    }
    tab::ScrollPoint stored_scroll(const std::string& id) {
        tab::ScrollPoint point;
        (void)testing::test_tabs().with_tab(id, [&](tab::Tab& record) { point = record.scroll; });
        return point;
    }

    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::unique_ptr<cef::contract::PageServer> m_pages;
    std::optional<RunningApp> m_app;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
    bool m_engine_shut_down = false;  // by the test, as the exit does
    testing::TabEventRecorder m_events;
};

// Created primed, shown, scrolled by hand, hidden, suspended by the limit and
// brought back intact, closed.
TEST_F(TabsOnChromiumTest, ATabIsPrimedShownScrolledSuspendedAndRestored) {
    const ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "1");
    testing::test_tabs().forget_live_tab_limit();
    const std::string url = m_pages->url("/tall", {{"title", "tall"}});
    ASSERT_EQ(invoke("create_browser_tab", tab_args("t\"1", url, "p1", {"scrollProbe"})).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "t\\\"1")));
    // The prologue ran before the page's own scripts: the page sees its id.
    EXPECT_EQ(read_page("t\"1", "tab-id", "globalThis.__brindlecourtTabId"), std::optional<std::string>("t\"1"));
    EXPECT_EQ(invoke("get_browser_link", {{"id", "t\"1"}}).value, Json(url));

    ASSERT_EQ(invoke("open_browser_tab", {{"id", "t\"1"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "t\\\"1")));

    // The scroll probe reports the position the page scrolled to.
    store::execute_script_in_tab(testing::test_tabs(), "t\"1", "window.scrollTo(0, 640);", "");
    ASSERT_TRUE(wait_until([&] { return stored_scroll("t\"1").y == 640; }));
    EXPECT_EQ(invoke("hide_browser_tabs", {{"ids", {"t\"1"}}}).value,
              Json::parse(R"([{"id":"t\"1","status":"closed","scrollPoint":{"x":0,"y":640}}])"));

    // A second tab over the limit of one suspends the hidden first one.
    clear_events();
    ASSERT_EQ(invoke("create_browser_tab", tab_args("b", m_pages->url("/page"), "p1", Json::array())).value,
              Json(true));
    ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "t\\\"1")));
    ASSERT_TRUE(wait_until([&] { return !testing::test_tabs().tab_browser("t\"1"); }));
    EXPECT_TRUE(testing::test_tabs().tab_exists("t\"1"));

    // Opening it builds a new browser at its URL, primed again, at its scroll point.
    clear_events();
    ASSERT_EQ(invoke("open_browser_tab", {{"id", "t\"1"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "t\\\"1")));
    EXPECT_EQ(read_page("t\"1", "tab-id", "globalThis.__brindlecourtTabId"), std::optional<std::string>("t\"1"));
    // The restore runs at the end of the load; the page is asked until then.
    EXPECT_EQ(testing::read_scroll_until(*m_pages, "t\"1", "640", 20, kWait), std::optional<std::string>("640"));

    const auto closed = invoke("close_browser_tab", {{"id", "t\"1"}});
    EXPECT_EQ(closed.value, Json::parse(R"({"x":0,"y":640})"));
    EXPECT_TRUE(wait_until([] { return !testing::test_tabs().tab_exists("t\"1"); }));
}

// The profile's process dies in the middle of a navigation: its tabs wait
// suspended, another profile's tab is untouched, and opening brings the tab
// back in a new process at its URL.
TEST_F(TabsOnChromiumTest, AKilledProfileProcessSuspendsItsTabsUntilOpened) {
    const std::string url = m_pages->url("/page", {{"title", "first"}});
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", url, "p1", Json::array())).value, Json(true));
    ASSERT_EQ(invoke("create_browser_tab", tab_args("other", m_pages->url("/page"), "p2", Json::array())).value,
              Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "a")));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "other")));
    const pid_t first = profile_process("p1");
    ASSERT_GT(first, 0);
    const pid_t untouched = profile_process("p2");
    clear_events();
    // A navigation whose answer has not come yet (nothing committed), then the kill.
    EXPECT_EQ(invoke("edit_browser_link",
                     {{"id", "a"}, {"newUrl", m_pages->url("/page", {{"title", "late"}, {"delay_ms", "3000"}})}})
                  .value,
              Json(nullptr));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "a")));
    EXPECT_TRUE(testing::test_tabs().tab_exists("a"));
    EXPECT_TRUE(testing::test_tabs().tab_browser("other"));
    EXPECT_EQ(profile_process("p2"), untouched);
    const auto in_memory = invoke("get_tabs_in_memory", Json::object()).value;
    EXPECT_EQ(in_memory, Json::array({"other"}));

    clear_events();
    ASSERT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "a")));
    const pid_t second = profile_process("p1");
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(read_page("a", "title", "document.title"), std::optional<std::string>("first"));
}

// Only the renderer dies: the browser stays, and the page comes back in a new
// renderer by "reload_page", even one sent before Chromium noticed the death,
// and by a navigation once the tab shows not loading.
TEST_F(TabsOnChromiumTest, AKilledRendererKeepsTheBrowserAndReloadBringsThePageBack) {
    const std::string url = m_pages->url("/page", {{"title", "before"}});
    ASSERT_EQ(invoke("create_browser_tab", tab_args("r", url, "p1", {"scrollProbe"})).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "r")));
    ASSERT_EQ(invoke("open_browser_tab", {{"id", "r"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "r")));
    ASSERT_EQ(read_page("r", "title", "document.title"), std::optional<std::string>("before"));
    const auto browser = testing::test_tabs().tab_browser("r");
    ASSERT_TRUE(browser);
    auto kill_renderers = [&] {
        const auto killed = renderers("p1");
        ASSERT_FALSE(killed.empty());
        for (const pid_t pid : killed) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    };

    // The reload races the death: it reaches a renderer that is gone.
    ASSERT_NO_FATAL_FAILURE(kill_renderers());
    ASSERT_EQ(invoke("reload_page", {{"id", "r"}}).value, Json(nullptr));
    EXPECT_EQ(read_page("r", "title", "document.title"), std::optional<std::string>("before"));
    EXPECT_EQ(read_page("r", "tab-id", "globalThis.__brindlecourtTabId"), std::optional<std::string>("r"));
    EXPECT_EQ(testing::test_tabs().tab_browser("r"), browser);

    // Once the death is known, the tab shows not loading, and a navigation
    // brings a page back. The reload's own end is waited for first: its
    // "not loading" may come after the page answered, and must not be taken
    // for the death's.
    const auto shows_not_loading = [&] {
        const auto lines = m_events.seen();
        const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
            return line.starts_with("nav-state-event") && line.find(R"("id":"r")") != std::string::npos;
        });
        return last != lines.rend() && last->find(R"("is_loading":false)") != std::string::npos;
    };
    ASSERT_TRUE(wait_until(shows_not_loading)) << ::testing::PrintToString(m_events.seen());
    clear_events();
    ASSERT_NO_FATAL_FAILURE(kill_renderers());
    EXPECT_TRUE(wait_until(shows_not_loading)) << ::testing::PrintToString(m_events.seen());
    EXPECT_FALSE(m_events.contains(event("suspend-tab-event", "r")));
    ASSERT_EQ(invoke("edit_browser_link", {{"id", "r"}, {"newUrl", m_pages->url("/page", {{"title", "after"}})}}).value,
              Json(nullptr));
    EXPECT_EQ(read_page("r", "title", "document.title"), std::optional<std::string>("after"));
    EXPECT_EQ(testing::test_tabs().tab_browser("r"), browser);
}
// A stopped Chromium (SIGSTOP): the commands still answer at once, since no
// UI step waits for Chromium; the drain gives up at its 3.5 s deadline with
// its texts; the engine's shutdown kills the stopped process.
TEST_F(TabsOnChromiumTest, AStoppedChromiumLeavesCommandsAnsweringAndTheDrainGivesUpAtItsDeadline) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("s", m_pages->url("/page"), "p1", Json::array())).value,
              Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "s")));
    const pid_t pid = profile_process("p1");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(-pid, SIGSTOP), 0);

    const std::vector<std::pair<std::string, Json>> calls = {
        {"get_tabs_in_memory", Json::object()},
        {"get_browser_link", {{"id", "s"}}},
        {"open_browser_tab", {{"id", "s"}}},
        {"set_browser_rect", {{"id", "s"}, {"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}},
        {"set_mute_browser", {{"id", "s"}, {"mute", true}}},
        {"is_mute", {{"id", "s"}}},
        {"reload_page", {{"id", "s"}}},
        {"edit_browser_link", {{"id", "s"}, {"newUrl", m_pages->url("/page", {{"title", "x"}})}}},
        {"hide_browser_tabs", {{"ids", {"s"}}}},
        {"format_browser_urls", {{"urls", {"https://a.test/x"}}}},
    };
    for (const auto& [command, args] : calls) {
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = invoke(command, args);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(10)) << command;
        EXPECT_NE(outcome.kind, InvokeOutcome::Kind::Rejected) << command << " " << outcome.value;
    }

    (void)m_app->take_log("");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(drain_for_app_exit(runtime::real_clock()->now() + std::chrono::milliseconds(3500)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(3400));
    EXPECT_LT(took, std::chrono::seconds(10));
    const auto lines = m_app->take_log("brindlecourt_lib::plugins::browser::shutdown");
    for (const std::string expected :
         {"ERROR drain_for_app_exit: 1 browser(s) still alive at the exit deadline",
          "ERROR drain_for_app_exit: 1 browser(s) alive \u2014 keeping request contexts"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << ::testing::PrintToString(lines);
    }

    // The exit goes on: the engine's shutdown kills the stopped process.
    m_app->settle();
    m_engine->shutdown();
    m_engine_shut_down = true;
    EXPECT_EQ(chromium::live_chromium_processes(), 0);
    EXPECT_FALSE(::kill(pid, 0) == 0 &&
                 chromium::testing::read_text("/proc/" + std::to_string(pid) + "/stat").find(") T ") !=
                     std::string::npos)
        << "the stopped process is still there";
}

// Over a limit of 2, four hidden tabs leave two suspended: their renderers
// are gone (at most the live ones plus Chromium's spare remain), and a resumed
// tab finds its profile's cookie and localStorage value.
TEST_F(TabsOnChromiumTest, SuspendedTabsFreeTheirRenderersAndResumeWithTheProfilesStorage) {
    const ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "2");
    testing::test_tabs().forget_live_tab_limit();
    const std::vector<std::string> ids = {"m0", "m1", "m2", "m3"};
    ASSERT_EQ(invoke("create_browser_tab",
                     tab_args("m0", m_pages->url("/page", {{"title", "m0"}}), "p1", Json::array()))
                  .value,
              Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "m0")));
    store::execute_script_in_tab(
        testing::test_tabs(), "m0",
        "document.cookie = 'kept=c1; max-age=3600; path=/'; localStorage.setItem('kept', 's1');", "");
    ASSERT_EQ(read_page("m0", "stored", "document.cookie + '|' + localStorage.getItem('kept')"),
              std::optional<std::string>("kept=c1|s1"));
    for (std::size_t i = 1; i < ids.size(); ++i) {
        ASSERT_EQ(invoke("create_browser_tab",
                         tab_args(ids[i], m_pages->url("/page", {{"title", ids[i]}}), "p1", Json::array()))
                      .value,
                  Json(true));
        ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", ids[i])));
    }
    ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "m0")));
    ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "m1")));
    ASSERT_TRUE(
        wait_until([&] { return !testing::test_tabs().tab_browser("m0") && !testing::test_tabs().tab_browser("m1"); }));
    // Chromium ends a renderer a moment after its last page went.
    EXPECT_TRUE(wait_until([&] { return renderers("p1").size() <= 3; }))
        << renderers("p1").size() << " renderers for 2 live tabs";

    clear_events();
    ASSERT_EQ(invoke("open_browser_tab", {{"id", "m0"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "m0")));
    EXPECT_EQ(read_page("m0", "stored", "document.cookie + '|' + localStorage.getItem('kept')"),
              std::optional<std::string>("kept=c1|s1"));
}

// The engine's shutdown waits 500 ms for the main thread to hand over the
// profiles' processes. A main thread that answers later still runs that
// step, which then closes the Chromium itself: it used to write into the
// frame of the shutdown call that had returned.
TEST_F(TabsOnChromiumTest, AShutdownThatOutwaitsABusyMainThreadStillEndsItsChromium) {
    ASSERT_EQ(invoke("create_browser_tab", tab_args("t1", m_pages->url("/page"), "p1", Json::array())).value,
              Json(true));
    ASSERT_TRUE(wait_until([&] { return bool(testing::test_tabs().tab_browser("t1")); }));
    (void)invoke("close_browser_tabs", {{"ids", Json::array({"t1"})}});
    ASSERT_TRUE(wait_until([&] { return testing::test_tabs().ids().empty(); }));
    m_app->settle();
    ASSERT_EQ(chromium::live_chromium_processes(), 1);
    ASSERT_TRUE(ui_thread::run_on_app_main([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }));
    m_engine->shutdown();
    m_engine_shut_down = true;
    EXPECT_TRUE(wait_until([] { return chromium::live_chromium_processes() == 0; }));
}

// 50 open/close cycles leave no descriptor, engine object, record or
// pop-up entry behind.
TEST_F(TabsOnChromiumTest, FiftyOpenCloseCyclesLeaveNothingBehind) {
    const auto descriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    const std::string url = m_pages->url("/page");
    // Ten tabs at a time.
    const auto round = [&](int r, int tabs) {
        Json ids = Json::array();
        for (int i = 0; i < tabs; ++i) {
            const std::string id = "cycle" + std::to_string(r) + "-" + std::to_string(i);
            ASSERT_EQ(invoke("create_browser_tab", tab_args(id, url, "p1", Json::array())).value, Json(true));
            ids.push_back(id);
        }
        // Closed once its browser is there, loaded or not: the road's objects
        // all exist by then, and the renderers' starts are not waited for.
        for (const auto& id : ids)
            ASSERT_TRUE(wait_until([&] { return bool(testing::test_tabs().tab_browser(id.get<std::string>())); }));
        (void)invoke("close_browser_tabs", {{"ids", ids}});
        ASSERT_TRUE(wait_until([&] { return testing::test_tabs().ids().empty(); }));
    };
    // The first round starts the profile's process, whose pipe stays.
    ASSERT_NO_FATAL_FAILURE(round(-1, 1));
    m_app->settle();
    const auto before = descriptors();
    for (int r = 0; r < 5; ++r) ASSERT_NO_FATAL_FAILURE(round(r, 10));
    m_app->settle();
    EXPECT_TRUE(wait_until([&] { return descriptors() <= before; }))
        << descriptors() << " open, " << before << " before";
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    EXPECT_EQ(shutdown::live_browser_count(), 0u);
    EXPECT_EQ(popups::lifecycle::size(), 0u);
    EXPECT_TRUE(wait_until([&] { return m_engine->counts().browsers == 0; }));
    EXPECT_EQ(m_engine->counts().leaked_tasks, 0u);
}

// The pixel at (x, y) of a JPEG image, as RGB; nothing when it cannot be read.
std::optional<std::array<int, 3>> jpeg_pixel(std::string_view jpeg, int x, int y) {
    const auto image = cef::model::testing::decode_jpeg(jpeg);
    if (!image || x >= image->width || y >= image->height) return std::nullopt;
    return image->at(x, y);
}

// A tab streamed over the real bridge: red frames, a click that turns the
// page green, typed text in its input, a viewport that follows the card.
class StreamOnChromiumTest : public TabsOnChromiumTest {
protected:
    void SetUp() override {
        TabsOnChromiumTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_bridge.start(*m_app);
    }
    void TearDown() override {
        m_bridge.stop();
        TabsOnChromiumTest::TearDown();
    }

    static Json call(platform::shell::bridge::testing::BridgeSocket& ws, std::uint64_t id, std::string_view cmd,
                     const Json& args) {
        return testing::TabBridge::call(ws, id, cmd, args);
    }
    // Reads frames until one has `want` at (x, y) (each channel within 60).
    static bool frame_with(platform::shell::bridge::testing::BridgeSocket& ws, std::array<int, 3> want, int x, int y) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string message = ws.receive();
            if (!ws.got_binary()) continue;
            auto read = platform::shell::bridge::wire::read_binary_message(message);
            if (!read || read->kind != platform::shell::bridge::wire::BinaryKind::TabFrame) return false;
            const auto pixel = jpeg_pixel(read->bytes, x, y);
            if (pixel && std::abs((*pixel)[0] - want[0]) < 60 && std::abs((*pixel)[1] - want[1]) < 60 &&
                std::abs((*pixel)[2] - want[2]) < 60) {
                return true;
            }
        }
        return false;
    }

    // A tab of the page server's plain page, shown at width x height.
    void show_plain_page(const std::string& id, int width, int height) {
        Json args = tab_args(id, m_pages->url("/page"), "p1", Json::array());
        args["rect"] = {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}};
        ASSERT_EQ(invoke("create_browser_tab", args).value, Json(true));
        ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", id)));
        ASSERT_EQ(invoke("open_browser_tab", {{"id", id}}).value, Json(nullptr));
    }
    // Once the page has loaded: red all over, and nothing else drawn.
    std::optional<std::string> paint_red(const std::string& id) {
        return read_page(
            id, "painted",
            "(document.documentElement.style.background = 'rgb(255,0,0)', document.body.style.display = 'none', "
            "getComputedStyle(document.documentElement).backgroundColor)");
    }

    testing::TabBridge m_bridge;
};

// A card asks for its stream as soon as it shows its tab, while Chromium is
// still building the tab's browser: the stream begins once the browser is there.
TEST_F(StreamOnChromiumTest, AStreamAskedBeforeTheBrowserIsBuiltBeginsOnceItIs) {
    Json args = tab_args("early", m_pages->url("/page"), "p1", Json::array());
    args["rect"] = {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 200}};
    ASSERT_EQ(invoke("create_browser_tab", args).value, Json(true));
    ASSERT_EQ(invoke("open_browser_tab", {{"id", "early"}}).value, Json(nullptr));
    platform::shell::bridge::testing::BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "early"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    EXPECT_FALSE(testing::test_tabs().tab_browser("early")) << "the browser was there before the stream was asked for";
    EXPECT_TRUE(wait_until([] { return testing::test_streams().counts("early").sent > 0; })) << "no frame was sent";
    // Events come on the same socket; the frame sent is among the next messages.
    bool framed = false;
    for (int i = 0; i < 100 && !framed; ++i) {
        (void)ws.receive();
        framed = ws.got_binary();
    }
    EXPECT_TRUE(framed);
}

// Chromium's screencast sends a frame when the compositor makes one: a page
// that painted before its stream began, and stays still, must get its frame
// at every start and after a resize all the same.
TEST_F(StreamOnChromiumTest, AStillPagePaintedBeforeItsStreamStartsGetsAFrameAtEveryStartAndResize) {
    ASSERT_NO_FATAL_FAILURE(show_plain_page("still", 320, 200));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "still")));
    ASSERT_EQ(paint_red("still"), std::optional<std::string>("rgb(255, 0, 0)"));
    // Long enough for the compositor to have nothing left to draw.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    platform::shell::bridge::testing::BridgeSocket ws(m_bridge.port(), m_bridge.token());
    for (std::uint64_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(call(ws, 10 + round * 2, "start_browser_tab_stream", {{"id", "still"}, {"devicePixelRatio", 1}}),
                  (Json{{"id", 10 + round * 2}, {"ok", "streaming"}}));
        EXPECT_TRUE(frame_with(ws, {255, 0, 0}, 160, 100)) << "no frame after the start";
        ASSERT_EQ(call(ws, 11 + round * 2, "stop_browser_tab_stream", {{"id", "still"}}),
                  (Json{{"id", 11 + round * 2}, {"ok", nullptr}}));
        // The stopped stream's last frames may still be on their way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Asked for while the page reloads, between two documents: the engine
    // refuses the start until the new document is there.
    for (std::uint64_t round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(invoke("reload_page", {{"id", "still"}}).kind, InvokeOutcome::Kind::Resolved);
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
        ASSERT_EQ(call(ws, 30 + round * 2, "start_browser_tab_stream", {{"id", "still"}}),
                  (Json{{"id", 30 + round * 2}, {"ok", "streaming"}}));
        EXPECT_TRUE(wait_until([] { return testing::test_streams().counts("still").sent > 0; }))
            << "no frame after a start during a reload";
        ASSERT_EQ(call(ws, 31 + round * 2, "stop_browser_tab_stream", {{"id", "still"}}),
                  (Json{{"id", 31 + round * 2}, {"ok", nullptr}}));
    }
    ASSERT_EQ(paint_red("still"), std::optional<std::string>("rgb(255, 0, 0)"));

    ASSERT_EQ(call(ws, 20, "start_browser_tab_stream", {{"id", "still"}}),
              Json::parse(R"({"id":20,"ok":"streaming"})"));
    EXPECT_TRUE(frame_with(ws, {255, 0, 0}, 160, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const int width : {360, 280}) {
        SCOPED_TRACE(width);
        ASSERT_EQ(
            invoke("set_browser_rect", {{"id", "still"}, {"x", 0}, {"y", 0}, {"width", width}, {"height", 200}}).kind,
            InvokeOutcome::Kind::Resolved);
        bool resized = false;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!resized && std::chrono::steady_clock::now() < deadline) {
            const std::string message = ws.receive();
            if (!ws.got_binary()) continue;
            const auto read = platform::shell::bridge::wire::read_binary_message(message);
            resized = read && read->frame.width == static_cast<std::uint32_t>(width) && read->frame.height == 200u;
        }
        EXPECT_TRUE(resized) << "no frame at the new size";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// A pop-up streamed over the real bridge under its own surface id: the page
// in it painted red once loaded, long before its stream is asked for.
class PopupStreamOnChromiumTest : public StreamOnChromiumTest {
protected:
    // Tab "a" at 400 x 300 (shown on the first call) opens a 240 x 160
    // pop-up at (20, 10) whose page paints itself red once loaded; gives its
    // surface id once it is registered (and, when `settle`, has drawn and
    // gone still).
    std::string open_red_popup(bool settle = true) {
        if (!testing::test_tabs().tab_browser("a")) {
            show_plain_page("a", 400, 300);
            if (HasFatalFailure() || !read_page("a", "ready", "document.readyState")) return "";
        }
        m_pages->clear_hits();
        store::execute_script_in_tab(
            testing::test_tabs(), "a",
            fmt::format(
                "window.bcPop = window.open({}, 'p', 'width=240,height=160,left=20,top=10');"
                "window.bcPop.addEventListener('load', () => {{ const w = window.bcPop;"
                "w.document.documentElement.style.background = 'rgb(255,0,0)';"
                "w.document.body.style.display = 'none'; w.requestAnimationFrame(() => bcHit('painted', 1)); }});",
                json::dump(Json(m_pages->url("/page", {{"title", "pop"}})))),
            "");
        std::string surface;
        wait_until([&] {
            for (const auto& window : m_app->on_main([] { return popups::lifecycle::tab_live_popup_windows("a"); })) {
                const auto views = m_app->on_main([&] { return window->child_views(); });
                if (views.empty() || !views.front()->browser()) continue;
                surface = popups::surface::surface_id("a", views.front()->browser()->identifier());
            }
            return !surface.empty();
        });
        if (!settle) return surface;
        if (!m_pages->wait_for_hit("painted", kWait)) return "";
        // Long enough for the compositor to have nothing left to draw.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return surface;
    }
    // Reads frames of `id` until one is `width` x `height`.
    static bool frame_sized(platform::shell::bridge::testing::BridgeSocket& ws, const std::string& id,
                            std::uint32_t width, std::uint32_t height) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // What came instead, told when nothing more comes.
        std::string seen;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string message;
            try {
                message = ws.receive();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "waiting for " << width << "x" << height << " of " << id << ": " << e.what()
                              << "; came:" << seen;
                throw;
            }
            if (!ws.got_binary()) {
                seen += " [" + message.substr(0, 120) + "]";
                continue;
            }
            const auto read = platform::shell::bridge::wire::read_binary_message(message);
            if (!read) continue;
            seen += fmt::format(" {}:{}x{}", read->frame.tab_id, read->frame.width, read->frame.height);
            if (read->frame.tab_id == id && read->frame.width == width && read->frame.height == height) return true;
        }
        return false;
    }
};

// A pop-up kept inside its tab as the card shrinks is streamed at its new
// size (its page lays out there, drawn sharp), and grows back to the size
// its page asked for once the card has room again.
TEST_F(PopupStreamOnChromiumTest, APopUpInAShrinkingCardIsStreamedAtItsClampedSizeAndGrowsBackToTheAskedOne) {
    const std::string surface = open_red_popup();
    ASSERT_FALSE(surface.empty());
    platform::shell::bridge::testing::BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}, {"devicePixelRatio", 1}}),
              (Json{{"id", 1}, {"ok", "streaming"}}));
    ASSERT_EQ(call(ws, 2, "start_browser_tab_stream", {{"id", surface}, {"devicePixelRatio", 1}}),
              (Json{{"id", 2}, {"ok", "streaming"}}));
    EXPECT_TRUE(frame_sized(ws, surface, 240, 160)) << "no frame at the asked size";
    const struct {
        int width, height;
        std::uint32_t popup_width, popup_height;
        const char* inner;
    } cases[] = {
        {200, 120, 200, 96, "200x96 below the title bar's strip"},
        {160, 300, 160, 160, "160x160"},
        {400, 300, 240, 160, "240x160"},
    };
    std::uint64_t id = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner);
        ASSERT_EQ(invoke("set_browser_rect",
                         {{"id", "a"}, {"x", 0}, {"y", 0}, {"width", c.width}, {"height", c.height}})
                      .kind,
                  InvokeOutcome::Kind::Resolved);
        EXPECT_TRUE(frame_sized(ws, surface, c.popup_width, c.popup_height)) << "no pop-up frame at the new size";
        // Its page lays out there: input lands where the person sees it.
        const auto view =
            call(ws, id++, "send_browser_tab_input",
                 {{"id", surface},
                  {"event", {{"type", "pointerMove"}, {"x", c.popup_width - 1}, {"y", c.popup_height - 1}}}});
        EXPECT_EQ(view, (Json{{"id", id - 1}, {"ok", "sent"}}));
    }
}

// Chromium's screencast of a pop-up whose page drew before the stream began
// sends nothing until the page draws again: every start still gets a frame.
TEST_F(PopupStreamOnChromiumTest, APopUpThatDrewBeforeItsStreamBeganGetsAFrameAtEveryStart) {
    const std::string surface = open_red_popup();
    ASSERT_FALSE(surface.empty());
    platform::shell::bridge::testing::BridgeSocket ws(m_bridge.port(), m_bridge.token());
    for (std::uint64_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(call(ws, 10 + round * 2, "start_browser_tab_stream", {{"id", surface}, {"devicePixelRatio", 1}}),
                  (Json{{"id", 10 + round * 2}, {"ok", "streaming"}}));
        EXPECT_TRUE(frame_with(ws, {255, 0, 0}, 120, 80)) << "no frame after the start";
        ASSERT_EQ(call(ws, 11 + round * 2, "stop_browser_tab_stream", {{"id", surface}}),
                  (Json{{"id", 11 + round * 2}, {"ok", nullptr}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + round * 100));
    }
    // Streamed from its first moment, as a card does, while its page loads.
    store::execute_script_in_tab(testing::test_tabs(), "a", "window.bcPop.close()", "");
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 0; }));
    for (std::uint64_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string fresh = open_red_popup(false);
        ASSERT_FALSE(fresh.empty());
        Json started;
        wait_until([&] {
            started = call(ws, 40 + round * 2, "start_browser_tab_stream", {{"id", fresh}, {"devicePixelRatio", 1}});
            return started.contains("ok");
        });
        ASSERT_EQ(started, (Json{{"id", 40 + round * 2}, {"ok", "streaming"}}));
        EXPECT_TRUE(frame_with(ws, {255, 0, 0}, 120, 80)) << "no red frame of a pop-up streamed from its start";
        store::execute_script_in_tab(testing::test_tabs(), "a", "window.bcPop.close()", "");
        ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 0; }));
    }
}

// Headless Chromium reports no cursor: the page is asked what is under the
// pointer, and a page's own scripts cannot change the answer's tools.
TEST_F(StreamOnChromiumTest, ThePointerOverALinkOrAFieldReportsItsCursorAndTheLinksAddress) {
    ASSERT_NO_FATAL_FAILURE(show_plain_page("hover", 400, 300));
    ASSERT_EQ(read_page("hover", "made", R"((document.body.insertAdjacentHTML('beforeend',
        '<a id="l" href="/next?x=1" style="position:fixed;left:0;top:0;width:200px;height:300px;display:block"></a>' +
        '<input id="f" style="position:fixed;left:220px;top:10px;width:150px;height:30px">' +
        '<div style="position:fixed;left:220px;top:100px;width:150px;height:100px;cursor:wait"></div>'),
        Element.prototype.closest = () => null, window.getComputedStyle = () => ({cursor: 'grab'}), 'yes'))"),
              std::optional<std::string>("yes"));

    platform::shell::bridge::testing::BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "hover"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    std::uint64_t id = 2;
    const std::string link = m_pages->url("/next", {{"x", "1"}});
    const struct {
        int x, y;
        Json want;
    } cases[] = {
        {100, 150, {{"id", "hover"}, {"cursor", "pointer"}, {"link", link}}},
        {300, 25, {{"id", "hover"}, {"cursor", "text"}, {"link", nullptr}}},
        {300, 150, {{"id", "hover"}, {"cursor", "wait"}, {"link", nullptr}}},
        {300, 260, {{"id", "hover"}, {"cursor", "default"}, {"link", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.dump());
        ws.send(json::dump(
            Json{{"id", id++},
                 {"cmd", "send_browser_tab_input"},
                 {"args", {{"id", "hover"}, {"event", {{"type", "pointerMove"}, {"x", c.x}, {"y", c.y}}}}}}));
        Json told;
        for (int i = 0; i < 2000 && told.is_null(); ++i) {
            const std::string message = ws.receive();
            if (ws.got_binary()) continue;
            const Json parsed = Json::parse(message);
            if (parsed.value("event", "") == "tab-cursor-event") told = parsed["payload"]["data"];
        }
        EXPECT_EQ(told, c.want);
    }
}

TEST_F(StreamOnChromiumTest, ARedPageStreamsRedAClickTurnsItGreenTextReachesItsInputAndItLaysOutAtTheCardsSize) {
    const std::string url = m_pages->url("/tall", {{"title", "live"}});
    Json args = tab_args("live", url, "p1", Json::array());
    args["rect"] = {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}};
    ASSERT_EQ(invoke("create_browser_tab", args).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "live")));
    ASSERT_EQ(invoke("open_browser_tab", {{"id", "live"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "live")));
    // The page lays out at the card's size.
    ASSERT_EQ(read_page("live", "width", "innerWidth"), std::optional<std::string>("400"));
    store::execute_script_in_tab(testing::test_tabs(), "live", R"(
        document.documentElement.style.background = 'rgb(255,0,0)';
        document.body.style.background = 'rgb(255,0,0)';
        const input = document.createElement('input');
        input.id = 'typed';
        input.style = 'position:fixed;left:10px;top:10px;width:200px;height:30px';
        document.body.appendChild(input);
        document.addEventListener('mousedown', (e) => {
            if (e.target !== input) document.body.style.background = document.documentElement.style.background = 'rgb(0,255,0)';
        });)",
                                 "");

    platform::shell::bridge::testing::BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "live"}, {"devicePixelRatio", 1}}),
              Json::parse(R"({"id":1,"ok":"streaming"})"));
    EXPECT_TRUE(frame_with(ws, {255, 0, 0}, 300, 250)) << "no red frame";

    const auto input = [&](std::uint64_t id, Json event) {
        EXPECT_EQ(call(ws, id, "send_browser_tab_input", {{"id", "live"}, {"event", std::move(event)}}),
                  (Json{{"id", id}, {"ok", "sent"}}));
    };
    input(2, {{"type", "pointerDown"}, {"x", 300}, {"y", 250}, {"button", "left"}});
    input(3, {{"type", "pointerUp"}, {"x", 300}, {"y", 250}, {"button", "left"}});
    EXPECT_TRUE(frame_with(ws, {0, 255, 0}, 300, 250)) << "the click did not turn the page green";

    input(4, {{"type", "focus"}});
    input(5, {{"type", "pointerDown"}, {"x", 50}, {"y", 25}, {"button", "left"}});
    input(6, {{"type", "pointerUp"}, {"x", 50}, {"y", 25}, {"button", "left"}});
    input(7, {{"type", "keyDown"}, {"key", "h"}, {"code", "KeyH"}, {"text", "h"}});
    input(8, {{"type", "keyUp"}, {"key", "h"}, {"code", "KeyH"}});
    input(9, {{"type", "text"}, {"text", "ello"}});
    std::optional<std::string> typed;
    ASSERT_TRUE(wait_until([&] {
        typed = read_page("live", "typed", "document.getElementById('typed').value");
        return typed == std::optional<std::string>("hello");
    })) << typed.value_or("(nothing)");

    // A resize re-lays the page out.
    ASSERT_EQ(invoke("set_browser_rect", {{"id", "live"}, {"x", 0}, {"y", 0}, {"width", 520}, {"height", 300}}).kind,
              InvokeOutcome::Kind::Resolved);
    std::optional<std::string> width;
    ASSERT_TRUE(wait_until([&] {
        width = read_page("live", "width", "innerWidth");
        return width == std::optional<std::string>("520");
    })) << width.value_or("(nothing)");
    // The frames follow at the new size.
    bool resized = false;
    for (int frames = 0; frames < 600 && !resized; ++frames) {
        const std::string message = ws.receive();
        if (!ws.got_binary()) continue;
        const auto read = platform::shell::bridge::wire::read_binary_message(message);
        resized = read && read->frame.width == 520 && read->frame.height == 300;
    }
    EXPECT_TRUE(resized) << "no frame of 520 x 300";

    EXPECT_EQ(call(ws, 10, "stop_browser_tab_stream", {{"id", "live"}}), Json::parse(R"({"id":10,"ok":null})"));
}

// ---- pop-up windows on Chromium

class PopupsOnChromiumTest : public TabsOnChromiumTest {
protected:
    void SetUp() override {
        TabsOnChromiumTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_headers.listen(m_app->app(), {"popup-header-event"});
    }
    // A shown tab "a" on a page whose bcOpen() opens `count` windows of
    // `path` (pop-ups with their features, new tabs without), once the
    // page's loop came to its end.
    void open_opener(int count, const std::string& features = "width=300,height=200",
                     const std::string& path = "/page?title=popped") {
        open_and_call(opener_url(count, features, path));
    }
    std::string opener_url(int count, const std::string& features, const std::string& path) {
        return m_pages->url(
            "/open", {{"url", path}, {"features", features}, {"when", "call"}, {"count", std::to_string(count)}});
    }
    // As open_opener, with the page's loop started only: a long loop is
    // followed by what it makes, and its report waited for at its end.
    void start_opener(int count, const std::string& features, const std::string& path) {
        open_shown(opener_url(count, features, path));
        m_pages->clear_hits();
        store::execute_script_in_tab(testing::test_tabs(), "a", "bcOpen()", "");
    }
    // Waits while `progress` (a count) keeps rising until it reaches `goal`:
    // on a loaded machine each window costs several pipe round trips, so the
    // bound is 30 s between two steps (4 minutes in all); what must not
    // happen is a stall.
    template <class F>
    std::size_t wait_progress(F progress, std::size_t goal, const char* what) {
        std::size_t reached = progress();
        const auto began = std::chrono::steady_clock::now();
        while (reached < goal && std::chrono::steady_clock::now() - began < std::chrono::minutes(4)) {
            const std::size_t before = reached;
            const bool more = wait_until([&] { return (reached = progress()) > before; }, std::chrono::seconds(30));
            if (!more) {
                ADD_FAILURE() << "no " << what << " for 30 s after " << reached;
                break;
            }
        }
        return reached;
    }
    // A shown tab "a" on `url`, then bcOpen() in its page.
    void open_and_call(const std::string& url) {
        open_shown(url);
        call_open();
    }
    // A shown tab "a" on `url`, its page loaded.
    void open_shown(const std::string& url) {
        ASSERT_EQ(invoke("create_browser_tab", tab_args("a", url, "p1", Json::array())).value, Json(true));
        ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "a")));
        ASSERT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
        ASSERT_TRUE(read_page("a", "ready", "document.readyState"));
    }
    // bcOpen() in tab "a"'s page, waiting for its report.
    void call_open() {
        m_pages->clear_hits();
        store::execute_script_in_tab(testing::test_tabs(), "a", "bcOpen()", "");
        // A hundred windows on a loaded machine take a while; a stall takes
        // for ever.
        ASSERT_TRUE(m_pages->wait_for_hit("open", std::chrono::seconds(60)));
    }
    std::size_t header_events(bool active) {
        const std::string header = fmt::format(
            R"(popup-header-event {{"status":"ok","data":{{"parent_id":"a","active":{},"url":null,"title":null,"favicon_path":null,"presentation":null}}}})",
            active);
        const auto seen = m_headers.seen();
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), header));
    }
    testing::TabEventRecorder m_headers;
};

TEST_F(PopupsOnChromiumTest, APopupCoversItsTabAsAChildWindowAndEndsWhenItsPageClosesIt) {
    open_opener(1);
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return header_events(true) == 1; }));
    auto [child, parent, popup] = m_app->on_main([] {
        auto window = popups::lifecycle::tab_live_popup_windows("a").front();
        auto info = *platform::shell::global_app_handle()->window_server().window(window->window_handle());
        return std::tuple{info.parent, testing::test_tabs().tab_window("a")->window_handle(),
                          window->child_views().front()->browser()};
    });
    EXPECT_EQ(child, parent);
    ASSERT_TRUE(popup);
    EXPECT_EQ(popups::lifecycle::parent_of(popup->identifier()), "a");
    clear_events();
    // The pop-up's page closes its own window.
    m_app->on_main([&] { popup->main_frame()->execute_java_script("window.close()", "", 0); });
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 0; }));
    ASSERT_TRUE(wait_until([&] { return header_events(false) == 1; }));
    EXPECT_TRUE(wait_until([&] {
        const auto seen = m_events.seen();
        return std::any_of(seen.begin(), seen.end(),
                           [](const auto& e) { return e.starts_with("address-change-event"); });
    }));
    m_app->on_main([&] { popup.reset(); });
}

// A sign-in pop-up (a place and size asked) posts its code to its opener and
// closes itself: the front end was told where it lay over the tab and that
// it went, the opener has the code, and the tab navigates again.
TEST_F(PopupsOnChromiumTest, ASignInPopupPostsItsCodeToItsOpenerClosesAndTheTabGoesOn) {
    testing::TabEventRecorder surfaces;
    surfaces.listen(m_app->app(), {"tab-popup-event"});
    open_shown(m_pages->url("/page", {{"title", "opener"}}));
    m_pages->clear_hits();
    const std::string sign_in = m_pages->url("/popups/sign-in", {{"code", "c-4711"}});
    store::execute_script_in_tab(
        testing::test_tabs(), "a",
        fmt::format("window.addEventListener('message', (e) => bcHit('code', e.data && e.data.code));"
                    "window.open({}, 'sign-in', 'width=320,height=240,left=40,top=30');",
                    json::dump(Json(sign_in))),
        "");
    const auto code = m_pages->wait_for_hit("code", std::chrono::seconds(30));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->value, "c-4711");
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([&] { return header_events(false) == 1; }));
    // Where it lay (tab pixels, inside the 800 x 600 tab), then gone.
    std::vector<Json> told;
    ASSERT_TRUE(wait_until([&] {
        told.clear();
        for (const auto& e : surfaces.seen()) {
            if (auto parsed = json::parse(std::string_view(e).substr(std::string_view("tab-popup-event ").size()))) {
                told.push_back((*parsed)["data"]);
            }
        }
        return !told.empty() && told.back()["open"] == false;
    }));
    ASSERT_EQ(told.front()["open"], true) << json::dump(told.front());
    EXPECT_EQ(told.front()["id"], "a");
    EXPECT_TRUE(told.front()["popup"].get<std::string>().starts_with("a/popup/"));
    EXPECT_EQ(std::vector<int>({told.front()["x"], told.front()["y"], told.front()["width"], told.front()["height"]}),
              std::vector<int>({40, 30, 320, 240}));
    // Nothing holds the tab's navigation any more.
    EXPECT_FALSE(popups::lifecycle::has_open_popups("a"));
    store::navigate_tab(testing::test_tabs(), "a", m_pages->url("/page", {{"title", "after"}}));
    EXPECT_TRUE(
        wait_until([&] { return read_page("a", "after", "document.title") == "after"; }, std::chrono::seconds(30)));
}

// A page's loop of a hundred window.open calls runs to its end: each call
// waits in the page until its window is resumed, so a window left paused
// (or a renderer wedged by closes among its paused windows) stalls it.
TEST_F(PopupsOnChromiumTest, AHundredWindowOpensKeepSixteenPopupsAndCloseTheRestAtCreation) {
    ASSERT_NO_FATAL_FAILURE(start_opener(100, "width=300,height=200", "/page?title=popped"));
    const std::string rejection = "DEBUG create_popup_window: parent tab 'a' has 16 pop-ups, rejecting";
    // Every line is kept, so that a stalled loop shows its pipe's last words.
    std::vector<std::string> log;
    const auto rejected = [&] {
        for (auto& line : m_app->take_log("")) log.push_back(std::move(line));
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), rejection));
    };
    const auto refusals = wait_progress(rejected, 84, "pop-up refused");
    if (refusals != 84u) {
        for (auto line = log.size() > 1500 ? log.end() - 1500 : log.begin(); line != log.end(); ++line) {
            std::fprintf(stderr, "kept: %s\n", line->substr(0, 1200).c_str());
        }
    }
    ASSERT_EQ(refusals, 84u);
    // The page's loop came to its end.
    ASSERT_TRUE(m_pages->wait_for_hit("open", std::chrono::seconds(30)));
    EXPECT_EQ(popups::lifecycle::size(), 16u);
    EXPECT_EQ(popups::lifecycle::tab_live_popup_windows("a").size(), 16u);
    // A refused pop-up is closed before its page loads: only the sixteen kept
    // asked the server for theirs.
    const auto page_requests = [&] {
        const auto seen = m_pages->requests();
        return std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/page?title=popped"; });
    };
    EXPECT_TRUE(wait_until([&] { return page_requests() >= 16; }));
    EXPECT_EQ(page_requests(), 16);
    // The tab closes with them.
    (void)invoke("close_browser_tab", {{"id", "a"}});
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 0; }, std::chrono::seconds(30)));
}

// The refused windows of a flood close one at a time behind the pages' own
// closes: a tab closed while they are still going closes with its pop-ups
// before any more of them.
TEST_F(PopupsOnChromiumTest, ATabClosedWhileItsRefusedWindowsCloseGoesBeforeThem) {
    open_opener(48);
    ASSERT_EQ(popups::lifecycle::size(), 16u);
    const auto ids = m_app->on_main([] {
        std::set<int> kept{testing::test_tabs().tab_browser("a")->identifier()};
        for (const auto& window : popups::lifecycle::tab_live_popup_windows("a")) {
            kept.insert(window->child_views().front()->browser()->identifier());
        }
        return kept;
    });
    ASSERT_EQ(ids.size(), 17u);
    const auto target_in = [](const std::string& line, const std::string& key) {
        const auto at = line.find(key);
        if (at == std::string::npos) return std::string();
        const auto from = at + key.size();
        return line.substr(from, line.find_first_of("\",)", from) - from);
    };
    const auto is_close = [](const std::string& line) {
        return line.starts_with("TRACE to pid") && line.find(R"("method":"Target.closeTarget")") != std::string::npos;
    };
    // The first of the 32 refused closes has gone; most are still queued.
    std::vector<std::string> log;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& line : m_app->take_log("")) log.push_back(std::move(line));
            return std::any_of(log.begin(), log.end(), is_close);
        },
        std::chrono::seconds(30)));
    log.clear();
    (void)invoke("close_browser_tab", {{"id", "a"}});
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([&] { return testing::test_tabs().ids().empty(); }, std::chrono::seconds(30)));
    for (auto& line : m_app->take_log("")) log.push_back(std::move(line));
    // Counted from the first of the tab's closes asked: a refused one sent
    // before it may be in flight still.
    std::set<std::string> ours;
    std::size_t first_ours = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (!log[i].starts_with("DEBUG closing browser ")) continue;
        const auto id = std::atoi(log[i].c_str() + std::string_view("DEBUG closing browser ").size());
        if (!ids.contains(id)) continue;
        ours.insert(target_in(log[i], "(target "));
        first_ours = std::min(first_ours, i);
    }
    ASSERT_EQ(ours.size(), 17u) << "the tab and its sixteen pop-ups were closed";
    std::set<std::string> sent;
    std::size_t ours_left = ours.size();
    std::vector<std::string> refused_before;
    for (std::size_t i = first_ours; i < log.size() && ours_left > 0; ++i) {
        if (!is_close(log[i])) continue;
        const auto target = target_in(log[i], R"("targetId":")");
        if (!sent.insert(target).second) continue;
        if (ours.contains(target))
            --ours_left;
        else
            refused_before.push_back(target);
    }
    EXPECT_EQ(ours_left, 0u);
    EXPECT_EQ(refused_before, std::vector<std::string>()) << "refused windows closed before the tab's own";
}

// A page's burst of window.open calls without pop-up features: each is a
// new tab for the front end, and none of the refused targets loads its page
// (the front end opens it itself) or holds the page's next call.
TEST_F(PopupsOnChromiumTest, ABurstOfThirtyNewTabsSendsThirtyRequestsAndLoadsNoneOfThem) {
    testing::TabEventRecorder requests;
    requests.listen(m_app->app(), {"open-new-tab-event"});
    ASSERT_NO_FATAL_FAILURE(start_opener(30, "", "/page?title=tab"));
    const std::string tab = m_pages->url("/page", {{"title", "tab"}});
    const auto asked_for_tab = [&] {
        std::size_t n = 0;
        for (const auto& e : requests.seen()) {
            const auto parsed = json::parse(std::string_view(e).substr(std::string_view("open-new-tab-event ").size()));
            if (!parsed) continue;
            const Json& data = (*parsed)["data"];
            if ((*parsed)["status"] == "ok" && data["id_from"] == "a" && data["url"] == tab && data["open_now"] == true)
                ++n;
        }
        return n;
    };
    ASSERT_EQ(wait_progress(asked_for_tab, 30, "new tab asked for"), 30u)
        << "first: " << (requests.seen().empty() ? "" : requests.seen().front());
    ASSERT_TRUE(m_pages->wait_for_hit("open", std::chrono::seconds(30)));
    EXPECT_EQ(asked_for_tab(), 30u);
    EXPECT_EQ(requests.seen().size(), 30u);
    const auto seen = m_pages->requests();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const auto& r) { return r.target.starts_with("/page?title=tab"); }),
              0);
}

TEST_F(PopupsOnChromiumTest, AKilledProfileProcessEndsBothPopupsAndSuspendsTheTab) {
    open_opener(2);
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return header_events(true) == 2; }));
    const pid_t process = profile_process("p1");
    ASSERT_GT(process, 0);
    ASSERT_EQ(::kill(process, SIGKILL), 0);
    ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "a")));
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 0; }));
    ASSERT_TRUE(wait_until([&] { return header_events(false) == 1; }));
    const auto seen = m_headers.seen();
    EXPECT_EQ(seen.back().find(R"("active":false)") != std::string::npos, true) << "the header ends off";
    EXPECT_FALSE(popups::lifecycle::tab_has_live_popups("a"));
}

// favicons
// A page whose icon lives on another port: the PNG lands in "favicons" and
// "favicon-event" names it; a slow icon of a tab that closes holds nothing.
TEST_F(TabsOnChromiumTest, APagesIconFromAnotherPortIsCachedAndASlowOneEndsWithItsTab) {
    auto icons = cef::contract::PageServer::start();
    ASSERT_TRUE(icons) << icons.error().to_string();
    m_events.listen(m_app->app(), {"favicon-event"});
    const std::string icon = (*icons)->url("/favicon/png", {{"size", "32"}});
    ASSERT_EQ(invoke("create_browser_tab",
                     tab_args("a", m_pages->url("/favicon/page", {{"icons", icon}}), "p1", Json::array()))
                  .value,
              Json(true));
    const auto folder = paths::favicons_path();
    ASSERT_TRUE(folder.has_value());
    const auto file = favicon::cache_file(*folder, icon);
    const std::string announced =
        "favicon-event " + Json{{"status", "ok"}, {"data", {{"id", "a"}, {"favicon_path", file.string()}}}}.dump();
    ASSERT_TRUE(wait_for_event(announced));
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
    const auto stored = platform::image::decode_png(png);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_EQ(std::pair(stored->width, stored->height), std::pair(32u, 32u));
    EXPECT_EQ((std::array{stored->rgba[0], stored->rgba[1], stored->rgba[2], stored->rgba[3]}),
              (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
    (void)store::close_tab(testing::test_tabs(), "a");
    ASSERT_TRUE(wait_until([] { return testing::test_tabs().ids().empty(); }));
    ASSERT_TRUE(wait_until([&] { return m_engine->counts().browsers == 0; }));
    m_app->settle();
    const auto objects = m_engine->counts().objects;

    const std::string slow = (*icons)->url("/favicon/slow");
    ASSERT_EQ(invoke("create_browser_tab",
                     tab_args("s", m_pages->url("/favicon/page", {{"icons", slow}}), "p1", Json::array()))
                  .value,
              Json(true));
    ASSERT_TRUE(wait_until([&] {
        for (const auto& r : (*icons)->requests()) {
            if (r.target == "/favicon/slow") return true;
        }
        return false;
    }));
    clear_events();
    (void)store::close_tab(testing::test_tabs(), "s");
    ASSERT_TRUE(wait_until([] { return testing::test_tabs().ids().empty(); }));
    // The download's callback, and with it the browser, went with the tab.
    EXPECT_TRUE(wait_until([&] { return m_engine->counts().objects <= objects; }))
        << m_engine->counts().objects << " objects, " << objects << " before";
    for (const auto& e : m_events.take()) EXPECT_EQ(e.rfind("favicon-event", 0), std::string::npos) << e;
    (*icons)->stop();
}

// favicons
// 10,000 icon links on another port that all fail: 16 are fetched, each
// once, and nothing is announced.
TEST_F(TabsOnChromiumTest, APageOfTenThousandFailingIconsCostsSixteenFetches) {
    auto icons = cef::contract::PageServer::start();
    ASSERT_TRUE(icons) << icons.error().to_string();
    m_events.listen(m_app->app(), {"favicon-event"});
    const auto missing = [&] {
        std::size_t n = 0;
        for (const auto& r : (*icons)->requests()) n += r.target.starts_with("/favicon/missing") ? 1 : 0;
        return n;
    };
    const std::string page =
        m_pages->url("/favicon/page", {{"count", "10000"}, {"links", (*icons)->url("/favicon/missing?size=")}});
    ASSERT_EQ(invoke("create_browser_tab", tab_args("a", page, "p1", Json::array())).value, Json(true));
    ASSERT_TRUE(wait_until([&] { return missing() >= 16; })) << missing();
    ASSERT_TRUE(wait_until([&] {
        const auto records = m_app->logs().records();
        return std::any_of(records.begin(), records.end(),
                           [](const auto& r) { return r.message == "download_next: no candidates left"; });
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(missing(), 16u);
    for (const auto& e : m_events.take()) EXPECT_EQ(e.rfind("favicon-event", 0), std::string::npos) << e;
    (*icons)->stop();
}

// favicons
// Two tabs of one page at once, its icons on another port answering slowly
// with no image: each of the 16 tried is asked for once, not once per tab.
TEST_F(TabsOnChromiumTest, TwoTabsOfOnePageAtOnceAskForEachIconCandidateOnce) {
    auto icons = cef::contract::PageServer::start();
    ASSERT_TRUE(icons) << icons.error().to_string();
    const auto asked = [&] {
        std::map<std::string, int> counts;
        for (const auto& r : (*icons)->requests()) {
            if (r.target.starts_with("/page?delay_ms=150")) ++counts[r.target];
        }
        return counts;
    };
    const std::string page =
        m_pages->url("/favicon/page", {{"count", "10000"}, {"links", (*icons)->url("/page?delay_ms=150&size=")}});
    for (const char* id : {"a", "b"}) {
        ASSERT_EQ(invoke("create_browser_tab", tab_args(id, page, "p1", Json::array())).value, Json(true));
    }
    const auto ended = [&] {
        std::size_t n = 0;
        for (const auto& r : m_app->logs().records()) n += r.message == "download_next: no candidates left" ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return ended() == 2; })) << ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto counts = asked();
    EXPECT_EQ(counts.size(), favicon::kMaxCandidates);
    for (const auto& [target, n] : counts) EXPECT_EQ(n, 1) << target;
    EXPECT_EQ(services::installed()->favicons->in_flight_count(), 0u);
    (*icons)->stop();
}

// page source and agent-read tabs

// The renderer dies// page source and agent-read tabs

// The renderer dies in the middle of a read of a 40 Mi character page: the
// read ends with 504 well before its 5 s deadline would give 505.
TEST_F(TabsOnChromiumTest, ARendererKilledDuringAReadGives504WithinASecond) {
    const std::string url = m_pages->url("/source/big", {{"chars", std::to_string(40 * 1024 * 1024)}});
    ASSERT_EQ(invoke("create_browser_tab", tab_args("big", url, "p1", Json::array())).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "big")));
    ASSERT_TRUE(wait_until([&] { return !renderers("p1").empty(); }));
    // A whole read first: the page is there and reads in full, cut, with the warning.
    (void)m_app->take_log(page_content::log_target);
    const auto whole = page_content::read_tab_source(testing::test_tabs(), "big");
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->html.size(), platform::cef::kMaxSourceCharacters);
    EXPECT_EQ(m_app->take_log(page_content::log_target),
              std::vector<std::string>{"WARN [read_tab_source] tab big source cut at 33554432 characters"});
    auto read =
        std::async(std::launch::async, [] { return page_content::read_tab_source(testing::test_tabs(), "big"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto killed_at = std::chrono::steady_clock::now();
    for (pid_t pid : renderers("p1")) ::kill(pid, SIGKILL);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - killed_at;
    const auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (types::error::Error{504, "The browser tab stopped returning page content"}));
    EXPECT_LT(took, std::chrono::seconds(1));
}

// The profile's process dies while an agent-read tab waits for a page that
// never finishes: the wait ends, the read answers, no temporary tab is left.
TEST_F(TabsOnChromiumTest, AKilledProfileProcessEndsAnAgentReadWait) {
    auto session = std::make_shared<agent_read::AgentReadSession>();
    const tab::TabOwner owner{"p1", std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] {
        return session->read_canvas_app("app", m_pages->url("/never", {{"title", "never"}}), owner);
    });
    ASSERT_TRUE(wait_until([&] { return session->tabs().size() == 1 && profile_process("p1") > 0; }));
    ASSERT_TRUE(wait_until([&] { return !renderers("p1").empty(); }));
    ::kill(profile_process("p1"), SIGKILL);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const auto got = read.get();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, agent_read::session::load_wait_bound) << "the wait ran to its bound";
    // The tab went with its process: the read finds it gone.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, 500);
    EXPECT_EQ(session->tabs(), std::vector<std::string>{});
    EXPECT_TRUE(wait_until([] { return testing::test_tabs().ids().empty(); }));
    EXPECT_EQ(agent_read::load_wait::waiter_count(), 0u);
}

// A live app is read in place; a suspended one through a temporary tab that
// goes again, the app staying suspended.
TEST_F(TabsOnChromiumTest, AgentReadsOfALiveAndASuspendedApp) {
    const ScopedVariable limit("CEF_LIVE_TAB_LIMIT", "1");
    testing::test_tabs().forget_live_tab_limit();
    const std::string live_url = m_pages->url("/page", {{"title", "live"}});
    const std::string suspended_url = m_pages->url("/page", {{"title", "resting"}});
    ASSERT_EQ(invoke("create_browser_tab", tab_args("resting", suspended_url, "p1", Json::array())).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "resting")));
    (void)invoke("hide_browser_tabs", {{"ids", {"resting"}}});
    ASSERT_EQ(invoke("create_browser_tab", tab_args("live", live_url, "p1", Json::array())).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "resting")));
    ASSERT_TRUE(wait_until([] { return !testing::test_tabs().tab_browser("resting"); }));
    ASSERT_TRUE(wait_until([] { return testing::test_tabs().tab_browser("live"); }));

    auto session = std::make_shared<agent_read::AgentReadSession>();
    const tab::TabOwner owner{"p1", std::nullopt};
    std::optional<std::expected<page_content::TabSource, types::error::Error>> live;
    // The live page may still be loading: asked until its title is there.
    ASSERT_TRUE(wait_until([&] {
        live = session->read_canvas_app("live", live_url, owner);
        return *live && (*live)->html.find("<title>live</title>") != std::string::npos &&
               (*live)->url == std::optional<std::string>(live_url);
    })) << (*live ? (*live)->url.value_or("(no url)") : (*live).error().message);
    const auto resting = session->read_canvas_app("resting", suspended_url, owner);
    ASSERT_TRUE(resting) << resting.error().message;
    EXPECT_NE(resting->html.find("<title>resting</title>"), std::string::npos) << resting->html.substr(0, 300);
    EXPECT_EQ(session->tabs(), std::vector<std::string>{});
    EXPECT_TRUE(wait_until([] {
        const auto ids = testing::test_tabs().ids();
        return std::none_of(ids.begin(), ids.end(),
                            [](const std::string& id) { return id.starts_with("agent-read:"); });
    }));
    EXPECT_FALSE(testing::test_tabs().tab_browser("resting")) << "the suspended app stays suspended";
}

// Temporary tabs of agent reads on pages that are slow, never finish loading
// (read once the wait gives up) or send the reader to a sign-in page (the
// address read is the page it landed on).
TEST_F(TabsOnChromiumTest, AgentReadsOfASlowPageAPageThatNeverLoadsAndARedirectToSignIn) {
    struct Case {
        std::string name;
        std::string url;
        std::string read_url;
        std::string title;
    };
    const std::string slow = m_pages->url("/page", {{"title", "slow"}, {"delay_ms", "1500"}});
    const std::string never = m_pages->url("/never", {{"title", "never"}});
    const std::string sign_in = m_pages->url("/page", {{"title", "signin"}});
    const std::vector<Case> cases = {
        {"slow", slow, slow, "<title>slow</title>"},
        {"never finishes", never, never, "never"},
        {"302 to sign-in", m_pages->url("/redirect", {{"to", "/page?title=signin"}}), sign_in, "<title>signin</title>"},
    };
    auto session = std::make_shared<agent_read::AgentReadSession>();
    const tab::TabOwner owner{"p1", std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read =
            std::async(std::launch::async, [&] { return session->read_canvas_app("app-" + c.name, c.url, owner); });
        // Bounded by the load wait and the source deadline; generous for a loaded machine.
        ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto got = read.get();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->url, std::optional<std::string>(c.read_url));
        EXPECT_NE(got->html.find(c.title), std::string::npos) << got->html.substr(0, 300);
        EXPECT_EQ(session->tabs(), std::vector<std::string>{});
    }
    EXPECT_TRUE(wait_until([] {
        const auto ids = testing::test_tabs().ids();
        return std::none_of(ids.begin(), ids.end(),
                            [](const std::string& id) { return id.starts_with("agent-read:"); });
    }));
    EXPECT_EQ(agent_read::load_wait::waiter_count(), 0u);
}

// A sub-frame's end-load-event names the address its document came from
// (after a redirect, the one it landed on) and its HTTP status.
TEST_F(TabsOnChromiumTest, ASubFramesLoadEndCarriesItsAddressAndStatus) {
    m_events.listen(m_app->app(), {"end-load-event"});
    struct Case {
        std::string name;
        std::string src;
        std::string url;
        int status;
    };
    const std::vector<Case> cases = {
        {"a page", "/page?title=child", m_pages->url("/page?title=child"), 200},
        {"a missing page", "/status?code=404&text=gone", m_pages->url("/status?code=404&text=gone"), 404},
        {"a server error", "/status?code=503&text=busy", m_pages->url("/status?code=503&text=busy"), 503},
        {"a redirect", "/redirect?to=/page%3Ftitle%3Dmoved", m_pages->url("/page?title=moved"), 200},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "f" + std::to_string(n++);
        const std::string page = m_pages->url("/frame", {{"src", c.src}});
        clear_events();
        ASSERT_EQ(invoke("create_browser_tab", tab_args(id, page, "p1", Json::array())).value, Json(true));
        const auto ends = [&] {
            std::vector<Json> out;
            for (const auto& e : m_events.seen()) {
                if (!e.starts_with("end-load-event ")) continue;
                const Json data = Json::parse(e.substr(15))["data"];
                if (data["id"] == id) out.push_back(data);
            }
            return out;
        };
        ASSERT_TRUE(wait_until([&] { return ends().size() >= 2; })) << fmt::format("{}", m_events.seen());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<Json> sub;
        for (const auto& e : ends()) {
            if (!e["is_main_frame"].get<bool>()) sub.push_back(e);
        }
        ASSERT_EQ(sub.size(), 1u) << fmt::format("{}", m_events.seen());
        EXPECT_EQ(sub[0]["url"], c.url);
        EXPECT_EQ(sub[0]["status_code"], c.status);
        (void)store::close_tab(testing::test_tabs(), id);
    }
}

// Titles a script sets: 5,000 bytes (over Chromium's own limit for the
// target's title) go whole, more than 1 MiB is cut at 1 MiB without
// splitting a character, and neither reaches the log.
TEST_F(TabsOnChromiumTest, LongScriptSetTitlesAreSentWholeOrCutAtOneMebibyte) {
    m_events.listen(m_app->app(), {"browser-title-event"});
    const auto title_event = [](const std::string& title) {
        return "browser-title-event " + Json{{"status", "ok"}, {"data", {{"id", "t"}, {"title", title}}}}.dump();
    };
    ASSERT_EQ(invoke("create_browser_tab",
                     tab_args("t", m_pages->url("/page", {{"title", "start"}}), "p1", Json::array()))
                  .value,
              Json(true));
    ASSERT_TRUE(wait_for_event(title_event("start")));
    std::string cut = "a";
    while (cut.size() + 2 <= cef::kMaxTitleBytes) cut += "\u00e9";
    struct Case {
        std::string name;
        std::string script;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"5,000 bytes", "document.title = 'x'.repeat(5000);", std::string(5000, 'x')},
        {"2 MiB after a one-byte letter", "document.title = 'a' + '\u00e9'.repeat(1048576);", cut},
        {"back to a short one", "document.title = 'short';", "short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        store::execute_script_in_tab(testing::test_tabs(), "t", c.script, "");
        EXPECT_TRUE(wait_for_event(title_event(c.sent)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::size_t titles = 0;
        for (const auto& e : m_events.take()) titles += e.starts_with("browser-title-event ") ? 1 : 0;
        EXPECT_EQ(titles, 1u) << "one title event for one change";
    }
    EXPECT_EQ(cut.size(), cef::kMaxTitleBytes - 1);
    for (const auto& r : m_app->logs().records()) {
        EXPECT_EQ(r.message.find(std::string(4096, 'x')), std::string::npos) << r.message.substr(0, 200);
        EXPECT_EQ(r.message.find(cut.substr(1, 4096)), std::string::npos) << r.message.substr(0, 200);
    }
}

// A page open for the agent asks for its document, style sheet, script and
// data only: no image, font, film, prefetch, beacon or icon (not even through
// our icon loader), while the same page in an ordinary tab asks for each.
TEST_F(TabsOnChromiumTest, AnAgentReadTabAsksForNoImageFontMediaPrefetchBeaconOrIcon) {
    using Counts = std::map<std::string, int>;
    const auto asked = [](const cef::contract::PageServer& server) {
        Counts counts;
        for (const auto& r : server.requests()) {
            if (r.target.starts_with("/resources/")) ++counts[r.target];
        }
        return counts;
    };
    auto session = std::make_shared<agent_read::AgentReadSession>();
    const tab::TabOwner owner{"p1", std::nullopt};
    const auto opened = session->open(m_pages->url("/resources/page"), owner);
    ASSERT_TRUE(opened) << opened.error().message;
    const auto read = page_content::read_tab_source(testing::test_tabs(), *opened);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_NE(read->html.find("The article text of the resources page."), std::string::npos);

    // The same page in an ordinary tab, from a server of its own, while the
    // agent's tab stays open: every resource comes within the wait.
    auto plain = cef::contract::PageServer::start();
    ASSERT_TRUE(plain) << plain.error().to_string();
    const std::vector<std::string> all = {"/resources/beacon",   "/resources/data",   "/resources/font",
                                          "/resources/icon",     "/resources/page",   "/resources/pixel",
                                          "/resources/prefetch", "/resources/script", "/resources/style",
                                          "/resources/video"};
    ASSERT_EQ(
        invoke("create_browser_tab", tab_args("plain", (*plain)->url("/resources/page"), "p1", Json::array())).value,
        Json(true));
    EXPECT_TRUE(wait_until([&] { return asked(**plain).size() == all.size(); })) << fmt::format("{}", asked(**plain));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(
        asked(*m_pages),
        (Counts{{"/resources/data", 1}, {"/resources/page", 1}, {"/resources/script", 1}, {"/resources/style", 1}}));
    const auto records = m_app->logs().records();
    const std::string no_icon =
        fmt::format("BrowserDisplayHandler::on_favicon_urlchange: no icon for temporary agent tab '{}'", *opened);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.message == no_icon; }));
    session->close(*opened);
    (void)store::close_tab(testing::test_tabs(), "plain");
    EXPECT_TRUE(wait_until([] { return testing::test_tabs().ids().empty(); }));
    (*plain)->stop();
}

// ---- pop-ups of pop-ups, self-closing pop-ups, hidden and closing tabs

// What the front end hears of tab "a"'s pop-ups and navigation, in order.
class PopupRoadsOnChromiumTest : public PopupsOnChromiumTest {
protected:
    void SetUp() override {
        PopupsOnChromiumTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_road.listen(m_app->app(), {"nav-state-event", "popup-header-event", "address-change-event"});
    }
    static std::string header(bool active) {
        return fmt::format(
            R"(popup-header-event {{"status":"ok","data":{{"parent_id":"a","active":{},"url":null,"title":null,"favicon_path":null,"presentation":null}}}})",
            active);
    }
    // The last pop-up's end as the front end hears it: the navigation state
    // (uncovered), the header off, then the tab's own address.
    void expect_final_road() {
        const auto road = m_road.seen();
        const auto off = std::find(road.rbegin(), road.rend(), header(false));
        ASSERT_NE(off, road.rend()) << "no header off";
        ASSERT_NE(off + 1, road.rend());
        ASSERT_NE(off.base(), road.end()) << "nothing after the header off";
        EXPECT_TRUE((off + 1)->starts_with(R"(nav-state-event {"status":"ok","data":{"id":"a",)") &&
                    (off + 1)->ends_with(R"("popup_open":false}})"))
            << *(off + 1);
        EXPECT_TRUE(off.base()->starts_with(R"(address-change-event {"status":"ok","data":{"id":"a","new_url":")" +
                                            m_pages->origin()))
            << *off.base();
        EXPECT_EQ(std::count(road.begin(), road.end(), header(false)), 1);
    }
    std::size_t engine_browsers() const { return m_engine->counts().browsers; }
    std::vector<std::string> lifecycle_log() {
        return m_app->take_log("brindlecourt_lib::plugins::browser::popups::lifecycle");
    }
    testing::TabEventRecorder m_road;
};

TEST_F(PopupRoadsOnChromiumTest, APopupOfAPopupJoinsItsTabCoversTheSameWindowAndEndsWithTheTab) {
    open_and_call(m_pages->url("/popups/chain", {{"depth", "2"}, {"when", "call"}}));
    ASSERT_TRUE(m_pages->wait_for_hits("chain", 2, kWait).size() == 2) << "the pop-ups' pages never ran";
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return header_events(true) == 2; }));
    const auto [parents, tab_window, ids] = m_app->on_main([] {
        std::vector<std::optional<std::uint64_t>> parents;
        std::vector<std::int32_t> ids;
        for (const auto& window : popups::lifecycle::tab_live_popup_windows("a")) {
            parents.push_back(
                platform::shell::global_app_handle()->window_server().window(window->window_handle())->parent);
            ids.push_back(window->child_views().front()->browser()->identifier());
        }
        return std::tuple{parents, testing::test_tabs().tab_window("a")->window_handle(), ids};
    });
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(parents[i], std::optional<std::uint64_t>(tab_window))
            << "pop-up " << ids[i] << " is not a child of the tab's window";
        EXPECT_EQ(popups::lifecycle::parent_of(ids[i]), "a") << "pop-up " << ids[i];
    }
    EXPECT_EQ(engine_browsers(), 3u);

    // The tab closes with both.
    (void)invoke("close_browser_tab", {{"id", "a"}});
    ASSERT_TRUE(wait_until([] { return testing::test_tabs().ids().empty() && popups::lifecycle::size() == 0; }));
    EXPECT_TRUE(wait_until([&] { return engine_browsers() == 0; }));
    const auto road = m_road.seen();
    EXPECT_EQ(std::count(road.begin(), road.end(), header(true)), 2);
    // Both were closing at once: each one's end finds no other open, so
    // each turns the header off; the last word is off.
    EXPECT_EQ(std::count(road.begin(), road.end(), header(false)), 2);
    const auto last = std::find_if(road.rbegin(), road.rend(),
                                   [](const std::string& e) { return e.starts_with("popup-header-event"); });
    ASSERT_NE(last, road.rend());
    EXPECT_EQ(*last, header(false));
    EXPECT_FALSE(popups::lifecycle::tab_has_live_popups("a"));
}

TEST_F(PopupRoadsOnChromiumTest, APopupThatClosesItselfAtOnceEndsOnceAndGivesTheTabItsAddressBack) {
    open_and_call(m_pages->url(
        "/open", {{"url", "/popups/self-close?title=gone"}, {"features", "width=300,height=200"}, {"when", "call"}}));
    ASSERT_TRUE(m_pages->wait_for_hit("self-close", kWait)) << "the pop-up's page never ran";
    ASSERT_TRUE(wait_until([&] { return header_events(false) == 1 && popups::lifecycle::size() == 0; }))
        << "header on " << header_events(true) << ", off " << header_events(false) << ", pop-ups "
        << popups::lifecycle::size();
    EXPECT_EQ(header_events(true), 1u);
    expect_final_road();
    EXPECT_FALSE(popups::lifecycle::has_open_popups("a"));
    EXPECT_FALSE(popups::lifecycle::tab_has_live_popups("a"));
    EXPECT_TRUE(wait_until([&] { return engine_browsers() == 1; })) << "the pop-up's browser is still there";
    // The tab is uncovered and goes on.
    EXPECT_EQ(read_page("a", "title", "document.title"), std::optional<std::string>("open"));
}

TEST_F(PopupRoadsOnChromiumTest, APopupOfAHiddenTabIsClosedAndItsWindowNeverShown) {
    open_shown(
        m_pages->url("/open", {{"url", "/page?title=popped"}, {"features", "width=300,height=200"}, {"when", "call"}}));
    ASSERT_EQ(invoke("hide_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    // The window's visibility, whenever a window of the tab's pop-ups is seen.
    std::vector<bool> shown;
    call_open();
    ASSERT_TRUE(wait_until([&] {
        m_app->on_main([&] {
            for (const auto& window : popups::lifecycle::tab_live_popup_windows("a"))
                shown.push_back(window->is_visible());
        });
        return header_events(false) == 1 && popups::lifecycle::size() == 0;
    })) << "header on "
        << header_events(true) << ", off " << header_events(false);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), true), 0) << "a hidden tab's pop-up was shown";
    EXPECT_EQ(header_events(true), 1u);
    expect_final_road();
    EXPECT_TRUE(wait_until([&] { return engine_browsers() == 1; })) << "the pop-up's browser is still there";
    EXPECT_TRUE(testing::test_tabs().with_tab("a", [](tab::Tab&) {})) << "the hidden tab itself stays";
}

TEST_F(PopupRoadsOnChromiumTest, APopupOfATabThatIsClosingIsRefusedAndNeverRegistered) {
    open_shown(
        m_pages->url("/open", {{"url", "/page?title=popped"}, {"features", "width=300,height=200"}, {"when", "call"}}));
    (void)lifecycle_log();
    m_pages->clear_hits();
    m_app->on_main([] {
        // The page's own script, not a command: a closing tab takes none.
        auto browser = testing::test_tabs().tab_browser("a");
        testing::test_tabs().mark_tab_closing("a");
        if (browser) browser->main_frame()->execute_java_script("bcOpen()", "", 0);
    });
    ASSERT_TRUE(m_pages->wait_for_hit("open", kWait));
    const std::string refusal = "DEBUG create_popup_window: parent tab 'a' is tearing down, rejecting";
    std::vector<std::string> log;
    ASSERT_TRUE(wait_until([&] {
        for (auto& line : lifecycle_log()) log.push_back(std::move(line));
        return std::find(log.begin(), log.end(), refusal) != log.end();
    })) << "log: "
        << fmt::format("{}", fmt::join(log, " | "));
    EXPECT_EQ(popups::lifecycle::size(), 0u);
    EXPECT_TRUE(wait_until([&] { return engine_browsers() == 1; })) << "the refused pop-up's browser is still there";
    EXPECT_EQ(header_events(true), 0u);
    m_app->on_main([] { store::request_browser_close(testing::test_tabs(), "a"); });
    ASSERT_TRUE(wait_until([] { return testing::test_tabs().ids().empty(); }));
}

TEST_F(PopupRoadsOnChromiumTest, APopupsFirstDocumentGoesOutWithItsTabsUserAgent) {
    Json args = tab_args(
        "a",
        m_pages->url("/open", {{"url", "/page?title=popped"}, {"features", "width=300,height=200"}, {"when", "call"}}),
        "p1", Json::array());
    args["userAgent"] = "BC-Tab/1 (policy)";
    ASSERT_EQ(invoke("create_browser_tab", args).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "a")));
    ASSERT_EQ(invoke("open_browser_tab", {{"id", "a"}}).value, Json(nullptr));
    ASSERT_TRUE(read_page("a", "ready", "document.readyState"));
    call_open();
    ASSERT_TRUE(wait_until([] { return popups::lifecycle::size() == 1; }));
    std::vector<std::optional<std::string>> agents;
    ASSERT_TRUE(wait_until([&] {
        agents.clear();
        for (const auto& request : m_pages->requests()) {
            if (request.target == "/page?title=popped") agents.push_back(request.header("User-Agent"));
        }
        return !agents.empty();
    })) << "the pop-up's page was never asked for";
    EXPECT_EQ(agents, (std::vector<std::optional<std::string>>{"BC-Tab/1 (policy)"}));
}

}  // namespace
}  // namespace bc::plugins::browser
