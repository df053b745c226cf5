// Browser events on their way to real pages: the loopback bridge in front of
// a running shell, with a page's WebSocket per window.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/events/events.hpp"

namespace {

using namespace bc::plugins::browser::events;
namespace shell = bc::platform::shell;
using shell::bridge::testing::BridgeSocket;

class BrowserEventDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        shell::testing::RunningAppOptions options;
        for (const char* label : {"main", "passwords"}) {
            shell::WindowConfig window;
            window.label = label;
            options.windows.push_back(window);
        }
        m_app = std::make_unique<shell::testing::RunningApp>(std::move(options));
        shell::testing::clear_global_app_handle();
        ASSERT_TRUE(shell::set_global_app_handle(m_app->app()));
        m_host = shell::make_bridge_host(m_app->app());
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
        m_app->app().set_frontend_sink(shell::bridge_sink(m_bridge));
    }
    void TearDown() override {
        m_bridge.stop();
        shell::testing::clear_global_app_handle();
        m_app.reset();
    }

    BridgeSocket connect(std::string_view label) { return {m_port, m_app->app().webview(label)->token()}; }

    // A round trip: the frames sent before it have been read by then.
    static void settle(BridgeSocket& ws) {
        ws.send(R"({"id":1,"cmd":"no-such-command"})");
        EXPECT_TRUE(bc::Json::parse(ws.receive()).contains("id"));
    }

    std::unique_ptr<shell::testing::RunningApp> m_app;
    std::shared_ptr<shell::bridge::BridgeHost> m_host;
    shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
};

TEST_F(BrowserEventDelivery, TargetedEventsReachOnlyTheirLabelAndListeningPagesOnlyTheirNames) {
    auto main_all = connect("main");
    auto main_loading = connect("main");
    auto passwords = connect("passwords");
    main_loading.send(R"({"listen":"browser-loading-event"})");
    for (auto* ws : {&main_all, &main_loading, &passwords}) settle(*ws);

    const auto& app = m_app->app();
    ASSERT_TRUE(
        emit_to(app, "main",
                TextSelectionActionEvent{EventTextSelectionActionData{"t1", TextSelectionAction::AskAi, "words"}}));
    ASSERT_TRUE(emit_named_to(app, "passwords", "password-added-event",
                              bc::Json{{"url", "u"}, {"username", "n"}, {"password", "p"}, {"note", ""}}));
    ASSERT_TRUE(emit(app, ok_event<BrowserLoadingEvent>(EventBrowserLoadingData{"t1", 0.5 * 100.0})));

    const std::string loading =
        R"({"event":"browser-loading-event","payload":{"status":"ok","data":{"id":"t1","percent":50.0}}})";
    // Each socket's messages come in emission order: what a socket was not
    // meant to get would arrive before the loading event.
    EXPECT_EQ(main_all.receive(),
              R"({"event":"text-selection-action-event","payload":{"tabId":"t1","action":"askAi","text":"words"}})");
    EXPECT_EQ(main_all.receive(), loading);
    EXPECT_EQ(main_loading.receive(), loading);
    EXPECT_EQ(passwords.receive(),
              R"({"event":"password-added-event","payload":{"url":"u","username":"n","password":"p","note":""}})");
    EXPECT_EQ(passwords.receive(), loading);
}

TEST_F(BrowserEventDelivery, APageThatNeverReadsIsDroppedByItsBoundedQueueAndOthersGoOn) {
    auto stalled = connect("main");
    auto other = connect("main");
    other.send(R"({"listen":"nav-state-event"})");
    settle(stalled);
    settle(other);

    constexpr int k_events = 100'000;
    for (int i = 0; i < k_events; ++i) {
        ASSERT_TRUE(emit(m_app->app(), ok_event<BrowserLoadingEvent>(EventBrowserLoadingData{"t1", i / 1000.0})));
    }
    ASSERT_TRUE(emit(m_app->app(), ok_event<NavStateEvent>(EventNavStateData{"t1", false, true, false, false})));
    EXPECT_EQ(other.receive(),
              R"({"event":"nav-state-event","payload":{"status":"ok","data":{"id":"t1","is_loading":false,)"
              R"("can_back":true,"can_forward":false,"popup_open":false}}})");

    // The stalled page finds what reached its socket before the bridge let
    // it go, then the end of the connection.
    int received = 0;
    try {
        for (;;) {
            (void)stalled.receive();
            ++received;
        }
    } catch (const std::exception&) {}
    EXPECT_LT(received, k_events);
}

// Two applications in one process, the process-wide handle naming the
// first: an event given the second reaches only the second, whether sent to
// all its windows or to one label.
TEST_F(BrowserEventDelivery, AnEventReachesTheApplicationItIsGivenAndNotTheProcessWideOne) {
    shell::testing::RunningAppOptions options;
    shell::WindowConfig window;
    window.label = "main";
    options.windows.push_back(window);
    options.record_events = {"browser-loading-event", "text-selection-action-event"};
    shell::testing::RunningApp other(std::move(options));
    auto main = connect("main");
    settle(main);

    ASSERT_TRUE(emit(other.app(), ok_event<BrowserLoadingEvent>(EventBrowserLoadingData{"t1", 25.0})));
    ASSERT_TRUE(
        emit_to(other.app(), "main",
                TextSelectionActionEvent{EventTextSelectionActionData{"t1", TextSelectionAction::AskAi, "words"}}));
    EXPECT_EQ(other.events(),
              (std::vector<bc::Json>{bc::Json::parse(R"({"status":"ok","data":{"id":"t1","percent":25.0}})"),
                                     bc::Json::parse(R"({"tabId":"t1","action":"askAi","text":"words"})")}));
    // The first application's page gets only what was given to it.
    ASSERT_TRUE(emit(m_app->app(), ok_event<NavStateEvent>(EventNavStateData{"t1", false, true, false, false})));
    EXPECT_EQ(main.receive(),
              R"({"event":"nav-state-event","payload":{"status":"ok","data":{"id":"t1","is_loading":false,)"
              R"("can_back":true,"can_forward":false,"popup_open":false}}})");
}

}  // namespace
