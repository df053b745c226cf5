/*
 * Drives the display returned by x11::open against an Xvfb server that each test starts for
 * itself, with a second client, m_person, typing keys, moving the focus and taking grabs as a user
 * or another application would. Hot-key handlers run on the display's event thread and add to
 * m_seen, from which the test thread reads. Because delivery is asynchronous, the hot-key tests
 * end their input with Control+F12 and take what came before it as the full result. Held
 * modifiers, tooltips and refusals are checked directly from return values and from what the
 * second client sees on the server.
 */
#include "platform/os/x11_display/x11_display.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/x11_display/testing_xtest.hpp"
#include "platform/windowing/accelerator.hpp"

namespace {

namespace w = bc::platform::windowing;
namespace x11 = bc::platform::os::x11_display;
using x11::testing::XPerson;

using Press = std::pair<std::string, w::HotKeyPhase>;

// Dereferences the parse result unchecked, so `text` must be a valid accelerator. CommandOrControl
// is resolved here by the display's own choice: "CommandOrControl+K" is later reported as
// "Control+K".
w::Accelerator combination(std::string_view text) {
    return *w::parse_accelerator(text, w::DesktopDisplay::command_or_control);
}

// Members are destroyed in reverse order, so m_xvfb, declared before m_display and m_person,
// outlives both connections to it.
class X11DisplayTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can use m_display and
    // m_person without checking them.
    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        auto opened = x11::open(m_xvfb.display());
        ASSERT_TRUE(opened) << opened.error().to_string();
        m_display = std::move(*opened);
        m_person.emplace(m_xvfb.display());
        ASSERT_TRUE(m_person->ready());
        // A combination pressed last shows that what came before it has been
        // delivered (the server keeps the order).
        ASSERT_TRUE(grab("Control+F12"));
    }

    // Records the text made from the accelerator, not the text passed in, so expectations need the
    // normalised form: "Super+Shift+T" comes back as "Shift+Command+T". The handler runs on the
    // display's thread and touches nothing but m_seen.
    bc::Result<w::DisplayGrabId> grab(std::string_view text) {
        return m_display->grab_hot_key(combination(text), [this](const w::Accelerator& keys, w::HotKeyPhase phase) {
            m_seen.add({w::accelerator_text(keys), phase});
        });
    }
    // Everything delivered before a press of the closing combination.
    std::vector<Press> delivered() {
        // Needs the Control+F12 grab from SetUp; without it the marker never arrives and the loop
        // below runs out.
        m_person->chord({XK_Control_L}, XK_F12);
        auto all = m_seen.wait_for(0);
        // Each round waits up to 50 ms for one more entry, about 5 s in all. The marker is
        // complete when its press is next to last, with its release after it: [K pressed, K
        // released, F12 pressed, F12 released] stops at size 4.
        for (int i = 0; i < 100; ++i) {
            all = m_seen.wait_for(all.size() + 1, std::chrono::milliseconds(50));
            if (all.size() >= 2 && all[all.size() - 2].first == "Control+F12") break;
        }
        // Empties the record so that a later call in the same test starts afresh, as the loop over
        // lock states needs.
        m_seen.take();
        EXPECT_GE(all.size(), 2u);
        // Drops the marker's own press and release. With fewer than two entries the check above
        // has already failed, and the guard keeps the size from wrapping below zero.
        if (all.size() >= 2) all.resize(all.size() - 2);
        return all;
    }

    x11::testing::IgnoreSigpipe m_sigpipe;
    x11::testing::Xvfb m_xvfb{"640x480x24"};
    std::shared_ptr<w::DesktopDisplay> m_display;
    std::optional<XPerson> m_person;
    x11::testing::Seen<Press> m_seen;
};

// What one chord of Control and K must yield; tests that type it more than once repeat the pair.
const std::vector<Press> control_k_press{{"Control+K", w::HotKeyPhase::pressed},
                                         {"Control+K", w::HotKeyPhase::released}};

