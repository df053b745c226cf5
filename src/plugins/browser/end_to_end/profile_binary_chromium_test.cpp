// A profile's Chromium moves between the headless shell and the full
// browser as its first extension comes and its last one goes: on Debian's
// Chromium, through the real dispatcher, with pages from the local server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/chromium/launch.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/profiles/profile_binary.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"

namespace bc::plugins::browser {
namespace {

namespace chromium = platform::cef::chromium;
namespace profile_extensions = platform::cef::profile_extensions;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;

// A cold start of the full browser on two busy cores takes seconds.
constexpr auto kSwitchWait = std::chrono::seconds(60);

class ProfileBinaryOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chromium::testing::chromium_available() ||
            !std::filesystem::exists(std::string(chromium::k_chromium_window_binary))) {
            GTEST_SKIP() << "Chromium is not installed";
        }
        m_variables = testing::private_folders(m_folder.path());
        auto server = platform::cef::contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
        std::filesystem::path full_binary = m_full_binary.value_or(std::string(chromium::k_chromium_window_binary));
        if (m_full_start_delay_s > 0) {
            // Named as the real one, so that it runs in the full browser's mode.
            full_binary = m_folder.path() / "slow" / "chromium";
            std::filesystem::create_directories(full_binary.parent_path());
            std::ofstream(full_binary) << "#!/bin/sh\nsleep " << m_full_start_delay_s << "\nexec "
                                       << chromium::k_chromium_window_binary << " \"$@\"\n";
            std::filesystem::permissions(full_binary, std::filesystem::perms::owner_all);
        }
        m_engine = testing::start_chromium_tab_app(
            m_app, m_events,
            {"tab-in-memory-event", "suspend-tab-event", "frame-presented-event", "profile-browser-restart-event"},
            [full_binary, wait = m_restart_wait](chromium::ChromiumEngineSettings& settings) {
                settings.extensions = true;
                settings.extensions_binary = full_binary;
                settings.restart_wait = wait;
            });
    }
    void TearDown() override {
        if (!m_engine) return;
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, kSwitchWait);
        m_pages->stop();
    }

    // With a page script, as a web app's tab: each start on a process primes it.
    Json tab_args(const std::string& id, const std::string& url, const std::string& profile, int scroll_y = 0) {
        return {{"id", id},
                {"url", url},
                {"profileId", profile},
                {"rect", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                {"scrollPos", {{"x", 0}, {"y", scroll_y}}},
                {"scripts", {"scrollProbe"}}};
    }
    // The page's URL, with the tab's page script run before the page's own.
    void expect_primed_page(const std::string& id, const std::string& title) {
        EXPECT_EQ(read_page(id, "title", "document.title"), std::optional<std::string>(title));
        EXPECT_EQ(read_page(id, "probe", "String(window.__cefScrollProbeInstalled === true)"),
                  std::optional<std::string>("true"));
        EXPECT_EQ(read_page(id, "tab-id", "globalThis.__brindlecourtTabId"), std::optional<std::string>(id));
        EXPECT_FALSE(testing::test_tabs().is_priming(id));
    }
    static std::string event(std::string_view name, std::string_view id) {
        return std::string(name) + R"( {"status":"ok","data":{"id":")" + std::string(id) + R"("}})";
    }
    static std::string restart_event(bool extensions, std::optional<std::string> error = std::nullopt) {
        return std::string(R"(profile-browser-restart-event {"status":"ok","data":{"profile_id":"p1","extensions":)") +
               (extensions ? "true" : "false") + R"(,"error":)" + (error ? Json(*error).dump() : "null") + "}}";
    }
    std::size_t restart_events() const {
        const auto seen = m_events.seen();
        return std::count_if(seen.begin(), seen.end(),
                             [](const std::string& e) { return e.starts_with("profile-browser-restart-event"); });
    }
    bool wait_for_event(const std::string& line) {
        return testing::wait_until([&] { return m_events.contains(line); }, kSwitchWait);
    }
    std::optional<std::string> read_page(const std::string& id, const std::string& name,
                                         const std::string& expression) {
        return testing::read_page(*m_pages, id, name, expression, kSwitchWait);
    }
    pid_t process(const std::string& profile) {
        const auto folder = paths::profile_path(profile);
        return folder ? m_engine->process_pid(*folder) : 0;
    }
    // The program the process runs, as the kernel knows it.
    static std::string program(pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }
    void add_extension(const std::string& profile_id, const std::string& folder = "fixture-0000abcd",
                       const std::string& name = "Fixture") {
        const auto profile = paths::profile_path(profile_id);
        ASSERT_TRUE(profile);
        const auto extension = profile_extensions::folder(*profile) / folder;
        std::filesystem::create_directories(extension);
        // Its content script marks every page it runs in.
        std::ofstream(extension / "manifest.json")
            << R"({"manifest_version": 3, "name": ")" << name << R"(", "version": "1.0", "action": {},
                  "content_scripts": [{"matches": ["<all_urls>"], "js": ["cs.js"], "run_at": "document_start"}]})";
        std::ofstream(extension / "cs.js") << "document.documentElement.dataset.bcFixture = 'ran';";
    }
    // Tab "shown" of p1 on the screen, its page loaded.
    void show_tab_of_p1() {
        ASSERT_EQ(
            m_app->invoke("create_browser_tab", tab_args("shown", m_pages->url("/tall", {{"title", "shown"}}), "p1"))
                .value,
            Json(true));
        ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "shown")));
        ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "shown"}}).value, Json(nullptr));
        ASSERT_TRUE(wait_for_event(event("frame-presented-event", "shown")));
        ASSERT_EQ(read_page("shown", "title", "document.title"), std::optional<std::string>("shown"));
    }
    void changed(const std::string& profile) {
        ASSERT_TRUE(ui_thread::run_on_cef_ui([profile] { profile_binary::after_extensions_changed(profile); }));
    }

    // Set by a derived fixture before SetUp: the full browser's process
    // starts this many seconds late.
    int m_full_start_delay_s = 0;
    // Set by a derived fixture before SetUp: the full browser's program and
    // how long a restart waits for the tabs to close.
    std::optional<std::filesystem::path> m_full_binary;
    std::chrono::milliseconds m_restart_wait{20000};
    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::unique_ptr<platform::cef::contract::PageServer> m_pages;
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
};

