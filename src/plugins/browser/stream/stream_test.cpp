// Streamed tabs on the model engine, through the real dispatcher and the
// real loopback bridge: frames as binary messages to the connection that
// asked, the bounds, the input and the viewport.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/browser/tab_core/cdp.hpp"
#include "plugins/browser/tabs/client.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/browser/tabs/testing_tab_bridge.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "util/base64.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace wire = platform::shell::bridge::wire;
using platform::shell::bridge::testing::BridgeSocket;
using platform::shell::testing::RunningApp;

constexpr auto k_guard = std::chrono::seconds(20);

Json tab_args(const std::string& id) {
    return Json{{"id", id},
                {"url", "https://example.org/" + id},
                {"profileId", "p1"},
                {"rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}},
                {"scrollPos", {{"x", 0}, {"y", 0}}}};
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        auto options = testing::tab_app_options();
        options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
        m_app.emplace(std::move(options));
        m_engine = cef::model::ModelEngine::on_shell(m_app->app());
        m_engine->set_strict(true);
        ASSERT_TRUE(cef::install_engine(m_engine));
        m_bridge.start(*m_app);
    }

    void TearDown() override {
        for (const auto& id : testing::test_tabs().ids()) (void)store::close_tab(testing::test_tabs(), id);
        settle();
        m_bridge.stop();
        EXPECT_EQ(m_engine->violations(), std::vector<std::string>{});
        testing::end_tab_core(m_app, *m_engine);
    }

    void settle() { testing::settle_tab_work(*m_app); }

    // A shown tab with a browser.
    void shown_tab(const std::string& id) {
        ASSERT_EQ(m_app->invoke("create_browser_tab", tab_args(id)).value, Json(true));
        settle();
        ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", id}}).kind,
                  platform::shell::InvokeOutcome::Kind::Resolved);
        settle();
        ASSERT_TRUE(testing::test_tabs().is_tab_showable(id));
    }

    // Tab "a" shown and streamed to `ws` (call 1), its first frame taken;
    // with the count of presses it was sent so far.
    std::function<std::size_t()> streamed_a(BridgeSocket& ws) {
        shown_tab("a");
        EXPECT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
        (void)next_frame(ws);
        settle();
        return [this] { return sent_methods("a", "Input.dispatchMouseEvent").size(); };
    }

    // The next message of the socket that is not a frame (an event or a reply).
    // The next text message; frames in between are passed over, for 30 s at
    // most (frames keep coming, so the socket's own guard never ends it).
    static Json next_json(BridgeSocket& ws) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            std::string message = ws.receive();
            if (!ws.got_binary()) return Json::parse(message);
        }
        throw std::runtime_error("no text message within 30 s");
    }
    static Json call(BridgeSocket& ws, std::uint64_t id, std::string_view cmd, const Json& args) {
        return testing::TabBridge::call(ws, id, cmd, args);
    }
    // The next frame of the socket.
    static std::pair<wire::TabFrameHeader, std::string> next_frame(BridgeSocket& ws) {
        for (;;) {
            std::string message = ws.receive();
            if (!ws.got_binary()) continue;
            auto read = wire::read_binary_message(message);
            EXPECT_TRUE(read) << read.error().to_string();
            if (!read) return {};
            EXPECT_EQ(read->kind, wire::BinaryKind::TabFrame);
            return {read->frame, std::string(read->bytes)};
        }
    }

    std::vector<std::string> sent_methods(const std::string& id, std::string_view method) {
        std::vector<std::string> found;
        const auto browser = testing::test_tabs().tab_browser(id);
        if (!browser) return found;
        for (const auto& message : m_engine->dev_tools_sent(browser->identifier())) {
            auto parsed = Json::parse(message);
            if (parsed["method"] == method) found.push_back(json::dump(parsed["params"]));
        }
        return found;
    }

    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabBridge m_bridge;
};

