/*
 * Runs get_panel_address in a live test application that starts with the windows main and files,
 * and checks the panels' creation, the refusals and the permissions that follow from a panel's
 * label. The calling window is named with each call, so one application can play the main page,
 * another window or a panel. A panel has to be made by a call from main before it can be a caller
 * itself, and the window counts build on the two windows of the start.
 */
#include "plugins/window/panels.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "context/permissions/permissions.hpp"
#include "plugins/window/testing/window_app_testing.hpp"

namespace bc::plugins::window::panels {
namespace {

using platform::shell::InvokeOutcome;
using testing::RunningApp;
using testing::test_window;
using Kind = InvokeOutcome::Kind;

// The permission producer is installed so that calls are checked against the permission table; the
// last test depends on it.
testing::RunningAppOptions panel_app_options() {
    auto options = testing::window_app_options({test_window("main"), test_window("files")});
    options.authority = context::permission_producer();
    return options;
}

InvokeOutcome address_of(const RunningApp& app, const std::string& label, const std::string& caller = "main") {
    return app.invoke("get_panel_address", Json{{"label", label}}, caller);
}

TEST(Panels, EachPanelIsMadeOnFirstUseAsAHiddenUndecoratedChildOfMainWithItsOwnPage) {
    RunningApp app(panel_app_options());
    ASSERT_TRUE(app.started());
    for (const std::string label : {"agent", "messenger-overlay"}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(app.app().window(label));
        // Two first calls at once make one window and get the same page.
        auto racing = app.start("get_panel_address", Json{{"label", label}});
        // The started call may still be open while this one runs, so either of them can make the
        // window; the equal values below show that both got the same token.
        const InvokeOutcome first = address_of(app, label);
        ASSERT_EQ(first.kind, Kind::Resolved) << first.value;
        ASSERT_EQ(racing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(racing.get().value, first.value);
        const auto webview = app.app().webview(label);
        ASSERT_TRUE(webview);
        EXPECT_EQ(webview->window_label(), label);
        EXPECT_NE(webview->token(), app.app().webview("main")->token());
        EXPECT_EQ(first.value, "/w/" + webview->token() + "/index.html");
        // The same window and token on every later call.
        EXPECT_EQ(address_of(app, label).value, first.value);
        const auto window = app.app().window(label);
        ASSERT_TRUE(window);
        const auto parent = window->parent();
        const auto visible = window->is_visible();
        const auto decorated = window->is_decorated();
        // Each getter returns a result that has to hold a value before it is dereferenced below.
        ASSERT_TRUE(parent && visible && decorated);
        EXPECT_EQ(*parent, std::optional<std::string>("main"));
        EXPECT_FALSE(*visible);
        EXPECT_FALSE(*decorated);
    }
    // The two windows of the start and one per panel, 2 + 2 = 4; a second window from the racing
    // calls would raise the count.
    EXPECT_EQ(app.app().windows().size(), 4u);
}

TEST(Panels, OnlyTheMainWindowGetsAddressesAndOnlyOfThePanels) {
    RunningApp app(panel_app_options());
    ASSERT_TRUE(app.started());
    // The agent panel must exist, since a row below calls from it.
    ASSERT_EQ(address_of(app, "agent").kind, Kind::Resolved);
    const std::string not_main = "get_panel_address is only available from the main window";
    struct Case {
        std::string label;
        std::string caller;
        std::string error;
    };
    // The 256-byte label is within the id bound, so it reaches the panel check and is quoted back
    // as its first 64 bytes.
    const std::vector<Case> cases = {
        {"messenger-overlay", "files", not_main},
        {"messenger-overlay", "agent", not_main},
        {"main", "main", "`main` is not a panel: expected agent or messenger-overlay"},
        {"files", "main", "`files` is not a panel: expected agent or messenger-overlay"},
        {"Agent", "main", "`Agent` is not a panel: expected agent or messenger-overlay"},
        {"", "main", "`` is not a panel: expected agent or messenger-overlay"},
        {"../agent", "main", "`../agent` is not a panel: expected agent or messenger-overlay"},
        {std::string(256, 'a'), "main",
         "`" + std::string(64, 'a') + "` is not a panel: expected agent or messenger-overlay"},
        // Past the id bound the label is refused while the arguments are read.
        {std::string(5000, 'a'), "main",
         "invalid args `label` for command `get_panel_address`: an id has at most 256 bytes, this one has 5000"},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters to keep the 5000-byte label out of the trace.
        SCOPED_TRACE(c.label.substr(0, 20) + " from " + c.caller);
        const InvokeOutcome answer = address_of(app, c.label, c.caller);
        EXPECT_EQ(answer.kind, Kind::Rejected);
        EXPECT_EQ(answer.value, c.error);
    }
    // Nothing was made for a refused call.
    EXPECT_FALSE(app.app().window("messenger-overlay"));
    // main, files and the agent made at the top: 3.
    EXPECT_EQ(app.app().windows().size(), 3u);
}

// The panels' web views call with their own labels, so the window sets of the
// permission table decide for them as for any window.
TEST(Panels, APanelsCallsAreCheckedUnderItsOwnLabel) {
    RunningApp app(panel_app_options());
    ASSERT_TRUE(app.started());
    ASSERT_EQ(address_of(app, "agent").kind, Kind::Resolved);
    ASSERT_EQ(address_of(app, "messenger-overlay").kind, Kind::Resolved);
    const std::string refused = "Command plugin:window|maximize not allowed by ACL";
    struct Case {
        std::string caller;
        bool permitted;
    };
    for (const Case& c : {Case{"agent", false}, Case{"messenger-overlay", true}, Case{"main", true}}) {
        SCOPED_TRACE(c.caller);
        const InvokeOutcome answer = app.invoke("plugin:window|maximize", Json::object(), c.caller);
        // Rejected is expected for permitted callers too, so only the text tells the outcomes
        // apart: agent gets the ACL refusal, the others get past it to the lookup of the plugin.
        EXPECT_EQ(answer.kind, Kind::Rejected);
        // Past the check, the test application has no window plugin.
        EXPECT_EQ(answer.value, c.permitted ? Json("plugin window not found") : Json(refused));
    }
}

}  // namespace
}  // namespace bc::plugins::window::panels
