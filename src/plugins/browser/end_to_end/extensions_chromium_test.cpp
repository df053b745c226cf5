// The extension commands on Debian's Chromium through the real dispatcher:
// it has no extension manager, so each command gives its no-manager answer
// and its warning, for a real tab and for an unknown one.

#include <gtest/gtest.h>

#include "platform/cef/contract/page_server.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"

namespace bc::plugins::browser {
namespace {

namespace chromium = platform::cef::chromium;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;

// Upper bound for each wait here: the tab's first event, a case's log lines and the stop of the
// application.
constexpr auto kExtensionWait = std::chrono::seconds(60);

// One Chromium and one page server per test. SetUp starts the server before the application, and
// TearDown stops them in the opposite order, so the tab's page has its server for as long as the
// application runs.
class ExtensionsOnChromiumTest : public ::testing::Test {
protected:
    // A skip or a failed assertion returns from here at once. GoogleTest still calls TearDown
    // then, which finds m_engine null.
    void SetUp() override {
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        // Must come before the application starts, and the result is kept in a field so that it
        // lasts beyond the end of the test body.
        m_variables = testing::private_folders(m_folder.path());
        auto server = platform::cef::contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
        m_engine = testing::start_chromium_tab_app(m_app, m_events, {"end-load-event"});
    }
    void TearDown() override {
        // Null when SetUp left early; m_pages may be null then too, so nothing below may be
        // touched.
        if (!m_engine) return;
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, kExtensionWait);
        m_pages->stop();
    }