TEST_F(StreamTest, FramesGoAsBinaryMessagesToTheAskingConnectionOnlyAtTheShownSize) {
    shown_tab("a");
    BridgeSocket asking(m_bridge.port(), m_bridge.token());
    BridgeSocket other(m_bridge.port(), m_bridge.token());
    EXPECT_EQ(call(asking, 1, "start_browser_tab_stream", {{"id", "a"}, {"devicePixelRatio", 2}}),
              Json::parse(R"({"id":1,"ok":"streaming"})"));

    // The first frame may have come before the reply; from there on the
    // sequence numbers count up by one.
    std::uint64_t expected_sequence = next_frame(asking).first.sequence + 1;
    EXPECT_LE(expected_sequence, 2u);
    for (int i = 0; i < 3; ++i) {
        auto [header, jpeg] = next_frame(asking);
        SCOPED_TRACE(i);
        EXPECT_EQ(header, (wire::TabFrameHeader{"a", 600, 400, expected_sequence++}));
        EXPECT_EQ(stream::jpeg_size(jpeg), (std::pair<std::uint32_t, std::uint32_t>{600, 400}));
    }
    // The page lays out at its shown size; frames come at that size times the ratio.
    settle();
    EXPECT_EQ(sent_methods("a", "Emulation.setDeviceMetricsOverride").back(),
              R"({"width":300,"height":200,"deviceScaleFactor":2.0,"mobile":false})");
    EXPECT_EQ(sent_methods("a", "Page.startScreencast").back(),
              R"({"format":"jpeg","quality":80,"maxWidth":600,"maxHeight":400,"everyNthFrame":1})");
    // Every frame the engine sent was acknowledged, none more.
    EXPECT_GE(sent_methods("a", "Page.screencastFrameAck").size(), 3u);

    // The other connection of the same page got no frame: its first message is its own reply.
    EXPECT_EQ(call(other, 5, "stop_browser_tab_stream", {{"id", "a"}}),
              Json::parse(R"({"id":5,"err":{"code":403,"message":"This web app is shown in another window."}})"));

    // A resize re-lays the page out and re-sizes the frames.
    ASSERT_EQ(
        m_app->invoke("set_browser_rect", Json{{"id", "a"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}}).kind,
        platform::shell::InvokeOutcome::Kind::Resolved);
    for (;;) {
        auto [header, jpeg] = next_frame(asking);
        if (header.width == 640) {
            EXPECT_EQ(header.height, 480u);
            break;
        }
    }
    EXPECT_EQ(sent_methods("a", "Emulation.setDeviceMetricsOverride").back(),
              R"({"width":320,"height":240,"deviceScaleFactor":2.0,"mobile":false})");

    // Starting again with another ratio (the window moved to another screen)
    // re-scales the same stream.
    EXPECT_EQ(call(asking, 2, "start_browser_tab_stream", {{"id", "a"}, {"devicePixelRatio", 1}}),
              Json::parse(R"({"id":2,"ok":"streaming"})"));
    for (;;) {
        auto [header, jpeg] = next_frame(asking);
        if (header.width == 320) {
            EXPECT_EQ(header.height, 240u);
            break;
        }
    }

    // The other window takes the page over: the asking one is told why its
    // stream stopped, the frames go to the other, and the asking one is
    // refused until it takes it back.
    EXPECT_EQ(call(other, 6, "start_browser_tab_stream", {{"id", "a"}, {"takeOver", true}}),
              Json::parse(R"({"id":6,"ok":"streaming"})"));
    for (;;) {
        const Json message = next_json(asking);
        if (message.value("event", "") != "tab-stream-state-event") continue;
        EXPECT_EQ(json::dump(message["payload"]),
                  R"({"status":"ok","data":{"id":"a","state":"stopped","reason":"shown elsewhere"}})");
        break;
    }
    EXPECT_EQ(next_frame(other).first.tab_id, "a");
    EXPECT_EQ(call(asking, 7, "send_browser_tab_input", {{"id", "a"}, {"event", {{"type", "focus"}}}}),
              Json::parse(R"({"id":7,"err":{"code":403,"message":"This web app is shown in another window."}})"));
    EXPECT_EQ(call(asking, 8, "start_browser_tab_stream", {{"id", "a"}, {"takeOver", true}}),
              Json::parse(R"({"id":8,"ok":"streaming"})"));
    EXPECT_EQ(next_frame(asking).first.tab_id, "a");
}

TEST_F(StreamTest, StreamAndInputCallsAnswerClearErrors) {
    shown_tab("a");
    ASSERT_EQ(m_app->invoke("create_browser_tab", tab_args("hidden")).value, Json(true));
    settle();
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"start_browser_tab_stream", {{"id", "nope"}}, R"({"code":404,"message":"tab 'nope' not found"})"},
        {"start_browser_tab_stream", {{"id", "hidden"}}, R"({"code":409,"message":"tab 'hidden' is not shown"})"},
        {"start_browser_tab_stream",
         {{"id", "a"}, {"devicePixelRatio", 9}},
         R"({"code":400,"message":"devicePixelRatio must be a number from 0.5 to 4"})"},
        {"start_browser_tab_stream",
         {{"id", "a"}, {"devicePixelRatio", "2"}},
         R"({"code":400,"message":"devicePixelRatio must be a number from 0.5 to 4"})"},
        {"stop_browser_tab_stream", {{"id", "a"}}, R"({"code":404,"message":"tab 'a' has no stream"})"},
        {"send_browser_tab_input",
         {{"id", "nope"}, {"event", {{"type", "focus"}}}},
         R"({"code":404,"message":"tab 'nope' not found"})"},
        {"send_browser_tab_input",
         {{"id", "hidden"}, {"event", {{"type", "focus"}}}},
         R"({"code":409,"message":"tab 'hidden' is not shown"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", 3}},
         R"({"code":400,"message":"input event must be an object"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "jump"}}}},
         R"({"code":400,"message":"unknown input event type `jump`"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "pointerDown"}, {"x", 1}}}},
         R"({"code":400,"message":"input event field `y` is missing"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "pointerDown"}, {"x", 301}, {"y", 1}}}},
         R"({"code":400,"message":"input event field `x` is out of range"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "pointerUp"}, {"x", 1}, {"y", "1"}}}},
         R"({"code":400,"message":"input event field `y` has the wrong type"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "pointerUp"}, {"x", 1}, {"y", 1}, {"button", "thumb"}}}},
         R"({"code":400,"message":"input event field `button` is out of range"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "keyDown"}, {"key", "a"}, {"code", "KeyA"}, {"x", 1}}}},
         R"({"code":400,"message":"unknown input event field `x`"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "keyDown"}, {"key", std::string(65, 'k')}, {"code", "KeyA"}}}},
         R"({"code":400,"message":"input event field `key` is longer than 64 bytes"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "paste"}, {"text", std::string(65537, 'p')}}}},
         R"({"code":400,"message":"input event field `text` is longer than 65536 bytes"})"},
        {"send_browser_tab_input",
         {{"id", "a"}, {"event", {{"type", "keyUp"}, {"key", "a"}, {"code", "KeyA"}, {"modifiers", 16}}}},
         R"({"code":400,"message":"input event field `modifiers` is out of range"})"},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + json::dump(c.args).substr(0, 120));
        const Json reply = call(ws, id, c.cmd, c.args);
        EXPECT_EQ(reply, (Json{{"id", id}, {"err", Json::parse(c.error)}}));
        ++id;
    }
    // None of the refused events reached the tab.
    settle();
    EXPECT_EQ(sent_methods("a", "Input.dispatchMouseEvent"), std::vector<std::string>{});
    EXPECT_EQ(sent_methods("a", "Input.dispatchKeyEvent"), std::vector<std::string>{});
    EXPECT_EQ(sent_methods("a", "Input.insertText"), std::vector<std::string>{});

    // Without a connection (a plain HTTP call) there is nowhere to stream to.
    const auto post = platform::shell::bridge::testing::post_invoke(m_bridge.port(), m_bridge.token(),
                                                                    "start_browser_tab_stream", R"({"id":"a"})");
    EXPECT_EQ(post.body, R"({"err":{"code":400,"message":"a tab stream needs the bridge's WebSocket"}})");
}

