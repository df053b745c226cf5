#include "plugins/window/set_focus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugins/window/testing/activity_app_testing.hpp"
#include "plugins/window/foreground.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::set_focus {
namespace {

using platform::shell::InvokeOutcome;
using platform::shell::testing::expect_ok;
using platform::shell::testing::RunningApp;
using window::testing::activity_app_options;
using platform::windowing::WindowId;

// The window server's key window, read on the main thread after every request
// posted before it has run.
std::optional<WindowId> focus_key_window(const RunningApp& app) {
    std::optional<WindowId> key;
    app.on_main([&] {
        auto read = app.server().key_window();
        EXPECT_TRUE(read) << read.error().to_string();
        if (read) key = *read;
    });
    return key;
}

std::vector<std::string> focus_lines(RunningApp& app, std::string_view prefix) {
    std::vector<std::string> lines;
    for (auto& line : app.logs().take()) {
        if (line.find(prefix) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

TEST(SetWindowFocus, FocusesTheLabelledWindowAndIgnoresUnknownLabelsSilently) {
    RunningApp app(activity_app_options());
    const WindowId main = app.id_of("main");
    const WindowId search = app.id_of("search");
    struct Case {
        std::string name;
        Json payload;
        InvokeOutcome::Kind kind;
        Json value;
        WindowId key;
    };
    const std::vector<Case> cases = {
        {"an empty label", Json{{"label", ""}}, InvokeOutcome::Kind::Resolved, nullptr, main},
        {"an unknown label", Json{{"label", "no-such-window"}}, InvokeOutcome::Kind::Resolved, nullptr, main},
        {"no label", Json::object(), InvokeOutcome::Kind::Rejected,
         "invalid args `label` for command `set_window_focus`: command set_window_focus missing required key label",
         main},
        {"a label that is not a string", Json{{"label", 7}}, InvokeOutcome::Kind::Rejected,
         "invalid args `label` for command `set_window_focus`: invalid type: integer `7`, expected a string", main},
        {"search", Json{{"label", "search"}}, InvokeOutcome::Kind::Resolved, nullptr, search},
        {"main again", Json{{"label", "main"}}, InvokeOutcome::Kind::Resolved, nullptr, main},
    };
    (void)app.logs().take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = app.invoke("set_window_focus", c.payload);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.value, c.value);
        EXPECT_EQ(focus_key_window(app), c.key);
    }
    EXPECT_EQ(focus_lines(app, "set_focus"), std::vector<std::string>{}) << "nothing failed, nothing logged";
}

TEST(SetWindowFocus, TheCallersWindowAndWebviewTakeTheFocusAndFailuresAreLogged) {
    RunningApp app(activity_app_options());
    const WindowId main = app.id_of("main");
    const WindowId search = app.id_of("search");

    EXPECT_EQ(app.invoke("set_current_window_focus", Json::object(), "search").value, nullptr);
    EXPECT_EQ(focus_key_window(app), search);
    EXPECT_EQ(app.invoke("set_current_webview_focus", Json::object(), "main").value, nullptr);
    EXPECT_EQ(focus_key_window(app), main);
    app.on_main([&] {
        auto focused = app.app().webview("main")->is_focused();
        EXPECT_TRUE(focused && *focused);
    });

    app.app().window("search")->fail_next(platform::shell::WindowOp::SetFocus, "window went away");
    EXPECT_EQ(app.invoke("set_current_window_focus", Json::object(), "search").value, nullptr);
    EXPECT_EQ(focus_key_window(app), main);
    EXPECT_EQ(focus_lines(app, "set_focus failed"),
              std::vector<std::string>{"ERROR brindlecourt_lib::plugins::window::set_focus "
                                       "[set_window_focus_inner] set_focus failed: window went away"});
}

TEST(RevealMainWindow, UnminimisesBeforeFocusingAndLogsFailuresWithoutStopping) {
    RunningApp app(activity_app_options());
    const WindowId main = app.id_of("main");
    const WindowId search = app.id_of("search");
    const std::string receiver = fmt::format("window {}", main);
    auto main_messages = [&](std::size_t from) {
        std::vector<std::string> selectors;
        const auto journal = app.server().journal();
        for (std::size_t i = from; i < journal.size(); ++i) {
            const auto& entry = journal[i];
            if (entry.receiver == receiver &&
                (entry.selector == "deminiaturize:" || entry.selector == "makeKeyAndOrderFront:")) {
                selectors.push_back(entry.selector);
                EXPECT_TRUE(entry.on_main) << entry.selector;
            }
        }
        return selectors;
    };

    struct Case {
        std::string name;
        bool minimised;
        std::optional<platform::shell::WindowOp> failing;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"minimised", true, std::nullopt, {}},
        {"already in front", false, std::nullopt, {}},
        {"un-minimise fails",
         false,
         platform::shell::WindowOp::Unminimize,
         {"WARN brindlecourt_lib::plugins::window::foreground [reveal_main_window] unminimize failed: refused"}},
        {"focus fails",
         false,
         platform::shell::WindowOp::SetFocus,
         {"WARN brindlecourt_lib::plugins::window::foreground [reveal_main_window] set_focus failed: refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.on_main([&] {
            expect_ok(app.server().make_key_and_order_front(search));
            if (c.minimised) expect_ok(app.server().miniaturize(main));
        });
        if (c.failing) app.app().window("main")->fail_next(*c.failing, "refused");
        (void)app.logs().take();
        const std::size_t journal_start = app.server().journal().size();

        EXPECT_EQ(app.invoke("reveal_main_window").value, nullptr);
        const auto key = focus_key_window(app);
        EXPECT_EQ(focus_lines(app, "[reveal_main_window]"), c.logged);
        const bool focus_refused = c.failing == platform::shell::WindowOp::SetFocus;
        EXPECT_EQ(key, focus_refused ? search : main);
        app.on_main([&] {
            auto info = app.server().window(main);
            ASSERT_TRUE(info);
            EXPECT_FALSE(info->minimized);
        });
        if (c.minimised) {
            EXPECT_EQ(main_messages(journal_start),
                      (std::vector<std::string>{"deminiaturize:", "makeKeyAndOrderFront:"}));
        }
    }
}

TEST(RevealMainWindow, WithoutAMainWindowItWarnsAndAnswersNull) {
    RunningApp app(activity_app_options());
    app.on_main([&] { expect_ok(app.app().window("main")->destroy()); });
    (void)app.logs().take();
    EXPECT_EQ(app.invoke("reveal_main_window", Json::object(), "search").value, nullptr);
    EXPECT_EQ(focus_lines(app, "[reveal_main_window]"),
              std::vector<std::string>{
                  "WARN brindlecourt_lib::plugins::window::foreground [reveal_main_window] main window is missing"});
}

}  // namespace
}  // namespace bc::plugins::window::set_focus
