#pragma once

// The server's keyboard: the modifier flags of the whole session and the
// injection of key-down and key-up events.
//
// Key codes are the server's virtual key codes (one per physical key, whatever
// the layout). The flags use device-independent masks: the left and the right
// key of a pair set the same bit, and the bit stays set while either is held.
// Caps Lock toggles on its key-down.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::platform::windowing {

using ModifierFlags = std::uint64_t;

namespace modifier {
inline constexpr ModifierFlags caps_lock = 0x10000;
inline constexpr ModifierFlags shift = 0x20000;
inline constexpr ModifierFlags control = 0x40000;
inline constexpr ModifierFlags option = 0x80000;
inline constexpr ModifierFlags command = 0x100000;
// The bits a hot key can combine: Caps Lock is a lock, not a modifier of a
// combination, so it never takes part in matching.
inline constexpr ModifierFlags combination_mask = shift | control | option | command;
}  // namespace modifier

using KeyCode = std::uint16_t;

namespace key {
inline constexpr KeyCode tab = 48;
inline constexpr KeyCode space = 49;
inline constexpr KeyCode return_key = 36;
inline constexpr KeyCode escape = 53;
inline constexpr KeyCode right_command = 54;
inline constexpr KeyCode command = 55;
inline constexpr KeyCode shift = 56;
inline constexpr KeyCode caps_lock = 57;
inline constexpr KeyCode option = 58;
inline constexpr KeyCode control = 59;
inline constexpr KeyCode right_shift = 60;
inline constexpr KeyCode right_option = 61;
inline constexpr KeyCode right_control = 62;
// Codes run from 0 to max_code; injection refuses larger ones.
inline constexpr KeyCode max_code = 255;
}  // namespace key

// The flag a modifier key sets (Caps Lock included), or nothing for other keys.
std::optional<ModifierFlags> modifier_flag_of(KeyCode code);

// A key's name in accelerator texts ("K", "Tab", "F5"), or a numbered form
// ("key 200") for a code without a name.
std::string key_name(KeyCode code);

// The key of a name, matched without regard to case ("k", "Enter", "PageUp").
// Modifier keys have no name here: they are not keys of a combination.
std::optional<KeyCode> key_by_name(std::string_view name);

// ASCII letters compare without regard to case; other bytes compare as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// "Control+Shift+K": the modifiers in a fixed order, then the key.
std::string combination_text(ModifierFlags modifiers, KeyCode code);

enum class KeyPhase { down, up };

struct KeyEvent {
    KeyPhase phase = KeyPhase::down;
    KeyCode code = 0;
    std::string characters;   // what the key types; empty for modifier keys
    ModifierFlags flags = 0;  // the session's flags once this event took effect

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// At most this many bytes of characters per event.
inline constexpr std::size_t max_key_characters = 64;

// Owned by the server: injection comes from the main thread (or a test);
// flags() is an atomic read, valid from any thread.
class Keyboard {
public:
    using Sink = std::function<void(const KeyEvent&)>;

    // Each accepted event goes to the sink, outside the keyboard's lock.
    explicit Keyboard(Sink sink);

    ModifierFlags flags() const { return m_flags.load(std::memory_order_acquire); }
    bool is_held(ModifierFlags mask) const { return (flags() & mask) != 0; }

    // A key goes down or up. Refused: a code above key::max_code, characters
    // longer than max_key_characters or not UTF-8, a key-down of a key that is
    // down (repeats are not modelled), a key-up of a key that is not down.
    Result<void> inject(KeyPhase phase, KeyCode code, std::string_view characters = {});
    Result<void> key_down(KeyCode code, std::string_view characters = {}) {
        return inject(KeyPhase::down, code, characters);
    }
    Result<void> key_up(KeyCode code, std::string_view characters = {}) {
        return inject(KeyPhase::up, code, characters);
    }

private:
    Sink m_sink;
    std::atomic<ModifierFlags> m_flags{0};
    std::mutex m_mutex;
    std::set<KeyCode> m_down;  // guarded by m_mutex
};

}  // namespace bc::platform::windowing