// Keys typed into a card pass the tab's keyboard handler: the close shortcut,
// on any layout, never reaches the page and asks the front end to confirm.
TEST_F(StreamTest, TheCloseShortcutTypedIntoACardOnAnyLayoutNeverReachesThePageAndAsksToQuit) {
    shown_tab("a");
    std::mutex mutex;
    std::vector<std::string> reasons;
    client::set_exit_request([&](const platform::shell::AppHandle&, std::string_view reason) {
        std::lock_guard lock(mutex);
        reasons.emplace_back(reason);
    });
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    struct Case {
        std::string name;
        Json event;
        bool reaches_page;
    };
    const std::vector<Case> cases = {
        {"Control+W", {{"type", "keyDown"}, {"key", "w"}, {"code", "KeyW"}, {"modifiers", 2}}, false},
        {"Control+Shift+W", {{"type", "keyDown"}, {"key", "W"}, {"code", "KeyW"}, {"modifiers", 10}}, false},
        {"Control+W on a Russian layout",
         {{"type", "keyDown"}, {"key", "\xD1\x86"}, {"code", "KeyW"}, {"modifiers", 2}},
         false},
        {"W", {{"type", "keyDown"}, {"key", "w"}, {"code", "KeyW"}, {"text", "w"}}, true},
        {"Control+W released", {{"type", "keyUp"}, {"key", "w"}, {"code", "KeyW"}, {"modifiers", 2}}, true},
        {"Alt+W", {{"type", "keyDown"}, {"key", "w"}, {"code", "KeyW"}, {"modifiers", 1}}, true},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sent_methods("a", "Input.dispatchKeyEvent").size();
        EXPECT_EQ(call(ws, id, "send_browser_tab_input", {{"id", "a"}, {"event", c.event}}),
                  (Json{{"id", id}, {"ok", "sent"}}));
        ++id;
        settle();
        EXPECT_EQ(sent_methods("a", "Input.dispatchKeyEvent").size(), before + (c.reaches_page ? 1 : 0));
        std::lock_guard lock(mutex);
        EXPECT_EQ(reasons,
                  c.reaches_page ? std::vector<std::string>{} : std::vector<std::string>{"tab-close-shortcut"});
        reasons.clear();
    }
    client::set_exit_request(nullptr);
}

TEST_F(StreamTest, InputReachesTheTabAsDevToolsEventsAndIsBoundedPerSecond) {
    shown_tab("a");
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    struct Case {
        Json event;
        std::string method;
        std::string params;  // empty: no DevTools call (focus goes through the host)
    };
    const std::vector<Case> cases = {
        {{{"type", "pointerDown"}, {"x", 10.5}, {"y", 20}, {"button", "left"}},
         "Input.dispatchMouseEvent",
         R"({"type":"mousePressed","x":10.5,"y":20.0,"button":"left","clickCount":1,"modifiers":0})"},
        {{{"type", "pointerMove"}, {"x", 0}, {"y", 200}, {"modifiers", 8}},
         "Input.dispatchMouseEvent",
         R"({"type":"mouseMoved","x":0.0,"y":200.0,"button":"none","clickCount":0,"modifiers":8})"},
        {{{"type", "wheel"}, {"x", 5}, {"y", 5}, {"deltaX", 0}, {"deltaY", -120}},
         "Input.dispatchMouseEvent",
         R"({"type":"mouseWheel","x":5.0,"y":5.0,"deltaX":0.0,"deltaY":-120.0,"modifiers":0})"},
        {{{"type", "keyDown"}, {"key", "a"}, {"code", "KeyA"}, {"text", "a"}},
         "Input.dispatchKeyEvent",
         R"({"type":"keyDown","key":"a","code":"KeyA","modifiers":0,"windowsVirtualKeyCode":65,"text":"a"})"},
        {{{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"modifiers", 2}},
         "Input.dispatchKeyEvent",
         R"({"type":"rawKeyDown","key":"Enter","code":"Enter","modifiers":2,"windowsVirtualKeyCode":13})"},
        {{{"type", "keyUp"}, {"key", "a"}, {"code", "KeyA"}},
         "Input.dispatchKeyEvent",
         R"({"type":"keyUp","key":"a","code":"KeyA","modifiers":0,"windowsVirtualKeyCode":65})"},
        // Another layout's letter is known by its key's place.
        {{{"type", "keyUp"}, {"key", "\xD1\x86"}, {"code", "KeyW"}},
         "Input.dispatchKeyEvent",
         R"({"type":"keyUp","key":"ц","code":"KeyW","modifiers":0,"windowsVirtualKeyCode":87})"},
        {{{"type", "paste"}, {"text", "caf\xC3\xA9"}}, "Input.insertText", R"({"text":"café"})"},
        {{{"type", "text"}, {"text", "x"}}, "Input.insertText", R"({"text":"x"})"},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.event));
        EXPECT_EQ(call(ws, id, "send_browser_tab_input", {{"id", "a"}, {"event", c.event}}),
                  (Json{{"id", id}, {"ok", "sent"}}));
        ++id;
        settle();
        const auto sent = sent_methods("a", c.method);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.params);
    }

    // Past the per-second budget moves are coalesced and keys refused. The
    // budget is per second, so the loop stops at the first answer that is
    // not "sent" (a slow machine may cross into the next second).
    std::string answer;
    for (int i = 0; i < 2 * stream::max_input_per_second && answer != "coalesced"; ++i) {
        const Json reply = call(ws, id++, "send_browser_tab_input",
                                {{"id", "a"}, {"event", {{"type", "pointerMove"}, {"x", 1}, {"y", 1}}}});
        answer = reply.value("ok", "");
    }
    ASSERT_EQ(answer, "coalesced");
    const Json refused = call(ws, id, "send_browser_tab_input",
                              {{"id", "a"}, {"event", {{"type", "keyDown"}, {"key", "b"}, {"code", "KeyB"}}}});
    EXPECT_EQ(refused, (Json{{"id", id}, {"err", {{"code", 429}, {"message", "too many input events for tab 'a'"}}}}));
}

