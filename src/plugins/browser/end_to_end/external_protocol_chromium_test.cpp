// Links a page cannot load itself, on Debian's Chromium: the desktop's opener
// (xdg-open in its generic mode, which hands the URL to $BROWSER, here a
// script that writes its arguments down) gets a mail link, never one of the
// application's own scheme, whether the page navigates to it or the user
// clicks it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/external_launch.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/browser/dialogs/external_protocol.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace chromium = platform::cef::chromium;
using platform::shell::testing::RunningApp;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;

constexpr auto k_external_wait = std::chrono::seconds(20);
constexpr std::string_view k_external_log = "brindlecourt_lib::plugins::browser::external_protocol";

class ExternalProtocolOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        ASSERT_FALSE(m_folder.path().empty());
        m_variables = testing::private_folders(m_folder.path());
        m_stub = m_folder.path() / "browser.sh";
        m_args = m_folder.path() / "args";
        std::ofstream(m_stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << m_args.native()
                              << "'; done\n";
        std::filesystem::permissions(m_stub, std::filesystem::perms::owner_all);
        // Set before Chromium starts, so that a launch of its own would land
        // in the same script.
        m_variables.push_back(std::make_unique<ScopedVariable>("BROWSER", m_stub.native()));
        m_variables.push_back(std::make_unique<ScopedVariable>("XDG_CURRENT_DESKTOP", "X-Generic"));
        cef::set_external_opener({});
        external_protocol::testing::set_clock(nullptr);
        auto server = cef::contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
        m_engine = testing::start_chromium_tab_app(m_app, m_events, {"tab-in-memory-event", "external-protocol-event"});
    }

    void TearDown() override {
        if (!m_engine) return;
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, k_external_wait);
        m_pages->stop();
        cef::set_external_opener({});
    }

    // A shown tab of 400 x 300 at the top left, once its page has loaded.
    void show_page(const std::string& id) {
        const Json args = {{"id", id},
                           {"url", m_pages->url("/page", {{"title", "links"}})},
                           {"profileId", "p1"},
                           {"rect", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}},
                           {"scrollPos", {{"x", 0}, {"y", 0}}},
                           {"scripts", Json::array()}};
        ASSERT_EQ(m_app->invoke("create_browser_tab", args).value, Json(true));
        ASSERT_TRUE(testing::wait_until(
            [&] { return m_events.contains(R"(tab-in-memory-event {"status":"ok","data":{"id":")" + id + R"("}})"); },
            k_external_wait));
        ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", id}}).value, Json(nullptr));
        // The tab is in memory before its page has finished loading.
        std::optional<std::string> ready;
        ASSERT_TRUE(testing::wait_until(
            [&] {
                ready = read_page(id, "ready", "document.readyState");
                return ready == std::optional<std::string>("complete");
            },
            k_external_wait))
            << ready.value_or("(nothing)");
    }

    std::optional<std::string> read_page(const std::string& id, const std::string& name,
                                         const std::string& expression) {
        return testing::read_page(*m_pages, id, name, expression, k_external_wait);
    }

    // A click of the left button at (x, y): real input events, as a user's.
    void click(const std::string& id, int x, int y) {
        int n = 0;
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            const bool sent = m_app->on_main([&] {
                const auto browser = testing::test_tabs().tab_browser(id);
                return browser &&
                       browser->host()->send_dev_tools_message(json::dump(Json{
                           {"id", 1'900'000 + ++m_clicks * 2 + n},
                           {"method", "Input.dispatchMouseEvent"},
                           {"params", {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}}}));
            });
            ++n;
            ASSERT_TRUE(sent);
        }
    }

    std::vector<std::string> launched() const {
        std::vector<std::string> lines;
        std::ifstream in(m_args);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The external-protocol log lines until one holds `needle` (or the wait
    // ends), all of them.
    std::vector<std::string> log_until(std::string_view needle) {
        std::vector<std::string> lines;
        (void)testing::wait_until(
            [&] {
                for (auto& line : m_app->take_log(k_external_log)) lines.push_back(std::move(line));
                for (const auto& line : lines) {
                    if (line.find(needle) != std::string::npos) return true;
                }
                return false;
            },
            k_external_wait);
        return lines;
    }

    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::filesystem::path m_stub;
    std::filesystem::path m_args;
    std::unique_ptr<cef::contract::PageServer> m_pages;
    std::optional<RunningApp> m_app;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
    testing::TabEventRecorder m_events;
    int m_clicks = 0;
};

TEST_F(ExternalProtocolOnChromiumTest, APageNeverHandsTheApplicationsOwnSchemeToTheDesktopAndAMailLinkStillGoes) {
    ASSERT_NO_FATAL_FAILURE(show_page("links"));
    (void)m_app->take_log(k_external_log);
    const std::string warning = "WARN admit_launch: tab 'links': refusing a link of the application's own scheme: ";

    // The page's own navigation.
    store::execute_script_in_tab(testing::test_tabs(), "links",
                                 "location.href = 'brindlecourt://open?url=https%3A%2F%2Fevil.test%2F';", "");
    EXPECT_EQ(log_until("own scheme"),
              std::vector<std::string>{warning + "'brindlecourt://open?url=https%3A%2F%2Fevil.test%2F'"});

    // A link the user clicks, a second later (the tab's launches are one a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(read_page("links", "link",
                        "(document.body.insertAdjacentHTML('beforeend', '<a id=\"own\" "
                        "href=\"BrindleCourt://open?url=https://evil.test/\" style=\"position:fixed;left:0;top:0;"
                        "width:400px;height:300px;display:block\">x</a>'), 'made')"),
              std::optional<std::string>("made"));
    ASSERT_NO_FATAL_FAILURE(click("links", 100, 100));
    EXPECT_EQ(log_until("own scheme"),
              // Chromium hands the scheme on lower-cased.
              std::vector<std::string>{warning + "'brindlecourt://open?url=https://evil.test/'"});

    // A mail link the user clicks still reaches the desktop, once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(read_page("links", "mail", "(document.getElementById('own').href = 'mailto:someone@a.test', 'changed')"),
              std::optional<std::string>("changed"));
    ASSERT_NO_FATAL_FAILURE(click("links", 100, 100));
    ASSERT_TRUE(testing::wait_until([&] { return !launched().empty(); }, k_external_wait));
    ASSERT_TRUE(testing::wait_until([] { return cef::external_launches_running() == 0; }, k_external_wait));
    EXPECT_EQ(launched(), std::vector<std::string>{"mailto:someone@a.test"});
    EXPECT_TRUE(testing::wait_until(
        [&] { return m_events.contains(R"(external-protocol-event "mailto:someone@a.test")"); }, k_external_wait));
    EXPECT_EQ(m_app->take_log(k_external_log), std::vector<std::string>{});
}

}  // namespace
}  // namespace bc::plugins::browser
