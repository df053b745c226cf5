#pragma once

// The modifier keys the front end can ask about, and the answer. Plain values;
// the functions are pure and callable from any thread.

#include <cstdint>

#include "util/json_record.hpp"

namespace bc::types::modifier_state {

enum class ModifierKey : std::uint8_t {
    Control,
    Meta,  // Command
    Shift,
    Alt,  // Option
};

// "control", "meta", "shift", "alt"; read exactly (case matters).
constexpr auto json_enum(bc::json::Tag<ModifierKey>) {
    return bc::json::enumeration<ModifierKey>("ModifierKey", {{ModifierKey::Control, "control"},
                                                              {ModifierKey::Meta, "meta"},
                                                              {ModifierKey::Shift, "shift"},
                                                              {ModifierKey::Alt, "alt"}});
}

// "unknown" belongs to the front end's type; here the answer is always one of
// the other two, since the flags can always be read.
enum class ModifierKeyState : std::uint8_t {
    Pressed,
    Released,
    Unknown,
};

constexpr auto json_enum(bc::json::Tag<ModifierKeyState>) {
    return bc::json::enumeration<ModifierKeyState>("ModifierKeyState", {{ModifierKeyState::Pressed, "pressed"},
                                                                        {ModifierKeyState::Released, "released"},
                                                                        {ModifierKeyState::Unknown, "unknown"}});
}

// The device-independent event-flag bit of a key: left and right keys of a
// pair share it.
constexpr std::uint64_t flag_mask(ModifierKey key) {
    switch (key) {
        case ModifierKey::Control: return 0x40000;
        case ModifierKey::Meta: return 0x100000;
        case ModifierKey::Shift: return 0x20000;
        case ModifierKey::Alt: return 0x80000;
    }
    return 0;
}

// Pressed when the key's bit is set in `flags`; no other bit matters.
ModifierKeyState key_state(std::uint64_t flags, ModifierKey key);

}  // namespace bc::types::modifier_state
