// The window commands over the real loopback bridge: a page connected by
// WebSocket presents and raises an attached window, folds the main window and
// gets it back, and receives the activity, fold and unfold events in order.

#include <gtest/gtest.h>

#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/folding/window_fold.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "plugins/window/activity.hpp"
#include "plugins/window/testing/window_app_testing.hpp"

namespace bc::plugins::folding {
namespace {

namespace shell = platform::shell;
using shell::bridge::testing::BridgeSocket;
using window::testing::RunningApp;
using window::testing::window_app_options;
using window::testing::test_window;
using namespace std::chrono_literals;

TEST(WindowsOverTheBridge, PresentRaiseFoldAndRestore) {
    set_do_not_disturb::controller::testing::reset();
    auto main = test_window("main", {100, 100}, {800, 600});
    main.decorations = true;
    main.focus = true;
    RunningApp run(window_app_options({main, test_window("search", {0, 0}, {300, 200}, false)}));
    const shell::AppHandle& app = run.app();
    for (auto [type, name] :
         {std::pair{"FoldWindowEvent", "fold-window-event"}, std::pair{"UnfoldWindowEvent", "unfold-window-event"},
          std::pair{"MainWindowFullscreenChangedEvent", "main-window-fullscreen-changed-event"},
          std::pair{"WindowActivityChangedEvent", "window-activity-changed-event"}}) {
        ASSERT_TRUE(app.event_registry().insert(type, name));
    }
    shell::testing::clear_global_app_handle();
    ASSERT_TRUE(shell::set_global_app_handle(app));

    auto host = shell::make_bridge_host(app);
    shell::bridge::Bridge bridge;
    auto port = bridge.start(*host);
    ASSERT_TRUE(port) << port.error().to_string();
    app.set_frontend_sink(shell::bridge_sink(bridge));
    BridgeSocket page(*port, app.webview("main")->token());
    // Events and replies share the socket; the events are kept in order.
    std::vector<std::string> events;
    std::uint64_t id = 0;
    auto call = [&](std::string_view command, const Json& args) -> Json {
        page.send(json::dump(Json{{"id", ++id}, {"cmd", command}, {"args", args}}));
        while (true) {
            auto frame = json::parse(page.receive());
            if (!frame) return Json("unreadable frame");
            if (frame->contains("event")) {
                events.push_back(frame->at("event").get<std::string>() + " " + json::dump(frame->at("payload")));
                continue;
            }
            EXPECT_EQ(frame->at("id"), id);
            return frame->contains("ok") ? frame->at("ok") : *frame;
        }
    };
    // The page is connected before anything is published. The server takes
    // the page's socket once its handshake answer is written, a moment after
    // the page has it: a reply shows the socket is there.
    call("get_active_window_label", Json::object());
    ASSERT_TRUE(events.empty());
    run.on_main([&app] {
        window_fold::start_unfolding_listener_inner(app);
        window::activity::init(app);
    });
    // Nothing else is on its way yet: the first frame is the first publication.
    EXPECT_EQ(page.receive(), R"({"event":"window-activity-changed-event","payload":{"label":"main"}})");

    EXPECT_EQ(call("present_attached_window",
                   Json{{"label", "search"},
                        {"parentLabel", "main"},
                        {"layer", 0},
                        {"bounds", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}}}),
              Json(nullptr));
    EXPECT_EQ(call("raise_window_level", Json{{"label", "search"}}), Json(nullptr));
    const auto main_id = run.id_of("main");
    const auto search_id = run.id_of("search");
    EXPECT_EQ(run.info(search_id).parent, main_id);
    EXPECT_EQ(call("fold_main_window", Json::object()), Json(nullptr));
    run.settle();
    EXPECT_TRUE(run.info(main_id).minimized);
    EXPECT_FALSE(run.info(search_id).ordered_in);

    EXPECT_EQ(call("reveal_main_window", Json::object()), Json(nullptr));
    run.settle();
    EXPECT_FALSE(run.info(main_id).minimized);
    EXPECT_EQ(call("get_active_window_label", Json::object()), Json("main"));
    EXPECT_EQ(events, (std::vector<std::string>{"fold-window-event []", "unfold-window-event []"}));

    bridge.stop();
    shell::testing::clear_global_app_handle();
}

}  // namespace
}  // namespace bc::plugins::folding
