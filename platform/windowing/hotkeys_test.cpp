#include "platform/windowing/hotkeys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bc::platform::windowing {
namespace {

struct Seen {
    std::string who;
    std::string combination;
    HotKeyPhase phase;
    friend bool operator==(const Seen&, const Seen&) = default;
};

Accelerator acc(std::string_view text) { return BC_MUST(parse_accelerator(text)); }

KeyCode code(std::string_view name) { return *key_by_name(name); }

// A keyboard wired into a registry, with another application holding
// Command+Space.
struct Rig {
    std::vector<KeyEvent> frontmost;
    HotKeyRegistry registry{[](const Accelerator& a) -> std::optional<std::string> {
                                if (a == acc("Command+Space")) {
                                    return "Launcher";
                                }
                                return std::nullopt;
                            },
                            [this](const KeyEvent& e) { frontmost.push_back(e); }};
    Keyboard keyboard{[this](const KeyEvent& e) { registry.deliver(e); }};

    void tap(std::string_view key) {
        ASSERT_TRUE(keyboard.key_down(code(key)).has_value());
        ASSERT_TRUE(keyboard.key_up(code(key)).has_value());
    }
    void down(KeyCode c) { ASSERT_TRUE(keyboard.key_down(c).has_value()); }
    void up(KeyCode c) { ASSERT_TRUE(keyboard.key_up(c).has_value()); }
};

HotKeyHandler recorder(std::vector<Seen>& out, std::string who) {
    return [&out, who](const Accelerator& a, HotKeyPhase phase) { out.push_back({who, accelerator_text(a), phase}); };
}

TEST(WindowingHotKeys, RegisteredCombinationGoesToItsRegistrantOthersToFrontmost) {
    Rig rig;
    std::vector<Seen> seen;
    ASSERT_TRUE(rig.registry.register_hot_key(acc("Control+Tab"), recorder(seen, "switch")).has_value());
    ASSERT_TRUE(rig.registry.register_hot_key(acc("Control+Shift+Tab"), recorder(seen, "forward")).has_value());

    rig.down(key::control);
    rig.tap("Tab");
    rig.down(key::right_shift);
    rig.tap("Tab");
    rig.up(key::right_shift);
    // The release belongs to the press even when Control goes up first.
    rig.down(key::tab);
    rig.up(key::control);
    rig.up(key::tab);
    // Caps Lock does not change which combination a key makes.
    rig.tap("Space");
    rig.down(key::caps_lock);
    rig.down(key::control);
    rig.tap("Tab");
    rig.up(key::control);
    rig.up(key::caps_lock);

    const std::vector<Seen> expected{
        {"switch", "Control+Tab", HotKeyPhase::pressed},        {"switch", "Control+Tab", HotKeyPhase::released},
        {"forward", "Control+Shift+Tab", HotKeyPhase::pressed}, {"forward", "Control+Shift+Tab", HotKeyPhase::released},
        {"switch", "Control+Tab", HotKeyPhase::pressed},        {"switch", "Control+Tab", HotKeyPhase::released},
        {"switch", "Control+Tab", HotKeyPhase::pressed},        {"switch", "Control+Tab", HotKeyPhase::released},
    };
    EXPECT_EQ(seen, expected);

    // The frontmost application saw only the modifier keys and the plain Space.
    std::vector<std::pair<KeyPhase, KeyCode>> front;
    for (const auto& e : rig.frontmost) {
        front.emplace_back(e.phase, e.code);
    }
    const std::vector<std::pair<KeyPhase, KeyCode>> expected_front{
        {KeyPhase::down, key::control},   {KeyPhase::down, key::right_shift}, {KeyPhase::up, key::right_shift},
        {KeyPhase::up, key::control},     {KeyPhase::down, key::space},       {KeyPhase::up, key::space},
        {KeyPhase::down, key::caps_lock}, {KeyPhase::down, key::control},     {KeyPhase::up, key::control},
        {KeyPhase::up, key::caps_lock},
    };
    EXPECT_EQ(front, expected_front);
    EXPECT_EQ(rig.registry.frontmost_events(), rig.frontmost);
}

TEST(WindowingHotKeys, UnregisteringGivesTheKeysBackToTheFrontmostApplication) {
    Rig rig;
    std::vector<Seen> seen;
    auto id = rig.registry.register_hot_key(acc("CmdOrCtrl+K"), recorder(seen, "search"));
    ASSERT_TRUE(id.has_value());
    rig.down(key::command);
    rig.tap("K");
    ASSERT_TRUE(rig.registry.unregister(*id).has_value());
    rig.tap("K");
    rig.up(key::command);

    EXPECT_EQ(seen, (std::vector<Seen>{{"search", "Command+K", HotKeyPhase::pressed},
                                       {"search", "Command+K", HotKeyPhase::released}}));
    const std::vector<KeyEvent> expected_front{
        {KeyPhase::down, key::command, "", modifier::command},
        {KeyPhase::down, code("K"), "", modifier::command},
        {KeyPhase::up, code("K"), "", modifier::command},
        {KeyPhase::up, key::command, "", 0},
    };
    EXPECT_EQ(rig.frontmost, expected_front);
    EXPECT_EQ(rig.registry.unregister(*id).error().to_string(), fmt::format("hot key id {} is not registered", *id));
}

TEST(WindowingHotKeys, ReleaseOfACombinationUnregisteredWhileDownGoesNowhere) {
    Rig rig;
    std::vector<Seen> seen;
    ASSERT_TRUE(rig.registry.register_hot_key(acc("Alt+Enter"), recorder(seen, "mode")).has_value());
    rig.down(key::option);
    rig.down(key::return_key);
    rig.registry.unregister_all();
    rig.up(key::return_key);
    rig.up(key::option);
    EXPECT_EQ(seen, (std::vector<Seen>{{"mode", "Alt+Enter", HotKeyPhase::pressed}}));
    ASSERT_EQ(rig.frontmost.size(), 2u);  // the Option key down and up only
    EXPECT_EQ(rig.frontmost[0].code, key::option);
    EXPECT_EQ(rig.frontmost[1].code, key::option);
}

TEST(WindowingHotKeys, RefusedRegistrationsHaveDisplayableTexts) {
    Rig rig;
    std::vector<Seen> seen;
    ASSERT_TRUE(rig.registry.register_hot_key(acc("Control+Tab"), recorder(seen, "first")).has_value());
    struct Case {
        Accelerator combination;
        std::string error;
    };
    const Case cases[] = {
        {acc("Ctrl+Tab"), "hot key Control+Tab is already registered"},
        {acc("Super+Space"), "hot key Command+Space is held by another application (Launcher)"},
        {Accelerator{modifier::control, key::shift}, "hot key Control+key 56 cannot use a modifier key as its key"},
        {Accelerator{modifier::caps_lock, code("K")},
         "hot key K has modifier flags outside Control, Alt, Shift and Command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = rig.registry.register_hot_key(c.combination, recorder(seen, "second"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // The first registrant keeps its combination.
    rig.down(key::control);
    rig.tap("Tab");
    rig.up(key::control);
    EXPECT_EQ(seen, (std::vector<Seen>{{"first", "Control+Tab", HotKeyPhase::pressed},
                                       {"first", "Control+Tab", HotKeyPhase::released}}));
    // After unregistering, the combination can be registered again.
    rig.registry.unregister_all();
    EXPECT_FALSE(rig.registry.is_registered(acc("Control+Tab")));
    EXPECT_TRUE(rig.registry.register_hot_key(acc("Control+Tab"), recorder(seen, "again")).has_value());
}

TEST(WindowingHotKeys, TableIsBounded) {
    HotKeyRegistry registry(nullptr, nullptr);
    std::size_t registered = 0;
    for (KeyCode k = 0; k <= key::max_code && registered < max_hot_keys; ++k) {
        for (ModifierFlags m : {modifier::control, modifier::shift, modifier::option, modifier::command}) {
            if (!modifier_flag_of(k) && registered < max_hot_keys) {
                ASSERT_TRUE(registry.register_hot_key({m, k}, [](const Accelerator&, HotKeyPhase) {}).has_value());
                ++registered;
            }
        }
    }
    ASSERT_EQ(registered, max_hot_keys);
    auto r = registry.register_hot_key(acc("Control+Shift+K"), [](const Accelerator&, HotKeyPhase) {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "hot key Control+Shift+K cannot be registered: 256 hot keys are registered already");
}

TEST(WindowingHotKeys, HandlerMayCallTheRegistry) {
    Rig rig;
    std::vector<Seen> seen;
    // The press handler swaps itself for another combination and asks the
    // registry: with the table lock held this would deadlock.
    std::optional<HotKeyId> first;
    first = BC_MUST(rig.registry.register_hot_key(acc("Control+K"), [&](const Accelerator&, HotKeyPhase phase) {
        seen.push_back({"first", "Control+K", phase});
        if (phase == HotKeyPhase::released) {
            EXPECT_TRUE(rig.registry.is_registered(acc("Control+K")));
            EXPECT_TRUE(rig.registry.unregister(*first).has_value());
            EXPECT_TRUE(rig.registry.register_hot_key(acc("Control+J"), recorder(seen, "second")).has_value());
            (void)rig.registry.frontmost_events();
        }
    }));
    rig.down(key::control);
    rig.tap("K");
    rig.tap("K");
    rig.tap("J");
    rig.up(key::control);
    EXPECT_EQ(seen, (std::vector<Seen>{{"first", "Control+K", HotKeyPhase::pressed},
                                       {"first", "Control+K", HotKeyPhase::released},
                                       {"second", "Control+J", HotKeyPhase::pressed},
                                       {"second", "Control+J", HotKeyPhase::released}}));
    // The second K went to the frontmost application.
    ASSERT_EQ(rig.frontmost.size(), 4u);
    EXPECT_EQ(rig.frontmost[1].code, code("K"));
    EXPECT_EQ(rig.frontmost[2].code, code("K"));
}

TEST(WindowingHotKeys, HolderCheckMayCallTheRegistry) {
    HotKeyRegistry* self = nullptr;
    HotKeyRegistry registry(
        [&](const Accelerator& a) -> std::optional<std::string> {
            (void)self->is_registered(a);
            return std::nullopt;
        },
        nullptr);
    self = &registry;
    EXPECT_TRUE(registry.register_hot_key(acc("F5"), [](const Accelerator&, HotKeyPhase) {}).has_value());
}

}  // namespace
}  // namespace bc::platform::windowing
