/*
 * Runs the tooltip commands against a real X display, to show that what the window server decides
 * also appears on screen. The fixture starts Xvfb, starts the application, attaches the display to
 * the application's server and opens a second connection that plays the user. Tests move the
 * pointer, invoke a command with the position read back, then look the window up by its text from
 * that second connection. Expected sizes are measured through the same display that draws the
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/os/x11_display/testing_xtest.hpp"
#include "platform/os/x11_display/x11_display.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/tooltip/native.hpp"
#include "util/json.hpp"

namespace bc::plugins::tooltip {
namespace {

namespace shell = platform::shell;
namespace ws = platform::windowing;
namespace x11 = platform::os::x11_display;
using Kind = shell::InvokeOutcome::Kind;

// The application on a 640 by 480 Xvfb, its window server's display attached.
class TooltipOnDisplayTest : public ::testing::Test {
protected:
    // The order matters: the display needs a running Xvfb, and the server that takes the display
    // exists only once the application is built. A failed ASSERT here also keeps the test body
    // from running on half a fixture.
    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        shell::testing::RunningAppOptions options;
        // Deliberately larger than the 640 by 480 display, so a placement that used this screen
        // instead of the display's would give different corners near the edges.
        options.screens = {ws::Screen{ws::Rect{0, 0, 1440, 900}, 1}};
        shell::WindowConfig main;
        main.label = "main";
        main.focus = true;
        options.windows.push_back(main);
        options.journal = false;
        options.configure = [](shell::Builder& builder) { dispatch::install(builder); };
        m_app.emplace(std::move(options));
        auto display = x11::open(m_xvfb.display());
        ASSERT_TRUE(display) << display.error().to_string();
        // Copied before the move below, so the fixture and the server share one display and
        // drawn_size can measure with it.
        m_display = *display;
        m_app->server().attach_display(std::move(*display));
        m_person.emplace(m_xvfb.display());
        ASSERT_TRUE(m_person->ready());
    }

    // The position sent is the one the display reports after the move, as a front end would take
    // it from a pointer event.
    shell::InvokeOutcome create_at_pointer(int x, int y, const std::string& text) {
        m_person->move_pointer(x, y);
        const auto [px, py] = m_person->pointer();
        return m_app->invoke("create_tooltip", Json{{"x", px}, {"y", py}, {"text", text}});
    }
    // The tooltip's size as the display draws its text at 14 points.
    ws::Size drawn_size(const std::string& text) {
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded with
        // EXPECT and an empty size goes back.
        auto face = ws::read_font_file(std::string(ws::system_font_path));
        EXPECT_TRUE(face) << face.error().to_string();
        if (!face) return {};
        auto text_size = m_display->fit_text(text, ws::Font{*face, 14});
        EXPECT_TRUE(text_size) << text_size.error().to_string();
        if (!text_size) return {};
        // The text is inset by 10 at the left and right and by 4 above and below, hence 20 and 8.
        return {text_size->width + 20, text_size->height + 8};
    }

    // Members are destroyed in reverse order: the user's connection, the display handle and the
    // application go before the Xvfb they talk to.
    x11::testing::IgnoreSigpipe m_sigpipe;
    x11::testing::Xvfb m_xvfb{"640x480x24"};
    std::optional<shell::testing::RunningApp> m_app;
    std::shared_ptr<ws::DesktopDisplay> m_display;
    std::optional<x11::testing::XPerson> m_person;
};

TEST_F(TooltipOnDisplayTest, ATooltipAtThePointerIsAWindowOnTheDisplayUntilDeleted) {
    const std::string text = "Open the downloads";
    const auto created = create_at_pointer(200, 150, text);
    ASSERT_EQ(created.kind, Kind::Resolved) << json::dump(created.value);
    const auto size = drawn_size(text);
    // Wider than the server's own metric gives for so short a text.
    EXPECT_NE(size.width, ws::fitted_size(text, 14).width + 20);

    auto seen = m_person->window_named(text);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->override_redirect);
    EXPECT_TRUE(seen->viewable);
    EXPECT_EQ(seen->type, "_NET_WM_WINDOW_TYPE_TOOLTIP");
    // X counts y downwards from the top left, like the anchor, so the corner is compared without
    // turning the axis over.
    EXPECT_EQ((std::vector<int>{seen->x, seen->y, seen->width, seen->height}),
              (std::vector<int>{200, 150, static_cast<int>(size.width), static_cast<int>(size.height)}));
    // The server keeps its own window of the same size as well.
    ASSERT_TRUE(native::tooltips_of(m_app->app()).window_of(created.value["id"].get<std::int32_t>()));

    // The whole created value is passed back, as a front end would do; both the X window and the
    // table's entry must then be gone.
    ASSERT_EQ(m_app->invoke("delete_tooltip", Json{{"tooltip", created.value}}).kind, Kind::Resolved);
    EXPECT_FALSE(m_person->window_named(text));
    EXPECT_EQ(native::tooltips_of(m_app->app()).live_count(), 0u);
}

TEST_F(TooltipOnDisplayTest, ATooltipIsKeptOnTheDisplaysScreen) {
    struct Case {
        const char* name;
        int x, y;
        const char* text;
        // Where its top-left corner goes, given its size.
        std::function<std::pair<int, int>(int, int, ws::Size)> corner;
    } cases[] = {
        {"room below", 50, 100, "Below",
         [](int x, int y, ws::Size) {
             return std::pair{x, y};
         }},
        // Past the display's bottom edge minus 5 it flips above the pointer
        // (the server's own screen is 900 high: there it would not).
        {"near the bottom", 60, 470, "Flipped above",
         [](int x, int y, ws::Size s) {
             return std::pair{x, y - static_cast<int>(s.height) - 10};
         }},
        {"near the right edge", 630, 100, "Pushed left",
         [](int, int y, ws::Size s) {
             return std::pair{640 - static_cast<int>(s.width) - 5, y};
         }},
    };
    // Each case deletes its tooltip before the next one. At y 470 even the 8 points of padding
    // pass the limit of 475, so that case flips whatever the font's height.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto created = create_at_pointer(c.x, c.y, c.text);
        ASSERT_EQ(created.kind, Kind::Resolved) << json::dump(created.value);
        const auto size = drawn_size(c.text);
        auto seen = m_person->window_named(c.text);
        ASSERT_TRUE(seen);
        const auto [left, top] = c.corner(c.x, c.y, size);
        EXPECT_EQ(std::pair(seen->x, seen->y), std::pair(left, top));
        ASSERT_EQ(m_app->invoke("delete_tooltip", Json{{"tooltip", created.value}}).kind, Kind::Resolved);
    }
}

}  // namespace
}  // namespace bc::plugins::tooltip