// The renderer may take input before a size given just before it: input
// that comes while the size is on its way waits for the engine's answer, in
// order, and at most max_input_hold when no answer comes.
TEST_F(StreamTest, InputAfterAResizeWaitsForThePagesNewSizeInOrderAndAtMostItsBound) {
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    const auto presses = streamed_a(ws);
    const auto keys = [&] { return sent_methods("a", "Input.dispatchKeyEvent").size(); };
    const Json press = {{"type", "pointerDown"}, {"x", 100}, {"y", 150}, {"button", "left"}};
    const Json key = {{"type", "keyDown"}, {"key", "a"}, {"code", "KeyA"}, {"text", "a"}};
    std::uint64_t id = 2;
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        m_engine->hold_dev_tools_replies("Emulation.setDeviceMetricsOverride", true);
        const int width = answered ? 400 : 360;
        ASSERT_EQ(
            m_app->invoke("set_browser_rect", Json{{"id", "a"}, {"x", 0}, {"y", 0}, {"width", width}, {"height", 300}})
                .kind,
            platform::shell::InvokeOutcome::Kind::Resolved);
        settle();
        const auto presses_before = presses();
        const auto keys_before = keys();
        const auto sent_at = std::chrono::steady_clock::now();
        EXPECT_EQ(call(ws, id, "send_browser_tab_input", {{"id", "a"}, {"event", press}}),
                  (Json{{"id", id}, {"ok", "sent"}}));
        ++id;
        EXPECT_EQ(call(ws, id, "send_browser_tab_input", {{"id", "a"}, {"event", key}}),
                  (Json{{"id", id}, {"ok", "sent"}}));
        ++id;
        settle();
        EXPECT_EQ(presses(), presses_before);
        EXPECT_EQ(keys(), keys_before);
        if (answered) {
            m_engine->hold_dev_tools_replies("Emulation.setDeviceMetricsOverride", false);
            EXPECT_GE(m_engine->release_held_replies(), 1u);
        }
        const auto until = std::chrono::steady_clock::now() + k_guard;
        while (keys() == keys_before && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            settle();
        }
        ASSERT_EQ(presses(), presses_before + 1);
        ASSERT_EQ(keys(), keys_before + 1);
        if (!answered) {
            EXPECT_GE(std::chrono::steady_clock::now() - sent_at, stream::max_input_hold);
        }
        // The press went first, as it came.
        const auto browser = testing::test_tabs().tab_browser("a");
        const auto sent = m_engine->dev_tools_sent(browser->identifier());
        const auto last_of = [&](std::string_view method) {
            for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
                if (Json::parse(*it)["method"] == method) return sent.rend() - it;
            }
            return std::ptrdiff_t{0};
        };
        EXPECT_LT(last_of("Input.dispatchMouseEvent"), last_of("Input.dispatchKeyEvent"));
    }
    m_engine->hold_dev_tools_replies("Emulation.setDeviceMetricsOverride", false);
    (void)m_engine->release_held_replies();
    // With the size taken, input goes at once again.
    settle();
    const auto before = presses();
    EXPECT_EQ(call(ws, id, "send_browser_tab_input", {{"id", "a"}, {"event", press}}),
              (Json{{"id", id}, {"ok", "sent"}}));
    settle();
    EXPECT_EQ(presses(), before + 1);
}