    // Declared first and so destroyed last, after the variables that were made from its path.
    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::unique_ptr<platform::cef::contract::PageServer> m_pages;
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
};

// Builds a table of commands with the exact reply and log lines of each, then runs it in order
// against one application. The order is part of the test, because the first command leaves a cache
// that the second one reads.
TEST_F(ExtensionsOnChromiumTest, EveryCommandGivesItsNoManagerAnswerForARealAndAnUnknownTab) {
    Json args = {{"id", "t1"},
                 {"url", m_pages->url("/page", {})},
                 {"profileId", "p1"},
                 {"rect", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}},
                 {"scrollPos", {{"x", 0}, {"y", 0}}}};
    ASSERT_EQ(m_app->invoke("create_browser_tab", args).value, Json(true));
    // The first event shows that the tab is up. The log is emptied only after it, so that lines
    // from the start don't count towards the first case.
    ASSERT_TRUE(testing::wait_until([&] { return !m_events.seen().empty(); }, kExtensionWait));
    (void)m_app->take_log("brindlecourt_lib::plugins::browser::extensions");
    // `lines` is the full list in order, not a selection: an additional line fails the case as
    // much as a missing one.
    struct Case {
        std::string command;
        Json args;
        Json reply;
        std::vector<std::string> lines;
    };
    // The two list_extensions cases belong together. The first misses the cache and seeds it with
    // 0 extensions; the second expects no lines, which shows that an empty list counts as cached
    // too.
    std::vector<Case> cases = {
        {"list_extensions",
         Json::object(),
         Json::array(),
         {"DEBUG [extensions] list_all: cache miss, dispatching visit_all to UI thread",
          "WARN [extensions] list_all: extension_manager_get_global returned None",
          "DEBUG [extensions] list_all: seeded cache with 0 extensions"}},
        {"list_extensions", Json::object(), Json::array(), {}},
        {"get_extension", {{"id", "e"}}, nullptr, {"DEBUG [extensions] get_one: found=false"}},
        {"set_extension_enabled",
         {{"id", "e"}, {"enabled", false}},
         "noRegistry",
         {"WARN [extensions] set_enabled: extension_manager_get_global returned None"}},
        {"uninstall_extension",
         {{"id", "e"}},
         "noRegistry",
         {"WARN [extensions] uninstall: extension_manager_get_global returned None"}},
    };
    // A real tab gets past the lookup and meets the absent manager; for "gone" most commands stop
    // at the lookup with a "not found" warning.
    for (const std::string tab : {"t1", "gone"}) {
        const bool real = tab == "t1";
        const Json ids = {{"browserId", tab}, {"extId", "e"}};
        Json rect = ids;
        for (const char* k : {"x", "y", "width", "height"}) rect[k] = 2;
        Json item = ids;
        item["itemId"] = "i";
        // `op` is the name used in the log, which can differ from the command:
        // close_all_extension_popups logs "close_all_popups" here, but "close_all_popups_for_tab"
        // once the tab is found.
        const auto missing = [&](const std::string& op) {
            return "WARN [extensions] " + op + ": browser '" + tab + "' not found";
        };
        const std::string show =
            "DEBUG [extensions] show_popup: browser_id=" + tab + " ext_id=e screen_anchor_rect=(2, 2, 2x2)";
        const std::string no_popup =
            "WARN [extensions] show_popup: open_action_popup = 0 (unknown/disabled ext, no "
            "default_popup or detached tab) ext_id=e";
        cases.push_back(
            {"show_extension_popup", rect, 0,
             real ? std::vector<std::string>{show,
                                             "WARN [extensions] show_popup: extension_manager_get_global returned None",
                                             no_popup}
                  : std::vector<std::string>{show, missing("show_popup")}});
        cases.push_back({"click_extension_action",
                         rect,
                         "none",
                         {real ? "WARN [extensions] click_action: extension_manager_get_global returned None"
                               : missing("click_action")}});
        // Icon and badge don't need the tab. For "gone" a DEBUG line about the global fallback
        // comes first and the same warning follows, so two lines are expected instead of one.
        std::vector<std::string> icon{
            "WARN [extensions] get_action_icon: extension_manager_get_global returned None (ext_id=e)"};
        std::vector<std::string> badge{
            "WARN [extensions] get_action_badge: extension_manager_get_global returned None (ext_id=e)"};
        if (!real) {
            icon.insert(
                icon.begin(),
                "DEBUG [extensions] get_action_icon: browser 'gone' not found, fall back to global icon (ext_id=e)");
            badge.insert(
                badge.begin(),
                "DEBUG [extensions] get_action_badge: browser 'gone' not found, fall back to global badge (ext_id=e)");
        }
        cases.push_back({"get_extension_action_icon", ids, nullptr, icon});
        cases.push_back({"get_extension_action_badge", ids, nullptr, badge});
        cases.push_back(
            {"get_extension_action_context_menu",
             ids,
             Json::array(),
             {real ? "WARN [extensions] get_action_context_menu: extension_manager_get_global returned None (ext_id=e)"
                   : missing("get_action_context_menu")}});
        cases.push_back(
            {"execute_extension_action_context_menu", item, false,
             real ? std::vector<
                        std::string>{"WARN [extensions] execute_action_context_menu: "
                                     "extension_manager_get_global returned None",
                                     "WARN [extensions] execute_action_context_menu: failed (ext_id=e, item_id=i)"}
                  : std::vector<std::string>{missing("execute_action_context_menu")}});
        cases.push_back({"close_extension_popup",
                         ids,
                         nullptr,
                         {real ? "WARN [extensions] close_popup: extension_manager_get_global returned None"
                               : missing("close_popup")}});
        cases.push_back(
            {"close_all_extension_popups",
             {{"browserId", tab}},
             nullptr,
             {real ? "WARN [extensions] close_all_popups_for_tab: extension_manager_get_global returned None"
                   : missing("close_all_popups")}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        // A wrong reply lets the remaining cases run, whereas the wait below ends the test: lines
        // that come late would be counted for the next case.
        EXPECT_EQ(m_app->invoke(c.command, c.args).value, c.reply);
        // The closes answer before their posted work runs: wait for its lines.
        std::vector<std::string> lines;
        // Lines are gathered over several polls: with two expected, one may come now and one
        // later. A case that expects none is done after the first poll.
        ASSERT_TRUE(testing::wait_until(
            [&] {
                for (auto& line : m_app->take_log("brindlecourt_lib::plugins::browser::extensions")) {
                    lines.push_back(std::move(line));
                }
                return lines.size() >= c.lines.size();
            },
            kExtensionWait));
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace bc::plugins::browser
