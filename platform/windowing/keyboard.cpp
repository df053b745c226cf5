#include "platform/windowing/keyboard.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/text.hpp"

namespace bc::platform::windowing {
namespace {

struct NamedKey {
    std::string_view name;  // the form key_name gives
    KeyCode code;
};

// The server's key codes follow the reference keyboard's layout codes; F21 to
// F24 have no key there and get codes above its range.
constexpr std::array named_keys{
    NamedKey{"A", 0},        NamedKey{"S", 1},         NamedKey{"D", 2},           NamedKey{"F", 3},
    NamedKey{"H", 4},        NamedKey{"G", 5},         NamedKey{"Z", 6},           NamedKey{"X", 7},
    NamedKey{"C", 8},        NamedKey{"V", 9},         NamedKey{"B", 11},          NamedKey{"Q", 12},
    NamedKey{"W", 13},       NamedKey{"E", 14},        NamedKey{"R", 15},          NamedKey{"Y", 16},
    NamedKey{"T", 17},       NamedKey{"1", 18},        NamedKey{"2", 19},          NamedKey{"3", 20},
    NamedKey{"4", 21},       NamedKey{"6", 22},        NamedKey{"5", 23},          NamedKey{"=", 24},
    NamedKey{"9", 25},       NamedKey{"7", 26},        NamedKey{"-", 27},          NamedKey{"8", 28},
    NamedKey{"0", 29},       NamedKey{"]", 30},        NamedKey{"O", 31},          NamedKey{"U", 32},
    NamedKey{"[", 33},       NamedKey{"I", 34},        NamedKey{"P", 35},          NamedKey{"Enter", 36},
    NamedKey{"L", 37},       NamedKey{"J", 38},        NamedKey{"'", 39},          NamedKey{"K", 40},
    NamedKey{";", 41},       NamedKey{"\\", 42},       NamedKey{",", 43},          NamedKey{"/", 44},
    NamedKey{"N", 45},       NamedKey{"M", 46},        NamedKey{".", 47},          NamedKey{"Tab", 48},
    NamedKey{"Space", 49},   NamedKey{"`", 50},        NamedKey{"Backspace", 51},  NamedKey{"Escape", 53},
    NamedKey{"F17", 64},     NamedKey{"VolumeUp", 72}, NamedKey{"VolumeDown", 73}, NamedKey{"VolumeMute", 74},
    NamedKey{"F18", 79},     NamedKey{"F19", 80},      NamedKey{"F20", 90},        NamedKey{"F5", 96},
    NamedKey{"F6", 97},      NamedKey{"F7", 98},       NamedKey{"F3", 99},         NamedKey{"F8", 100},
    NamedKey{"F9", 101},     NamedKey{"F11", 103},     NamedKey{"F13", 105},       NamedKey{"F16", 106},
    NamedKey{"F14", 107},    NamedKey{"F10", 109},     NamedKey{"F12", 111},       NamedKey{"F15", 113},
    NamedKey{"Insert", 114}, NamedKey{"Home", 115},    NamedKey{"PageUp", 116},    NamedKey{"Delete", 117},
    NamedKey{"F4", 118},     NamedKey{"End", 119},     NamedKey{"F2", 120},        NamedKey{"PageDown", 121},
    NamedKey{"F1", 122},     NamedKey{"Left", 123},    NamedKey{"Right", 124},     NamedKey{"Down", 125},
    NamedKey{"Up", 126},     NamedKey{"F21", 128},     NamedKey{"F22", 129},       NamedKey{"F23", 130},
    NamedKey{"F24", 131},
};

// Other names accepted for the same keys.
constexpr std::array key_aliases{
    NamedKey{"Return", 36},       NamedKey{"Esc", 53},      NamedKey{"ArrowLeft", 123}, NamedKey{"ArrowRight", 124},
    NamedKey{"ArrowDown", 125},   NamedKey{"ArrowUp", 126}, NamedKey{"Minus", 27},      NamedKey{"Equal", 24},
    NamedKey{"Comma", 43},        NamedKey{"Period", 47},   NamedKey{"Slash", 44},      NamedKey{"Backslash", 42},
    NamedKey{"Semicolon", 41},    NamedKey{"Quote", 39},    NamedKey{"Backquote", 50},  NamedKey{"BracketLeft", 33},
    NamedKey{"BracketRight", 30},
};

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<ModifierFlags> modifier_flag_of(KeyCode code) {
    switch (code) {
        case key::caps_lock: return modifier::caps_lock;
        case key::shift:
        case key::right_shift: return modifier::shift;
        case key::control:
        case key::right_control: return modifier::control;
        case key::option:
        case key::right_option: return modifier::option;
        case key::command:
        case key::right_command: return modifier::command;
        default: return std::nullopt;
    }
}

std::string key_name(KeyCode code) {
    for (const auto& k : named_keys) {
        if (k.code == code) {
            return std::string(k.name);
        }
    }
    return fmt::format("key {}", code);
}

std::optional<KeyCode> key_by_name(std::string_view name) {
    auto find = [name](const auto& table) -> std::optional<KeyCode> {
        for (const auto& k : table) {
            if (equal_ignoring_ascii_case(k.name, name)) {
                return k.code;
            }
        }
        return std::nullopt;
    };
    if (auto code = find(named_keys)) {
        return code;
    }
    return find(key_aliases);
}

std::string combination_text(ModifierFlags modifiers, KeyCode code) {
    std::string out;
    constexpr std::pair<ModifierFlags, std::string_view> order[] = {
        {modifier::control, "Control"},
        {modifier::option, "Alt"},
        {modifier::shift, "Shift"},
        {modifier::command, "Command"},
    };
    for (const auto& [flag, name] : order) {
        if ((modifiers & flag) != 0) {
            out += name;
            out += '+';
        }
    }
    out += key_name(code);
    return out;
}

Keyboard::Keyboard(Sink sink) : m_sink(std::move(sink)) {}

Result<void> Keyboard::inject(KeyPhase phase, KeyCode code, std::string_view characters) {
    if (code > key::max_code) {
        return fail("key code {} is out of range (0 to {})", code, key::max_code);
    }
    if (characters.size() > max_key_characters) {
        return fail("key characters are {} bytes long, more than {}", characters.size(), max_key_characters);
    }
    if (!util::text::is_valid_utf8(characters)) {
        return fail("key characters are not valid UTF-8");
    }
    KeyEvent event{phase, code, std::string(characters), 0};
    {
        std::lock_guard lock(m_mutex);
        if (phase == KeyPhase::down) {
            if (!m_down.insert(code).second) {
                return fail("key {} is already down", key_name(code));
            }
        } else if (m_down.erase(code) == 0) {
            return fail("key {} is not down", key_name(code));
        }
        ModifierFlags flags = m_flags.load(std::memory_order_relaxed);
        if (auto flag = modifier_flag_of(code)) {
            if (*flag == modifier::caps_lock) {
                if (phase == KeyPhase::down) {
                    flags ^= modifier::caps_lock;
                }
            } else {
                // A flag stays set while any key of its pair is down.
                flags &= ~*flag;
                for (KeyCode held : m_down) {
                    if (modifier_flag_of(held) == flag) {
                        flags |= *flag;
                    }
                }
            }
            m_flags.store(flags, std::memory_order_release);
        }
        event.flags = flags;
    }
    if (m_sink) {
        m_sink(event);
    }
    return {};
}

}  // namespace bc::platform::windowing