// The page's menu asked for just after a resize goes as input does: behind
// the press before it, and only once the page has its new size, so that the
// point it was mapped to finds what the person clicked on.
TEST_F(StreamTest, APagesMenuAskedAfterAResizeIsShownBehindTheInputBeforeItOnceThePageHasItsSize) {
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    const auto presses = streamed_a(ws);
    const auto browser = testing::test_tabs().tab_browser("a");
    ASSERT_TRUE(browser);
    // Closes a menu that is open; says whether one was.
    const auto menu_was_open = [&] {
        return m_app->on_main([&] { return m_engine->dismiss_context_menu(browser->identifier()); });
    };
    m_engine->hold_dev_tools_replies("Emulation.setDeviceMetricsOverride", true);
    ASSERT_EQ(
        m_app->invoke("set_browser_rect", Json{{"id", "a"}, {"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}).kind,
        platform::shell::InvokeOutcome::Kind::Resolved);
    settle();
    const auto presses_before = presses();
    const Json press = {{"type", "pointerDown"}, {"x", 100}, {"y", 150}, {"button", "left"}};
    EXPECT_EQ(call(ws, 2, "send_browser_tab_input", {{"id", "a"}, {"event", press}}),
              (Json{{"id", 2}, {"ok", "sent"}}));
    ws.send(
        json::dump(Json{{"id", 3}, {"cmd", "open_browser_tab_menu"}, {"args", {{"id", "a"}, {"x", 100}, {"y", 150}}}}));
    // Time for the request to reach the engine's thread, where it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    settle();
    EXPECT_EQ(presses(), presses_before);
    EXPECT_FALSE(menu_was_open()) << "the menu was shown before the page had its new size";

    m_engine->hold_dev_tools_replies("Emulation.setDeviceMetricsOverride", false);
    EXPECT_GE(m_engine->release_held_replies(), 1u);
    Json reply;
    do {
        const std::string message = ws.receive();
        if (!ws.got_binary()) reply = Json::parse(message);
    } while (!reply.contains("id"));
    EXPECT_EQ(reply["id"], 3);
    ASSERT_TRUE(reply.contains("ok")) << json::dump(reply);
    EXPECT_TRUE(reply["ok"].contains("entries")) << json::dump(reply);
    // The press went before it.
    EXPECT_EQ(presses(), presses_before + 1);
    EXPECT_TRUE(menu_was_open());
}

TEST_F(StreamTest, OfTenShownTabsSixStreamTheOthersShowAStillImageAndAWaitingOneStreamsWhenOneEnds) {
    const std::size_t tabs = 10;
    for (std::size_t i = 0; i < tabs; ++i) shown_tab("t" + std::to_string(i));
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    std::uint64_t id = 1;
    for (std::size_t i = 0; i < tabs; ++i) {
        SCOPED_TRACE(i);
        const Json reply = call(ws, id, "start_browser_tab_stream", {{"id", "t" + std::to_string(i)}});
        EXPECT_EQ(reply, (Json{{"id", id}, {"ok", i < stream::max_streams ? "streaming" : "waiting"}}));
        ++id;
        if (i == 0) {
            // The page's still image, from here on: the first frame's image.
            const std::string jpeg = next_frame(ws).second;
            m_engine->set_dev_tools_answer("Page.captureScreenshot",
                                           {true, json::dump(Json{{"data", util::base64::encode(jpeg)}})});
        }
    }
    EXPECT_EQ(testing::test_streams().streaming_count(), stream::max_streams);
    EXPECT_EQ(testing::test_streams().waiting_count(), 4u);
    // Each waiting card gets one frame, the still image of its page (it may
    // have come before the reply to its start).
    const auto deadline = std::chrono::steady_clock::now() + k_guard;
    const auto stills_sent = [&] {
        for (std::size_t i = stream::max_streams; i < tabs; ++i) {
            if (testing::test_streams().counts("t" + std::to_string(i)).sent == 0) return false;
        }
        return true;
    };
    while (!stills_sent() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    settle();
    for (std::size_t i = stream::max_streams; i < tabs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(testing::test_streams().counts("t" + std::to_string(i)).sent, 1u);
    }
    // The waiting tabs stay shown (so they are not open to suspension).
    for (std::size_t i = stream::max_streams; i < tabs; ++i)
        EXPECT_TRUE(testing::test_tabs().is_tab_showable("t" + std::to_string(i)));

    ASSERT_EQ(m_app->invoke("hide_browser_tab", Json{{"id", "t0"}}).kind,
              platform::shell::InvokeOutcome::Kind::Resolved);
    std::vector<std::string> states;
    while (states.size() < 2) {
        const Json message = next_json(ws);
        if (message.value("event", "") == "tab-stream-state-event") states.push_back(json::dump(message["payload"]));
    }
    EXPECT_EQ(states,
              (std::vector<std::string>{R"({"status":"ok","data":{"id":"t0","state":"stopped","reason":"hidden"}})",
                                        R"({"status":"ok","data":{"id":"t6","state":"streaming"}})"}));
    for (;;) {
        auto [header, jpeg] = next_frame(ws);
        if (header.tab_id == "t6") break;
    }
    settle();
    EXPECT_FALSE(sent_methods("t6", "Page.startScreencast").empty());
    // The others still wait; none of them was asked for frames.
    EXPECT_TRUE(sent_methods("t7", "Page.startScreencast").empty());
    EXPECT_EQ(testing::test_streams().counts("t7").sent, 1u);
    EXPECT_EQ(testing::test_streams().streaming_count(), stream::max_streams);
    EXPECT_EQ(testing::test_streams().waiting_count(), 3u);
}

// A page between two documents refuses a screencast start; a stream asked
// for then still gets its frames once the page is there.
TEST_F(StreamTest, AScreencastStartTheEngineRefusesIsAskedAgainUntilItsFramesCome) {
    shown_tab("a");
    for (int i = 0; i < 3; ++i) {
        m_engine->queue_dev_tools_failure("Page.startScreencast",
                                          R"({"code":-32000,"message":"Not attached to an active page"})");
    }
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    EXPECT_EQ(next_frame(ws).first, (wire::TabFrameHeader{"a", 300, 200, 0}));
    settle();
    EXPECT_EQ(sent_methods("a", "Page.startScreencast").size(), 4u);

    // The same after a resize restarts the screencast.
    m_engine->queue_dev_tools_failure("Page.startScreencast",
                                      R"({"code":-32000,"message":"Not attached to an active page"})");
    ASSERT_EQ(
        m_app->invoke("set_browser_rect", Json{{"id", "a"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}}).kind,
        platform::shell::InvokeOutcome::Kind::Resolved);
    for (;;) {
        if (next_frame(ws).first.width == 320) break;
    }
    settle();
    EXPECT_EQ(sent_methods("a", "Page.startScreencast").size(), 6u);
}

// Pointer moves make the page tell, in an isolated world, the cursor and the
// link under the point; the card is told of each change, bounded to names
// it knows and addresses it may show.
TEST_F(StreamTest, ThePagesCursorAndTheLinkUnderThePointerAreReportedWithinTheirBounds) {
    shown_tab("a");
    m_engine->set_dev_tools_answer("Page.getFrameTree",
                                   {true, R"({"frameTree":{"frame":{"id":"F1"},"childFrames":[]}})"});
    m_engine->set_dev_tools_answer("Page.createIsolatedWorld", {true, R"({"executionContextId":7})"});
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    std::uint64_t id = 2;
    // The events that came while a reply was awaited.
    std::deque<Json> told;
    // The events' payloads as the page got them.
    std::vector<std::string> told_bytes;
    const auto read_message = [&] {
        const Json message = next_json(ws);
        if (message.value("event", "") == "tab-cursor-event") {
            told.push_back(message["payload"]["data"]);
            told_bytes.push_back(json::dump(message["payload"]));
        }
        return message;
    };
    const auto move = [&](int x, int y) {
        ws.send(json::dump(Json{{"id", id},
                                {"cmd", "send_browser_tab_input"},
                                {"args", {{"id", "a"}, {"event", {{"type", "pointerMove"}, {"x", x}, {"y", y}}}}}}));
        for (;;) {
            const Json message = read_message();
            if (message.contains("id")) {
                EXPECT_EQ(message, (Json{{"id", id}, {"ok", "sent"}}));
                break;
            }
        }
        ++id;
    };
    const auto next_cursor = [&] {
        while (told.empty()) (void)read_message();
        Json data = std::move(told.front());
        told.pop_front();
        return data;
    };
    const std::string long_link = "https://long.example/" + std::string(stream::max_link_chars, 'x');
    struct Case {
        Json cursor;
        std::string href;
        bool field;
        Json want;
    };
    // Each case differs from the one before: only changes are told.
    const Case cases[] = {
        {"pointer",
         "https://garden.example/plan?week=2",
         false,
         {{"cursor", "pointer"}, {"link", "https://garden.example/plan?week=2"}}},
        {"auto", "", true, {{"cursor", "text"}, {"link", nullptr}}},
        {"auto", "HTTPS://a.example/", false, {{"cursor", "pointer"}, {"link", "HTTPS://a.example/"}}},
        {R"(url("x.png") 4 4, grab)", "javascript:alert(1)", false, {{"cursor", "grab"}, {"link", nullptr}}},
        {"<b>bold</b>",
         "mailto:someone@example.org",
         false,
         {{"cursor", "default"}, {"link", "mailto:someone@example.org"}}},
        {"auto", long_link, false, {{"cursor", "default"}, {"link", nullptr}}},
        {"wait", "https://x.example/caf\xC3\xA9", false, {{"cursor", "wait"}, {"link", nullptr}}},
        {"auto", "https://x.example/a b", false, {{"cursor", "default"}, {"link", nullptr}}},
        {"zoom-in", "ftp://files.example/", false, {{"cursor", "zoom-in"}, {"link", nullptr}}},
        {42, "https://x.example/", false, {{"cursor", "default"}, {"link", nullptr}}},
    };
    int x = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor.dump() + " " + c.href.substr(0, 40));
        const Json value = Json::array({c.cursor, c.href, c.field});
        m_engine->set_dev_tools_answer("Runtime.evaluate",
                                       {true, json::dump(Json{{"result", {{"type", "object"}, {"value", value}}}})});
        move(x++, 20);
        EXPECT_EQ(next_cursor(), (Json{{"id", "a"}, {"cursor", c.want["cursor"]}, {"link", c.want["link"]}}));
    }
    ASSERT_GE(told_bytes.size(), 2u);
    EXPECT_EQ(told_bytes[0],
              R"({"status":"ok","data":{"id":"a","cursor":"pointer","link":"https://garden.example/plan?week=2"}})");
    EXPECT_EQ(told_bytes[1], R"({"status":"ok","data":{"id":"a","cursor":"text","link":null}})");
    settle();
    // One world, made once in the page's main frame; the looks run in it.
    EXPECT_EQ(sent_methods("a", "Page.createIsolatedWorld"),
              std::vector<std::string>{R"({"frameId":"F1","worldName":"brindlecourt-pointer"})"});
    const auto looks = sent_methods("a", "Runtime.evaluate");
    ASSERT_EQ(looks.size(), std::size(cases));
    EXPECT_EQ(Json::parse(looks.back())["contextId"], 7);

    // A burst of moves: at most one look every tenth of a second, the newest point last.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) move(100 + i, 50);
    const auto took = std::chrono::steady_clock::now() - started;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    settle();
    const auto burst = sent_methods("a", "Runtime.evaluate");
    EXPECT_LE(burst.size() - looks.size(), 2 + static_cast<std::size_t>(took / std::chrono::milliseconds(100)));
    EXPECT_TRUE(Json::parse(burst.back())["expression"].get<std::string>().ends_with("})(139, 50)")) << burst.back();

    // The page went on to another document: its world went with it and is made anew.
    m_engine->queue_dev_tools_failure("Runtime.evaluate",
                                      R"({"code":-32000,"message":"Cannot find context with specified id"})");
    m_engine->set_dev_tools_answer("Page.createIsolatedWorld", {true, R"({"executionContextId":9})"});
    m_engine->set_dev_tools_answer("Runtime.evaluate",
                                   {true, R"({"result":{"type":"object","value":["move","",false]}})"});
    move(5, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    move(6, 5);
    EXPECT_EQ(next_cursor(), (Json{{"id", "a"}, {"cursor", "move"}, {"link", nullptr}}));
    settle();
    EXPECT_EQ(sent_methods("a", "Page.createIsolatedWorld").size(), 2u);
    EXPECT_EQ(Json::parse(sent_methods("a", "Runtime.evaluate").back())["contextId"], 9);
}

// A waiting card's still image that the engine refuses (a page between
// documents) is asked for again, so the card is not left without a picture.
TEST_F(StreamTest, AWaitingCardsRefusedStillImageIsAskedForAgain) {
    for (std::size_t i = 0; i <= stream::max_streams; ++i) shown_tab("t" + std::to_string(i));
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "t0"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    m_engine->set_dev_tools_answer("Page.captureScreenshot",
                                   {true, json::dump(Json{{"data", util::base64::encode(next_frame(ws).second)}})});
    for (std::uint64_t i = 1; i < stream::max_streams; ++i) {
        ASSERT_EQ(call(ws, 1 + i, "start_browser_tab_stream", {{"id", "t" + std::to_string(i)}}),
                  (Json{{"id", 1 + i}, {"ok", "streaming"}}));
    }
    settle();
    m_engine->queue_dev_tools_failure("Page.captureScreenshot",
                                      R"({"code":-32000,"message":"Not attached to an active page"})");
    ASSERT_EQ(call(ws, 10, "start_browser_tab_stream", {{"id", "t6"}}), Json::parse(R"({"id":10,"ok":"waiting"})"));
    const auto deadline = std::chrono::steady_clock::now() + k_guard;
    while (testing::test_streams().counts("t6").sent == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    settle();
    EXPECT_EQ(testing::test_streams().counts("t6").sent, 1u);
    EXPECT_GE(sent_methods("t6", "Page.captureScreenshot").size(), 2u);
    EXPECT_TRUE(sent_methods("t6", "Page.startScreencast").empty());
}

TEST_F(StreamTest, FramesOverTwoMebibytesAreDroppedAcknowledgedAndLoggedOncePerStream) {
    shown_tab("a");
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    next_frame(ws);
    settle();
    const auto browser = testing::test_tabs().tab_browser("a");
    ASSERT_TRUE(browser);
    // Just over the bound once decoded (read), and far over it (not even read).
    const std::string just_over((stream::max_frame_bytes / 3 + 1) * 4, 'A');
    const std::string far_over(stream::max_frame_bytes * 2, 'A');
    m_engine->emit_dev_tools_event(browser->identifier(), "Page.screencastFrame",
                                   json::dump(Json{{"data", just_over}, {"sessionId", 9001}}));
    m_engine->emit_dev_tools_event(browser->identifier(), "Page.screencastFrame",
                                   json::dump(Json{{"data", far_over}, {"sessionId", 9002}}));
    settle();
    EXPECT_EQ(testing::test_streams().counts("a").oversized, 2u);
    const auto acks = sent_methods("a", "Page.screencastFrameAck");
    EXPECT_NE(std::find(acks.begin(), acks.end(), R"({"sessionId":9001})"), acks.end());
    EXPECT_NE(std::find(acks.begin(), acks.end(), R"({"sessionId":9002})"), acks.end());
    std::size_t logged = 0;
    for (const auto& line : m_app->take_log("")) {
        if (line.find("dropping frames larger than 2097152 bytes") != std::string::npos) ++logged;
    }
    EXPECT_EQ(logged, 1u);
    // The stream goes on.
    next_frame(ws);
}

TEST_F(StreamTest, AStreamSendsAtMostThirtyFramesASecondWhileTheEngineWouldSendMore) {
    // The model engine makes its next frame as soon as one is acknowledged.
    shown_tab("a");
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    const std::uint64_t first = next_frame(ws).first.sequence;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t last = first;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) last = next_frame(ws).first.sequence;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An upper bound only: a busy machine may send fewer.
    EXPECT_LE(static_cast<double>(last - first), stream::max_frames_per_second * seconds + 2);
    EXPECT_GT(last, first);
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    std::uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(StreamTest, AConnectionThatStopsReadingGrowsNoQueueAndTheTabKeepsRunning) {
    shown_tab("a");
    // Large frames, so the socket's buffers fill soon.
    ASSERT_EQ(m_app
                  ->invoke("set_browser_rect", Json{{"id", "a"}, {"x", 0}, {"y", 0}, {"width", 2048}, {"height", 2048}})
                  .kind,
              platform::shell::InvokeOutcome::Kind::Resolved);
    BridgeSocket stalled(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(stalled, 1, "start_browser_tab_stream", {{"id", "a"}, {"devicePixelRatio", 2}}),
              Json::parse(R"({"id":1,"ok":"streaming"})"));
    next_frame(stalled);
    const std::uint64_t before = resident_bytes();
    BridgeSocket other(m_bridge.port(), m_bridge.token());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::uint64_t id = 1;
    std::size_t most_queued = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The tab keeps answering while its stream's reader sleeps.
        EXPECT_EQ(call(other, id, "get_browser_link", {{"id", "a"}}),
                  (Json{{"id", id}, {"ok", "https://example.org/a"}}));
        ++id;
        most_queued = std::max(most_queued, m_bridge.bridge().queued_messages("main"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // At most the frame on its way and a reply of the stalled socket wait.
    EXPECT_LE(most_queued, 2u);
    EXPECT_LT(resident_bytes(), before + 8 * 1024 * 1024);
    EXPECT_GT(testing::test_streams().counts("a").sent, 0u);
}

TEST_F(StreamTest, AStreamEndsWithItsConnectionAndAnotherConnectionMayThenTakeTheTab) {
    shown_tab("a");
    {
        BridgeSocket first(m_bridge.port(), m_bridge.token());
        EXPECT_EQ(call(first, 1, "start_browser_tab_stream", {{"id", "a"}}),
                  Json::parse(R"({"id":1,"ok":"streaming"})"));
        next_frame(first);
    }
    const auto deadline = std::chrono::steady_clock::now() + k_guard;
    while (testing::test_streams().streaming_count() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testing::test_streams().streaming_count(), 0u);
    settle();
    EXPECT_FALSE(sent_methods("a", "Page.stopScreencast").empty());

    BridgeSocket second(m_bridge.port(), m_bridge.token());
    EXPECT_EQ(call(second, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    EXPECT_EQ(next_frame(second).first.tab_id, "a");
}

// Each services record has streams of its own over its own registry: what
// one streams the other neither sees nor can start, a view that leaves the
// other's registry ends nothing here, and nothing else keeps a record's
// streams once the record is gone.
TEST_F(StreamTest, EachServicesRecordStreamsOnlyTheTabsOfItsOwnRegistry) {
    shown_tab("a");
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    next_frame(ws);
    const auto installed = services::installed();
    auto other = services::make_services();

    EXPECT_EQ(installed->streams->streaming_count(), 1u);
    // The bridge counts a frame once it is written, which may be after it arrived.
    const auto deadline = std::chrono::steady_clock::now() + k_guard;
    while (installed->streams->counts("a").sent == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(installed->streams->counts("a").sent, 0u);
    EXPECT_EQ(other->streams->streaming_count(), 0u);
    EXPECT_EQ(other->streams->counts("a").sent, 0u);
    const auto refused = other->streams->start("a", stream::Requester{"main", 1}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 404);
    EXPECT_EQ(refused.error().message, "tab 'a' not found");

    other->tabs->view_left("a", "hidden");
    settle();
    EXPECT_EQ(installed->streams->streaming_count(), 1u) << "a view left another registry";

    const std::weak_ptr<stream::TabStreams> others_streams = other->streams;
    other.reset();
    EXPECT_TRUE(others_streams.expired()) << "something outside the record kept its streams";

    store::hide_tab(*installed->tabs, "a");
    EXPECT_EQ(installed->streams->streaming_count(), 0u);
    for (;;) {
        const Json message = next_json(ws);
        if (message.value("event", "") != "tab-stream-state-event") continue;
        EXPECT_EQ(json::dump(message["payload"]),
                  R"({"status":"ok","data":{"id":"a","state":"stopped","reason":"hidden"}})");
        break;
    }
}

// The streams send through the application of their registry: while it has
// none, a stream sends nothing and ends as for a closed connection (the
// process's application handle is no stand-in); once given it, it streams.
TEST_F(StreamTest, TheStreamsSendOnlyThroughTheApplicationOfTheirRegistry) {
    const auto own = services::make_services();
    services::install(own);
    shown_tab("a");
    BridgeSocket ws(m_bridge.port(), m_bridge.token());
    ASSERT_EQ(call(ws, 1, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":1,"ok":"streaming"})"));
    const auto deadline = std::chrono::steady_clock::now() + k_guard;
    while (own->streams->streaming_count() != 0 && std::chrono::steady_clock::now() < deadline) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(own->streams->streaming_count(), 0u);
    EXPECT_EQ(own->streams->counts("a").sent, 0u);

    own->application->set(m_app->app());
    ASSERT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "a"}}).kind,
              platform::shell::InvokeOutcome::Kind::Resolved);
    settle();
    ASSERT_EQ(call(ws, 2, "start_browser_tab_stream", {{"id", "a"}}), Json::parse(R"({"id":2,"ok":"streaming"})"));
    next_frame(ws);
    EXPECT_EQ(own->streams->streaming_count(), 1u);
}

}  // namespace
}  // namespace bc::plugins::browser
