#include "platform/shell/window.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/shell/app.hpp"

namespace bc::platform::shell {
namespace {

// Builds an app with the given windows and runs its loop until `body` (run on
// Ready) returns; returns the window events the loop delivered.
std::vector<WindowEvent> window_test_run(std::vector<WindowConfig> windows,
                                         const std::function<void(const AppHandle&)>& body) {
    Builder builder;
    auto app = builder.build(AppContext{std::move(windows)});
    EXPECT_TRUE(app);
    std::vector<WindowEvent> events;
    auto code = app->run([&](const AppHandle& h, RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) {
            body(h);
            h.exit(0);
        } else if (auto* window_event = std::get_if<WindowRunEvent>(&event)) {
            events.push_back(window_event->event);
        }
    });
    EXPECT_TRUE(code);
    return events;
}

WindowConfig window_test_config(std::string label, bool focus = false) {
    WindowConfig config;
    config.label = std::move(label);
    config.title = "Brindlecourt";
    config.focus = focus;
    return config;
}

TEST(ShellWindows, CreatedFromTheContextWithTheirConfiguration) {
    WindowConfig main = window_test_config("main", true);
    main.size = {1024, 768};
    main.position = Position{10, 20};
    main.fullscreen = true;
    main.visible = false;
    WindowConfig files = window_test_config("files");
    files.parent = "main";
    files.url = "files.html";
    window_test_run({main, files}, [](const AppHandle& h) {
        const auto windows = h.windows();
        ASSERT_EQ(windows.size(), 2u);
        EXPECT_EQ(windows[0].label(), "main");
        EXPECT_EQ(windows[1].label(), "files");
        const Window& w = windows[0];
        EXPECT_EQ(*w.size(), (Size{1024, 768}));
        EXPECT_EQ(*w.position(), (Position{10, 20}));
        EXPECT_TRUE(*w.is_fullscreen());
        EXPECT_FALSE(*w.is_visible());
        // Hidden windows are not focused on creation.
        EXPECT_FALSE(*w.is_focused());
        EXPECT_EQ(*w.title(), "Brindlecourt");
        EXPECT_EQ(*windows[1].parent(), std::optional<std::string>("main"));
        const auto webviews = windows[1].webviews();
        ASSERT_EQ(webviews.size(), 1u);
        EXPECT_EQ(webviews[0].label(), "files");
        EXPECT_EQ(webviews[0].window_label(), "files");
        EXPECT_EQ(webviews[0].url(), "files.html");
        EXPECT_EQ(webviews[0].window()->label(), "files");
    });
}

TEST(ShellWindows, FocusMovesBetweenWindowsAndEventsFollowInOrder) {
    const auto events = window_test_run(
        {window_test_config("main", true), window_test_config("files")}, [](const AppHandle& h) {
            const Window main = *h.window("main");
            const Window files = *h.window("files");
            EXPECT_TRUE(*main.is_focused());
            ASSERT_TRUE(files.set_focus());
            EXPECT_FALSE(*main.is_focused());
            EXPECT_TRUE(*files.is_focused());
            ASSERT_TRUE(files.minimize());
            EXPECT_TRUE(*files.is_minimized());
            EXPECT_FALSE(*files.is_focused());
            ASSERT_TRUE(files.unminimize());
            EXPECT_FALSE(*files.is_minimized());
            ASSERT_TRUE(main.set_fullscreen(true));
            ASSERT_TRUE(main.set_fullscreen(true));  // no change, no event
            ASSERT_TRUE(main.set_size({640, 480}));
            ASSERT_TRUE(main.set_position({5, 6}));
        });
    EXPECT_EQ(events, (std::vector<WindowEvent>{
                          {"main", WindowEventKind::Focused},
                          {"main", WindowEventKind::Unfocused},
                          {"files", WindowEventKind::Focused},
                          {"files", WindowEventKind::Unfocused},
                          {"main", WindowEventKind::FullscreenChanged},
                          {"main", WindowEventKind::Resized},
                          {"main", WindowEventKind::Moved},
                      }));
}

TEST(ShellWindows, InjectedFailuresFailTheNextCallOnlyAndChangeNothing) {
    window_test_run({window_test_config("main")}, [](const AppHandle& h) {
        const Window main = *h.window("main");
        ASSERT_TRUE(main.minimize());
        main.fail_next(WindowOp::Unminimize, "unminimize refused");
        main.fail_next(WindowOp::SetFocus, "focus refused");
        main.fail_next(WindowOp::IsFullscreen, "state unreadable");

        auto unminimized = main.unminimize();
        ASSERT_FALSE(unminimized);
        EXPECT_EQ(unminimized.error().to_string(), "unminimize refused");
        EXPECT_TRUE(*main.is_minimized());
        EXPECT_TRUE(main.unminimize());
        EXPECT_FALSE(*main.is_minimized());

        EXPECT_EQ(main.set_focus().error().to_string(), "focus refused");
        EXPECT_FALSE(*main.is_focused());
        EXPECT_TRUE(main.set_focus());
        EXPECT_TRUE(*main.is_focused());

        EXPECT_EQ(main.is_fullscreen().error().to_string(), "state unreadable");
        ASSERT_TRUE(main.is_fullscreen());
        EXPECT_FALSE(*main.is_fullscreen());
    });
}

TEST(ShellWindows, DestroyedWindowIsGoneEverywhere) {
    const auto events = window_test_run(
        {window_test_config("main"), window_test_config("downloads")}, [](const AppHandle& h) {
            const Window downloads = *h.window("downloads");
            ASSERT_TRUE(downloads.set_parent("main"));
            const Webview webview = downloads.webviews().at(0);
            const std::string token = webview.token();
            ASSERT_TRUE(h.webview_for_token(token).has_value());

            ASSERT_TRUE(downloads.destroy());
            EXPECT_FALSE(downloads.is_alive());
            EXPECT_FALSE(webview.is_alive());
            EXPECT_FALSE(webview.window().has_value());
            EXPECT_FALSE(h.window("downloads").has_value());
            EXPECT_FALSE(h.webview("downloads").has_value());
            EXPECT_FALSE(h.webview_for_token(token).has_value());
            EXPECT_EQ(downloads.show().error().to_string(), "window not found");
            EXPECT_EQ(downloads.is_visible().error().to_string(), "window not found");
            EXPECT_EQ(downloads.destroy().error().to_string(), "window not found");
            EXPECT_TRUE(downloads.webviews().empty());

            // The label can be used again, by a new window.
            auto again = h.create_window(window_test_config("downloads"));
            ASSERT_TRUE(again);
            EXPECT_NE(again->webviews().at(0).token(), token);
            EXPECT_FALSE(downloads.is_alive());
        });
    EXPECT_EQ(events, (std::vector<WindowEvent>{{"downloads", WindowEventKind::Destroyed}}));
}

TEST(ShellWindows, ChildrenLoseTheirParentWhenItIsDestroyed) {
    window_test_run({window_test_config("main"), window_test_config("tooltip")}, [](const AppHandle& h) {
        const Window tooltip = *h.window("tooltip");
        EXPECT_EQ(tooltip.set_parent("missing").error().to_string(), "window not found");
        EXPECT_EQ(tooltip.set_parent("tooltip").error().to_string(), "window `tooltip` cannot be its own parent");
        ASSERT_TRUE(tooltip.set_parent("main"));
        ASSERT_TRUE(h.window("main")->destroy());
        EXPECT_EQ(*tooltip.parent(), std::nullopt);
    });
}

TEST(ShellWindows, LabelsAreCheckedAndUnique) {
    window_test_run({window_test_config("main")}, [](const AppHandle& h) {
        EXPECT_EQ(h.create_window(window_test_config("main")).error().to_string(),
                  "a window with label `main` already exists");
        for (const char* bad : {"", "has space", "dot.ted", "ünï"}) {
            SCOPED_TRACE(bad);
            EXPECT_FALSE(h.create_window(window_test_config(bad)));
        }
        EXPECT_EQ(check_label("a b").error().to_string(),
                  "invalid label `a b`: only ASCII letters, digits, '-', '/', ':' and '_' are allowed");
        EXPECT_TRUE(h.create_window(window_test_config("messenger-overlay")));
        EXPECT_TRUE(h.create_window(window_test_config("tab:42/x_y")));
    });
}

TEST(ShellWindows, TokensAreUniqueHexAndMapToTheirLabels) {
    std::vector<WindowConfig> configs;
    for (int i = 0; i < 20; ++i) {
        configs.push_back(window_test_config("w" + std::to_string(i)));
    }
    window_test_run(configs, [](const AppHandle& h) {
        std::set<std::string> tokens;
        for (const Window& window : h.windows()) {
            const Webview webview = window.webviews().at(0);
            const std::string& token = webview.token();
            EXPECT_EQ(token.size(), 64u);
            EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
            tokens.insert(token);
            const auto found = h.webview_for_token(token);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->label(), window.label());
            EXPECT_EQ(found->window_label(), window.label());
        }
        EXPECT_EQ(tokens.size(), 20u);
        EXPECT_FALSE(h.webview_for_token("").has_value());
        EXPECT_FALSE(h.webview_for_token(std::string(64, '0')).has_value());
    });
}

TEST(ShellWindows, OperationsFromOtherThreadsAreDeliveredOnTheMainThread) {
    Builder builder;
    auto app = builder.build(AppContext{{window_test_config("main")}});
    ASSERT_TRUE(app);
    std::vector<bool> on_main;
    auto code = app->run([&](const AppHandle& h, RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) {
            std::thread([h] {
                ASSERT_TRUE(h.window("main")->set_focus());
                h.exit(0);
            }).join();
        } else if (std::holds_alternative<WindowRunEvent>(event)) {
            on_main.push_back(h.is_main_thread());
        }
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(on_main, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace bc::platform::shell
