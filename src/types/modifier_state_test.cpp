#include "types/modifier_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bc::types::modifier_state {
namespace {

TEST(ModifierState, KeysAndStatesHaveTheirLowerCaseNames) {
    struct Case {
        ModifierKey key;
        std::string json;
        std::uint64_t mask;
    };
    const std::vector<Case> cases = {
        {ModifierKey::Control, "control", 0x40000},
        {ModifierKey::Meta, "meta", 0x100000},
        {ModifierKey::Shift, "shift", 0x20000},
        {ModifierKey::Alt, "alt", 0x80000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::write(c.key), Json(c.json));
        auto read = json::read<ModifierKey>(Json(c.json));
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, c.key);
        EXPECT_EQ(flag_mask(c.key), c.mask);
    }
    EXPECT_EQ(json::write(ModifierKeyState::Pressed), Json("pressed"));
    EXPECT_EQ(json::write(ModifierKeyState::Released), Json("released"));
    EXPECT_EQ(json::write(ModifierKeyState::Unknown), Json("unknown"));
}

TEST(ModifierState, OnlyTheExactNamesAreRead) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json("Control"), "unknown variant `Control`, expected one of `control`, `meta`, `shift`, `alt`"},
        {Json("cmd"), "unknown variant `cmd`, expected one of `control`, `meta`, `shift`, `alt`"},
        {Json(""), "unknown variant ``, expected one of `control`, `meta`, `shift`, `alt`"},
        {Json(18), "invalid type: integer `18`, expected string or map"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value.dump());
        auto read = json::read<ModifierKey>(value);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), text);
    }
}

TEST(ModifierState, EachKeyTestsItsOwnBitOnly) {
    constexpr std::uint64_t caps_lock = 0x10000;
    constexpr std::uint64_t function_key = 0x800000;
    const std::uint64_t all = 0x40000 | 0x100000 | 0x20000 | 0x80000;
    for (ModifierKey key : {ModifierKey::Control, ModifierKey::Meta, ModifierKey::Shift, ModifierKey::Alt}) {
        SCOPED_TRACE(json::write(key).dump());
        EXPECT_EQ(key_state(0, key), ModifierKeyState::Released);
        EXPECT_EQ(key_state(caps_lock | function_key, key), ModifierKeyState::Released);
        EXPECT_EQ(key_state(flag_mask(key), key), ModifierKeyState::Pressed);
        EXPECT_EQ(key_state(all & ~flag_mask(key), key), ModifierKeyState::Released);
        EXPECT_EQ(key_state(all | caps_lock, key), ModifierKeyState::Pressed);
    }
}

}  // namespace
}  // namespace bc::types::modifier_state
