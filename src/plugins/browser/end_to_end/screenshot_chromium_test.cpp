// A canvas app's preview captured from a real page on Debian's Chromium: the
// tab's page is read through DevTools, decoded and scaled to the asked size.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/screenshot/capture.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace chromium = platform::cef::chromium;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;
using platform::shell::testing::RunningApp;

// Opens a tab on a page of one colour, captures it through the screenshot code at three sizes and
// checks every byte of the result. The fixture redirects the environment's folders and starts the
// page server before the application with its engine. The test must see both a presented frame and
// the page's own load end before it resolves the window to capture. This one bound serves the
// capture, both waits and the shutdown.
constexpr auto kShotWait = std::chrono::seconds(20);

class ScreenshotOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first capture of a fresh page waits on a compositor that a
        // loaded machine may hold back for seconds.
        screenshot::set_capture_timeout(kShotWait);
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        ASSERT_FALSE(m_folder.path().empty());
        for (const char* name :
             {"HOME", "APP_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            // Each variable gets a folder of its own name, so HOME becomes HOME inside m_folder.
            // The objects sit in a member declared after m_folder, so they are destroyed before
            // the folder is.
            m_variables.push_back(std::make_unique<ScopedVariable>(name, (m_folder.path() / name).string()));
        }
        auto server = cef::contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
        m_engine = testing::start_chromium_tab_app(m_app, m_events, {"frame-presented-event", "end-load-event"});
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp; without an engine there may be no
        // application or page server to stop.
        if (!m_engine) return;
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, kShotWait);
        m_pages->stop();
    }

    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::unique_ptr<cef::contract::PageServer> m_pages;
    std::optional<RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
};

TEST_F(ScreenshotOnChromiumTest, AOneColourPageIsCapturedAtTheAskedSizeInItsColour) {
    const Json args = {{"id", "s"},
                       {"url", m_pages->url("/solid", {{"rgb", "0a641e"}})},
                       {"profileId", "p1"},
                       {"rect", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}},
                       {"scrollPos", {{"x", 0}, {"y", 0}}}};
    ASSERT_EQ(m_app->invoke("create_browser_tab", args).value, Json(true));
    ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "s"}}).value, Json(nullptr));
    ASSERT_TRUE(testing::wait_until(
        [&] { return m_events.contains(R"(frame-presented-event {"status":"ok","data":{"id":"s"}})"); }, kShotWait));
    // The first frame may be the creation's blank page: a capture then could
    // meet the page between it and the colour's.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            for (const auto& line : m_events.seen()) {
                // The address is matched as well as the event name, since the blank page's load
                // end would otherwise satisfy the wait.
                if (line.starts_with("end-load-event") && line.find("/solid") != std::string::npos) return true;
            }
            return false;
        },
        kShotWait))
        << ::testing::PrintToString(m_events.seen());
    auto window = screenshot::resolve_capture_target(testing::test_tabs(), "s");
    ASSERT_TRUE(window) << window.error().message;
    struct Size {
        std::uint32_t width, height;
    };
    // The tab is 1280x800: the first size is a quarter of it each way, the second equals it, and
    // 37x23 has a slightly different aspect ratio (1.609 against 1.6).
    for (const Size size : {Size{320, 200}, Size{1280, 800}, Size{37, 23}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        auto rgba = screenshot::capture_window_rgba(testing::test_tabs(), *window, size.width, size.height);
        ASSERT_TRUE(rgba) << rgba.error().message;
        ASSERT_EQ(rgba->size(), std::size_t{size.width} * size.height * 4);
        // The page's 0a641e, read as hexadecimal pairs, is 10, 100, 30; the fourth byte is full
        // opacity.
        const std::uint8_t expected[4] = {10, 100, 30, 255};
        std::size_t off = 0;
        for (std::size_t i = 0; i < rgba->size(); ++i) {
            // i % 4 picks the channel, and a difference of up to 2 passes, so red may be 8 to 12.
            // Going through uint8_t first keeps 255 from becoming -1 where the buffer's elements
            // are signed. Misses are counted, so a wrong image gives one failure instead of up to
            // 4,096,000.
            if (std::abs(static_cast<int>(static_cast<std::uint8_t>((*rgba)[i])) - expected[i % 4]) > 2) ++off;
        }
        EXPECT_EQ(off, 0u);
    }
}

}  // namespace
}  // namespace bc::plugins::browser