// The shown tab comes back by itself on the other binary at its URL, primed
// with its page script, at its scroll point, the hidden one when it is opened; the other profile's
// process is never touched; a change that keeps the binary restarts nothing.
TEST_F(ProfileBinaryOnChromiumTest, TheFirstExtensionMovesTheProfileToTheFullBrowserAndTheLastBackWithItsTabs) {
    ASSERT_EQ(
        m_app->invoke("create_browser_tab", tab_args("shown", m_pages->url("/tall", {{"title", "shown"}}), "p1", 640))
            .value,
        Json(true));
    ASSERT_EQ(m_app
                  ->invoke("create_browser_tab", tab_args("hidden", m_pages->url("/page", {{"title", "hidden"}}), "p1"))
                  .value,
              Json(true));
    ASSERT_EQ(m_app->invoke("create_browser_tab", tab_args("other", m_pages->url("/page"), "p2")).value, Json(true));
    for (const char* id : {"shown", "hidden", "other"}) ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", id)));
    ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "shown"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "shown")));
    ASSERT_EQ(read_page("shown", "title", "document.title"), std::optional<std::string>("shown"));

    const pid_t on_shell = process("p1");
    const pid_t untouched = process("p2");
    ASSERT_GT(on_shell, 0);
    EXPECT_EQ(program(on_shell), std::string(chromium::k_chromium_binary));

    ASSERT_NO_FATAL_FAILURE(add_extension("p1"));
    const auto extension = profile_extensions::folder(*paths::profile_path("p1")) / "fixture-0000abcd";

    struct Step {
        const char* name;
        bool extensions;
        std::string_view binary;
    };
    for (const Step& step : {Step{"first extension", true, chromium::k_chromium_window_binary},
                             Step{"last extension gone", false, chromium::k_chromium_binary}}) {
        SCOPED_TRACE(step.name);
        if (!step.extensions) std::filesystem::remove_all(extension);
        const pid_t before = process("p1");
        (void)m_events.take();
        changed("p1");
        ASSERT_TRUE(wait_for_event(restart_event(step.extensions))) << ::testing::PrintToString(m_events.seen());
        ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "shown")));
        ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "hidden")));
        // The shown tab is back without being asked for, in a new process of the other binary.
        ASSERT_TRUE(wait_for_event(event("frame-presented-event", "shown")));
        const pid_t after = process("p1");
        ASSERT_GT(after, 0);
        EXPECT_NE(after, before);
        EXPECT_EQ(program(after), std::string(step.binary));
        expect_primed_page("shown", "shown");
        EXPECT_EQ(testing::read_scroll_until(*m_pages, "shown", "640", 50, kSwitchWait),
                  std::optional<std::string>("640"));
        // The hidden one waits suspended until it is opened.
        EXPECT_EQ(m_app->invoke("get_tabs_in_memory", Json::object()).value.size(), 2u);
        ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "hidden"}}).value, Json(nullptr));
        ASSERT_TRUE(wait_for_event(event("frame-presented-event", "hidden")));
        expect_primed_page("hidden", "hidden");
        EXPECT_EQ(process("p1"), after);
        EXPECT_TRUE(m_app->invoke("hide_browser_tabs", Json{{"ids", {"hidden"}}}).value.is_array());
        EXPECT_EQ(process("p2"), untouched);

        // Nothing to move: the same process goes on.
        (void)m_events.take();
        changed("p1");
        m_app->settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(m_events.contains(restart_event(step.extensions)));
        EXPECT_FALSE(m_events.contains(event("suspend-tab-event", "shown")));
        EXPECT_EQ(process("p1"), after);
    }
}