TEST_F(X11DisplayTest, AGrabbedCombinationFiresWhateverLocksAreOn) {
    ASSERT_TRUE(grab("CommandOrControl+K"));
    struct Case {
        const char* name;
        bool num_lock;
        bool caps_lock;
    } cases[] = {
        {"no lock", false, false},
        {"Num Lock", true, false},
        {"Caps Lock", false, true},
        {"Num Lock and Caps Lock", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_person->set_lock(XK_Num_Lock, c.num_lock);
        m_person->set_lock(XK_Caps_Lock, c.caps_lock);
        m_person->chord({XK_Control_L}, XK_k);
        // The right Control key is the same modifier.
        m_person->chord({XK_Control_R}, XK_k);
        std::vector<Press> twice = control_k_press;
        twice.insert(twice.end(), control_k_press.begin(), control_k_press.end());
        // The closing Control+F12 is typed with the same locks on, so this also depends on that
        // grab firing under them.
        EXPECT_EQ(delivered(), twice);
    }
    m_person->set_lock(XK_Num_Lock, false);
    m_person->set_lock(XK_Caps_Lock, false);
}

// An empty result means something here because delivered() still waits for its marker: a wrong
// firing would have been queued ahead of it.
TEST_F(X11DisplayTest, OtherModifiersOrTheKeyAloneAreNotTheCombination) {
    ASSERT_TRUE(grab("Control+K"));
    m_person->chord({}, XK_k);
    m_person->chord({XK_Control_L, XK_Shift_L}, XK_k);
    m_person->chord({XK_Alt_L}, XK_k);
    EXPECT_EQ(delivered(), std::vector<Press>{});
}

TEST_F(X11DisplayTest, AltAndSuperCombinationsAndTheirReleases) {
    ASSERT_TRUE(grab("Alt+Enter"));
    ASSERT_TRUE(grab("Super+Shift+T"));
    m_person->chord({XK_Alt_L}, XK_Return);
    m_person->chord({XK_Super_L, XK_Shift_L}, XK_t);
    // Letting the modifier go first still releases the combination.
    m_person->key(XK_Alt_L, true);
    // Return goes down while Alt is held and comes up after Alt has gone, so the release event no
    // longer carries the modifier that the press did. It must still be matched to Alt+Enter,
    // giving the third pair below.
    m_person->key(XK_Return, true);
    m_person->key(XK_Alt_L, false);
    m_person->key(XK_Return, false);
    EXPECT_EQ(delivered(), (std::vector<Press>{{"Alt+Enter", w::HotKeyPhase::pressed},
                                               {"Alt+Enter", w::HotKeyPhase::released},
                                               {"Shift+Command+T", w::HotKeyPhase::pressed},
                                               {"Shift+Command+T", w::HotKeyPhase::released},
                                               {"Alt+Enter", w::HotKeyPhase::pressed},
                                               {"Alt+Enter", w::HotKeyPhase::released}}));
}

TEST_F(X11DisplayTest, AHeldCombinationThatRepeatsIsOnePress) {
    ASSERT_TRUE(grab("Control+K"));
    m_person->key(XK_Control_L, true);
    m_person->key(XK_k, true);
    // Past the server's auto-repeat delay (660 ms), at 25 repeats a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The key has been down for about 1000 ms, which leaves some 340 ms of repeating after the 660
    // ms delay: around 8 repeats at 40 ms each, none of which may show as a press or a release.
    m_person->key(XK_k, false);
    m_person->key(XK_Control_L, false);
    EXPECT_EQ(delivered(), control_k_press);
}

// The second client holds just the variant without locks, so the display meets a refusal for one
// variant while others are free. The helper's grab returns the X error code, with 0 for success.
TEST_F(X11DisplayTest, ACombinationAnotherClientHoldsIsRefusedAndLeavesNoGrab) {
    ASSERT_EQ(m_person->grab(XK_j, ControlMask), 0);
    auto refused = grab("Control+J");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Control+J is already taken by another application on the display");
    // The variants granted before the refusal were given back: the other
    // client can take them too.
    EXPECT_EQ(m_person->grab(XK_j, ControlMask | LockMask), 0);
    EXPECT_EQ(m_person->grab(XK_j, ControlMask | Mod2Mask), 0);
    // All three variants must go before the next grab: one left with this client would get the
    // whole combination refused again.
    m_person->ungrab(XK_j, ControlMask);
    m_person->ungrab(XK_j, ControlMask | LockMask);
    m_person->ungrab(XK_j, ControlMask | Mod2Mask);
    // Once free, it can be grabbed here.
    ASSERT_TRUE(grab("Control+J"));
    m_person->chord({XK_Control_L}, XK_j);
    EXPECT_EQ(delivered(),
              (std::vector<Press>{{"Control+J", w::HotKeyPhase::pressed}, {"Control+J", w::HotKeyPhase::released}}));
    // And the other client is refused now.
    EXPECT_EQ(m_person->grab(XK_j, ControlMask), BadAccess);
}

TEST_F(X11DisplayTest, AnUngrabbedCombinationFiresNothingAndIsFreeForOthers) {
    auto id = grab("Control+K");
    ASSERT_TRUE(id);
    ASSERT_TRUE(m_display->ungrab_hot_key(*id));
    m_person->chord({XK_Control_L}, XK_k);
    EXPECT_EQ(delivered(), std::vector<Press>{});
    // Tries the variant with both locks on, which would still be refused if the ungrab had
    // released just the plain combination.
    EXPECT_EQ(m_person->grab(XK_k, ControlMask | Mod2Mask | LockMask), 0);
    // An id is good for one ungrab; using it again is reported as an error that names the id.
    EXPECT_EQ(m_display->ungrab_hot_key(*id).error().to_string(), "no hot key " + std::to_string(*id) + " is grabbed");
}

TEST_F(X11DisplayTest, TheFocusIsFollowedIntoAndOutOfTheWindowsOfAClass) {
    const auto [ours, inside] = m_person->make_window("Brindlecourt");
    const auto [theirs, theirs_inside] = m_person->make_window("Other");
    // Puts the focus elsewhere first, so that the follower's opening report is a known false. That
    // report comes without any change of focus.
    m_person->focus(theirs);
    x11::testing::Seen<bool> changes;
    m_display->follow_focus("Brindlecourt", [&](bool focused) { changes.add(focused); });
    EXPECT_EQ(changes.wait_for(1), std::vector<bool>{false});
    struct Case {
        const char* name;
        Window focus;
        // The whole history since the follower was set, not just this step's change, so the cases
        // depend on their order.
        std::vector<bool> after;
    } cases[] = {
        {"our window", ours, {false, true}},
        {"a window inside ours", inside, {false, true}},
        {"another window", theirs_inside, {false, true, false}},
        {"the root", PointerRoot, {false, true, false}},
        {"ours again", ours, {false, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_person->focus(c.focus);
        // A change shows within a few looks; where nothing changes, nothing
        // more comes in three of them.
        if (c.after.size() == changes.wait_for(0).size()) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(changes.wait_for(c.after.size()), c.after);
    }
}

// As when a handler holds the application's last handle, which holds the
// display: the display is let go on its own event thread.
TEST_F(X11DisplayTest, ACallbackThatLetsGoOfTheDisplayEndsItWithoutWaitingForItself) {
    struct Case {
        const char* name;
        // Arms `let_go` as the display's callback; then does what calls it.
        std::function<void(std::function<void()> let_go)> arm;
    };
    const std::vector<Case> cases = {
        {"a hot key's handler",
         [this](std::function<void()> let_go) {
             ASSERT_TRUE(m_display->grab_hot_key(combination("Control+K"),
                                                 [let_go](const w::Accelerator&, w::HotKeyPhase) { let_go(); }));
             m_person->chord({XK_Control_L}, XK_k);
         }},
        {"the focus follower",
         [this](std::function<void()> let_go) {
             // No focus change is needed to trigger this: the follower is called with the current
             // state once it is set.
             m_display->follow_focus("Brindlecourt", [let_go](bool) { let_go(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before this one let go of the display and its grabs went with the connection,
        // so a new display and a new Control+F12 grab are needed.
        if (!m_display) {
            auto opened = x11::open(m_xvfb.display());
            ASSERT_TRUE(opened) << opened.error().to_string();
            m_display = std::move(*opened);
            ASSERT_TRUE(grab("Control+F12"));
        }
        std::promise<void> released;
        std::atomic<int> calls{0};
        c.arm([&] {
            // Later calls are counted but do nothing else, since a second set_value would throw.
            // The count is checked at the end.
            if (calls.fetch_add(1) != 0) return;
            // Runs on the display's event thread and drops the last holder. The promise is set
            // afterwards, so once the test thread has seen it, the reset of m_display is complete
            // and may be read there.
            m_display.reset();
            released.set_value();
        });
        ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Queued behind it: neither this release nor the other combination
        // reaches a handler now.
        m_person->chord({XK_Control_L}, XK_F12);
        // The connection closes once the callback returns: its grabs are free.
        bool freed = false;
        // The close happens on the other thread at some later moment, so the grab is retried for
        // up to 500 times 20 ms, about 10 s. It succeeds once the display's Control+F12 grab is
        // gone.
        for (int i = 0; i < 500 && !freed; ++i) {
            freed = m_person->grab(XK_F12, ControlMask) == 0;
            if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(freed) << "the display kept its grab";
        // Gives the key back, or the next case could not grab Control+F12 on its new display.
        m_person->ungrab(XK_F12, ControlMask);
        EXPECT_EQ(calls.load(), 1);
        // Control+F12 records into m_seen, so an empty record shows that the chord typed after the
        // release reached no handler.
        EXPECT_EQ(m_seen.take(), std::vector<Press>{});
    }
}

TEST_F(X11DisplayTest, TheHeldModifiersAreTheKeyboardsKeysDown) {
    struct Case {
        const char* name;
        KeySym keysym;
        w::ModifierFlags flags;
    } cases[] = {
        {"left Shift", XK_Shift_L, w::modifier::shift},
        {"right Shift", XK_Shift_R, w::modifier::shift},
        {"left Control", XK_Control_L, w::modifier::control},
        {"right Control", XK_Control_R, w::modifier::control},
        {"left Alt", XK_Alt_L, w::modifier::option},
        {"left Super", XK_Super_L, w::modifier::command},
        {"a letter", XK_a, 0},
    };
    EXPECT_EQ(*m_display->held_modifiers(), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_person->key(c.keysym, true);
        // Compares the whole set of flags, so a stray extra modifier fails as well as a missing
        // one. No waiting is needed, as each call asks for the state at that moment.
        EXPECT_EQ(*m_display->held_modifiers(), c.flags);
        m_person->key(c.keysym, false);
        EXPECT_EQ(*m_display->held_modifiers(), 0u);
    }
    // Two at once.
    m_person->key(XK_Control_R, true);
    m_person->key(XK_Shift_L, true);
    EXPECT_EQ(*m_display->held_modifiers(), w::modifier::control | w::modifier::shift);
    m_person->key(XK_Shift_L, false);
    m_person->key(XK_Control_R, false);
    // A lock that is on is no held key.
    m_person->set_lock(XK_Caps_Lock, true);
    EXPECT_EQ(*m_display->held_modifiers(), 0u);
    m_person->set_lock(XK_Caps_Lock, false);
}

TEST_F(X11DisplayTest, ATooltipIsAShapedOverrideRedirectWindowWithItsText) {
    const w::Font font{w::FontFace{"DejaVu Sans", "Book", std::string(w::system_font_path)}, 14};
    const auto small = *m_display->fit_text("Hi", font);
    const auto wide = *m_display->fit_text("Open the downloads", font);
    const auto two_lines = *m_display->fit_text("Open\nthe downloads", font);
    // 18 characters against 2; asking for more than 4 times the width leaves room for narrow
    // letters.
    EXPECT_GT(wide.width, small.width * 4);
    EXPECT_EQ(two_lines.height, 2 * wide.height);
    // The widest line sets the width, here the second one; the shorter "Open" adds to the height
    // alone.
    EXPECT_EQ(two_lines.width, m_display->fit_text("the downloads", font)->width);

    // The frame is the fitted text plus the insets passed below: 10 on the left and right makes
    // 20, 4 above and below makes 8.
    const w::Rect frame{120, 80, wide.width + 20, wide.height + 8};
    auto id = m_display->show_tooltip(frame, "Open the downloads", font, w::Color{0.4, 0.4, 0.4, 1}, 10, 4);
    ASSERT_TRUE(id) << id.error().to_string();
    auto seen = m_person->window_named("Open the downloads");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->override_redirect);
    EXPECT_TRUE(seen->viewable);
    EXPECT_EQ(seen->type, "_NET_WM_WINDOW_TYPE_TOOLTIP");
    EXPECT_EQ((std::vector<int>{seen->x, seen->y, seen->width, seen->height}),
              (std::vector<int>{120, 80, static_cast<int>(frame.width), static_cast<int>(frame.height)}));

    // The grey text fills the width between the insets on white: the
    // fitted size is the drawn one.
    const int width = static_cast<int>(frame.width);
    const int height = static_cast<int>(frame.height);
    const auto shown = m_person->pixels(120, 80, width, height);
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(width * height));
    // Starting values are chosen so that a tooltip without ink fails: ink_left stays at the full
    // width and ink_right at -1, both outside the ranges checked below.
    int ink_left = width, ink_right = -1, darkest = 0xff;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto p = shown[static_cast<std::size_t>(y * width + x)];
            // The root's own pattern (black and white) shows past the round ends.
            if (p == 0xffffff || p == 0) continue;
            ink_left = std::min(ink_left, x);
            ink_right = std::max(ink_right, x);
            // The text is grey, so its three channels are equal and the lowest byte stands for the
            // shade.
            darkest = std::min(darkest, static_cast<int>(p & 0xff));
        }
    }
    // Text starts at the inset of 10, and up to 2 pixels are allowed for the blank edge of the
    // first glyph. The right side gets similar slack, from width - 14 to width - 10.
    EXPECT_GE(ink_left, 10);
    EXPECT_LE(ink_left, 12);
    EXPECT_LE(ink_right, width - 10);
    EXPECT_GE(ink_right, width - 14);
    // 0.4 of 255 is 102, or 0x66; the limit of 0x70 leaves a little for antialiasing.
    EXPECT_LE(darkest, 0x70);  // 0.4 grey where a glyph is solid
    // At half height the pill reaches its full width, and x = 5 lies left of the text inset, so
    // this pixel must be the tooltip's white background.
    EXPECT_EQ(shown[static_cast<std::size_t>((height / 2) * width + 5)], 0xffffffu);

    m_display->hide_tooltip(*id);
    EXPECT_FALSE(m_person->window_named("Open the downloads"));
    m_display->hide_tooltip(*id);  // again: nothing
}

TEST_F(X11DisplayTest, ATooltipTooLargeIsRefused) {
    const w::Font font{w::FontFace{"DejaVu Sans", "Book", std::string(w::system_font_path)}, 14};
    // The width alone is over max_tooltip_side (100000 against 4096) while the height of 30 is
    // within it, so one side too large is enough for a refusal.
    auto refused = m_display->show_tooltip(w::Rect{0, 0, 100000, 30}, "x", font, w::Color{}, 10, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "a tooltip of 100000 by 30 cannot be shown");
}

}  // namespace
