// The desktop-wide shortcuts in the real browser over the real executable:
// the application's window on a private Xvfb has the keyboard, so the
// application grabs the five combinations there, and keys pressed on that
// display act in the page.
#include "scenario_fixture.hpp"

#include "platform/os/x11_display/testing_xtest.hpp"

using namespace frontend_scenarios;
namespace x11_testing = bc::platform::os::x11_display::testing;

TEST_F(FrontendScenarios, GlobalShortcutsPressedOnTheDisplayActInThePage) {
    x11_testing::IgnoreSigpipe sigpipe;
    x11_testing::Xvfb xvfb("1280x800x24");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    AppProcess app(m_home / "app");
    app.env = {{"DISPLAY", xvfb.display()}, {"WAYLAND_DISPLAY", ""}, {"BRINDLECOURT_NO_WINDOW", "0"}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));

    // Once its window has the keyboard, Control+K is the application's: another
    // client's grab of it is refused.
    x11_testing::XPerson person(xvfb.display());
    ASSERT_TRUE(person.ready());
    // The probe holds the key for a moment: when the application asked for it
    // in that moment it was refused, and it asks again once its window has the
    // keyboard again, so the probe hands the keyboard to a window of its own
    // and back.
    const std::string refused = "failed to register CommandOrControl+K";
    const auto refusals = [&] {
        const std::string log = app.log();
        std::size_t n = 0;
        for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++n;
        return n;
    };
    std::size_t refused_seen = 0;
    bool held = false;
    for (int i = 0; i < 600 && !held; ++i) {
        const int error = person.grab(XK_k, ControlMask);
        held = error == BadAccess;
        if (error == 0) person.ungrab(XK_k, ControlMask);
        if (held) break;
        if (const std::size_t n = refusals(); n > refused_seen) {
            refused_seen = n;
            const Window window = person.focused();
            const Window own = person.make_window("probe").first;
            person.focus(own);
            std::this_thread::sleep_for(200ms);
            person.focus(window);
            person.destroy(own);
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(held) << app.log();
    EXPECT_NE(app.log().find("global shortcuts, modifier keys and tooltips are on the display " + xvfb.display()),
              std::string::npos)
        << app.log();

    Json ids = seed_ids();
    ids["display"] = xvfb.display();
    const Json result = drive("globalShortcuts", app, ids, m_home);
    expect_clean_pages(result);
    const Json& s = result["globalShortcuts"];
    ASSERT_TRUE(s.is_object()) << result.dump(2);
    EXPECT_EQ(s["searchOpened"], true);
    EXPECT_EQ(s["searchClosed"], true);
    EXPECT_EQ(s["switched"], std::string("#/canvas/") + ctx_alpha);
    EXPECT_EQ(s["switchedBack"], std::string("#/files/") + ctx_alpha);
    EXPECT_EQ(s["reopened"], std::string("#/app/") + ctx_alpha + "/" + app_mail);
    EXPECT_EQ(s["fullScreen"], "HTML") << s.dump(2);
    EXPECT_EQ(s["windowed"], true);
}