// On the full browser the extension's content script marks the profile's
// pages; the agent's temporary tab of the same page runs none, yet reads it
// with the profile's cookies, and leaves nothing behind.
TEST_F(ProfileBinaryOnChromiumTest, AnAgentReadRunsNoExtensionButReadsThePageSignedIn) {
    ASSERT_NO_FATAL_FAILURE(add_extension("p1"));
    const std::string page = m_pages->url("/cookies/read");
    ASSERT_EQ(m_app
                  ->invoke("create_browser_tab",
                           tab_args("signin", m_pages->url("/cookies/set", {{"value", "signed-in"}}), "p1"))
                  .value,
              Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "signin")));
    EXPECT_EQ(program(process("p1")), std::string(chromium::k_chromium_window_binary));
    ASSERT_EQ(read_page("signin", "cookie", "String(document.cookie.includes('session=signed-in'))"),
              std::optional<std::string>("true"));
    ASSERT_EQ(m_app->invoke("create_browser_tab", tab_args("app", page, "p1")).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "app")));
    EXPECT_EQ(read_page("app", "mark", "String(document.documentElement.dataset.bcFixture)"),
              std::optional<std::string>("ran"));

    auto session = std::make_shared<agent_read::AgentReadSession>();
    const auto read = session->read_canvas_app("agent-only", page, tab::TabOwner{"p1", std::nullopt});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->html.find("data-bc-fixture"), std::string::npos) << read->html.substr(0, 600);
    EXPECT_NE(read->html.find("persistent=signed-in"), std::string::npos) << read->html.substr(0, 600);
    EXPECT_NE(read->html.find("session=signed-in"), std::string::npos) << read->html.substr(0, 600);
    EXPECT_EQ(read->url, std::optional<std::string>(page));
    EXPECT_EQ(session->tabs(), std::vector<std::string>{});
    EXPECT_TRUE(testing::wait_until(
        [] {
            const auto ids = testing::test_tabs().ids();
            return std::none_of(ids.begin(), ids.end(),
                                [](const std::string& id) { return id.starts_with("agent-read:"); });
        },
        kSwitchWait));
    // The app's own tab is untouched by the read.
    EXPECT_EQ(read_page("app", "mark", "String(document.documentElement.dataset.bcFixture)"),
              std::optional<std::string>("ran"));
}

// A second extension added while the first one's restart is under way
// joins it: one restart, both loaded in the new process.
TEST_F(ProfileBinaryOnChromiumTest, ASecondExtensionAddedWhileTheFirstRestartsJoinsThatRestart) {
    ASSERT_NO_FATAL_FAILURE(show_tab_of_p1());
    const pid_t before = process("p1");
    ASSERT_NO_FATAL_FAILURE(add_extension("p1"));
    (void)m_events.take();
    changed("p1");
    ASSERT_NO_FATAL_FAILURE(add_extension("p1", "fixture-0000beef", "Second"));
    changed("p1");
    ASSERT_TRUE(wait_for_event(restart_event(true)));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "shown")));
    const pid_t after = process("p1");
    EXPECT_NE(after, before);
    EXPECT_EQ(program(after), std::string(chromium::k_chromium_window_binary));
    EXPECT_EQ(restart_events(), 1u) << ::testing::PrintToString(m_events.seen());
    expect_primed_page("shown", "shown");
    std::set<std::string> names;
    EXPECT_TRUE(testing::wait_until(
        [&] {
            names.clear();
            for (const auto& info : m_app->invoke("list_extensions", Json::object()).value) {
                if (info.is_object()) names.insert(info.value("name", ""));
            }
            return names == std::set<std::string>{"Fixture", "Second"};
        },
        kSwitchWait))
        << ::testing::PrintToString(names);
    EXPECT_EQ(process("p1"), after);
}

// The restart does not wait for ever for a tab that is not suspended (one an
// agent reads): at its bound it gives up, says so, and every tab goes on in
// the process it ran in.
class ShortRestartBoundTest : public ProfileBinaryOnChromiumTest {
protected:
    void SetUp() override {
        m_restart_wait = std::chrono::milliseconds(2000);
        ProfileBinaryOnChromiumTest::SetUp();
    }
};

TEST_F(ShortRestartBoundTest, ARestartHeldUpByATabThatStaysOpenGivesUpSaysSoAndLosesNoTab) {
    ASSERT_NO_FATAL_FAILURE(show_tab_of_p1());
    ASSERT_TRUE(m_app->on_main([&] {
        return store::create_agent_read_tab(testing::test_tabs(), "agent", m_pages->url("/page", {{"title", "agent"}}),
                                            {"p1", std::nullopt}, std::nullopt, {0, 0, 800, 600});
    }));
    ASSERT_TRUE(testing::wait_until([] { return testing::test_tabs().tab_browser("agent") != nullptr; }, kSwitchWait));
    const auto agent = testing::test_tabs().tab_browser("agent");
    const pid_t before = process("p1");

    ASSERT_NO_FATAL_FAILURE(add_extension("p1"));
    (void)m_events.take();
    changed("p1");
    ASSERT_TRUE(wait_for_event(restart_event(true)));
    ASSERT_TRUE(wait_for_event(event("suspend-tab-event", "shown")));
    ASSERT_TRUE(wait_for_event(restart_event(
        true, "This profile's browser could not restart to load extensions: some of its tabs did not close in time")))
        << ::testing::PrintToString(m_events.seen());
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "shown")));
    EXPECT_EQ(process("p1"), before);
    EXPECT_EQ(program(before), std::string(chromium::k_chromium_binary));
    expect_primed_page("shown", "shown");
    EXPECT_EQ(testing::test_tabs().tab_browser("agent"), agent);
    EXPECT_TRUE(testing::test_tabs().tab_exists("agent"));
}

// A full browser that cannot be run is found before any tab closes: the
// change is refused with why, and the tabs go on untouched on the shell.
class MissingFullBrowserTest : public ProfileBinaryOnChromiumTest {
protected:
    void SetUp() override {
        m_full_binary = m_folder.path() / "missing" / "chromium";
        ProfileBinaryOnChromiumTest::SetUp();
    }
};

TEST_F(MissingFullBrowserTest, AnExtensionForAProfileWhoseFullBrowserIsMissingSaysWhyAndLeavesItsTabsAsTheyAre) {
    ASSERT_NO_FATAL_FAILURE(show_tab_of_p1());
    // Gone with a reload: the page was never reloaded.
    ASSERT_EQ(read_page("shown", "marked", "(window.bcKept = 'kept', 'marked')"), std::optional<std::string>("marked"));
    const pid_t before = process("p1");
    ASSERT_NO_FATAL_FAILURE(add_extension("p1"));
    (void)m_events.take();
    changed("p1");
    const std::string why = "This profile's browser cannot restart to load extensions: " +
                            (m_folder.path() / "missing" / "chromium").string() +
                            " cannot be found: No such file or directory";
    ASSERT_TRUE(wait_for_event(restart_event(true, why))) << ::testing::PrintToString(m_events.seen());
    m_app->settle();
    EXPECT_EQ(restart_events(), 1u);
    EXPECT_FALSE(m_events.contains(event("suspend-tab-event", "shown")));
    EXPECT_EQ(process("p1"), before);
    EXPECT_EQ(read_page("shown", "kept", "window.bcKept"), std::optional<std::string>("kept"));
    EXPECT_TRUE(testing::test_tabs().tab_browser("shown"));
}

// The full browser's process takes longer to start than a priming may wait.
class SlowFullBrowserStartTest : public ProfileBinaryOnChromiumTest {
protected:
    void SetUp() override {
        m_full_start_delay_s = 5;
        ProfileBinaryOnChromiumTest::SetUp();
    }
    Json page_tab_args(const std::string& id) { return tab_args(id, m_pages->url("/page", {{"title", id}}), "p1"); }
};

// Tabs with page scripts whose browsers wait for the restart onto the other
// binary, one moved there within seconds of its first priming, one created
// meanwhile: both end on their URLs with their scripts, never on the
// priming page.
TEST_F(SlowFullBrowserStartTest, TabsWithPageScriptsWaitingForAStartingProcessEndOnTheirUrlsWithTheirScripts) {
    ASSERT_EQ(m_app->invoke("create_browser_tab", page_tab_args("moved")).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("tab-in-memory-event", "moved")));
    ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "moved"}}).value, Json(nullptr));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "moved")));

    ASSERT_NO_FATAL_FAILURE(add_extension("p1"));
    (void)m_events.take();
    changed("p1");
    ASSERT_TRUE(wait_for_event(restart_event(true)));
    ASSERT_EQ(m_app->invoke("create_browser_tab", page_tab_args("created")).value, Json(true));
    ASSERT_TRUE(wait_for_event(event("frame-presented-event", "moved")));
    EXPECT_EQ(program(process("p1")), std::string(chromium::k_chromium_window_binary));
    for (const char* id : {"moved", "created"}) {
        SCOPED_TRACE(id);
        expect_primed_page(id, id);
    }
}

}  // namespace
}  // namespace bc::plugins::browser
