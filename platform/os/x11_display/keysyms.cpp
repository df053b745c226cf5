/*
 * Turns a window server key into its X11 symbol by way of the key's name. One-character names are
 * computed from their character code, names of the form F plus digits from the number, and the
 * rest are looked up in a small table. Whatever fits none of these gives nothing.
 */
#include "platform/os/x11_display/keysyms.hpp"

#include <array>
#include <string>
#include <string_view>

namespace bc::platform::os::x11_display {
namespace {

struct NamedKeysym {
    std::string_view name;  // as windowing::key_name gives it
    Keysym keysym;
};

constexpr std::array named_keysyms{
    NamedKeysym{"Enter", 0xff0d},
    NamedKeysym{"Tab", 0xff09},
    NamedKeysym{"Space", 0x20},
    NamedKeysym{"Backspace", 0xff08},
    NamedKeysym{"Escape", 0xff1b},
    NamedKeysym{"Insert", 0xff63},
    NamedKeysym{"Home", 0xff50},
    NamedKeysym{"PageUp", 0xff55},
    NamedKeysym{"Delete", 0xffff},
    NamedKeysym{"End", 0xff57},
    NamedKeysym{"PageDown", 0xff56},
    NamedKeysym{"Left", 0xff51},
    NamedKeysym{"Up", 0xff52},
    NamedKeysym{"Right", 0xff53},
    NamedKeysym{"Down", 0xff54},
    NamedKeysym{"VolumeUp", 0x1008ff13},
    NamedKeysym{"VolumeDown", 0x1008ff11},
    NamedKeysym{"VolumeMute", 0x1008ff12},
};

}  // namespace

std::optional<Keysym> keysym_of(windowing::KeyCode code) {
    const std::string name = windowing::key_name(code);
    if (name.size() == 1) {
        const char c = name[0];
        // Letters are grabbed by their unshifted (lower-case) symbol; digits
        // and punctuation keysyms are their Latin-1 codes.
        if (c >= 'A' && c <= 'Z') return static_cast<Keysym>(c - 'A' + 'a');
        // The space character is left out here because its key goes by the name "Space" in the
        // table.
        if (c > ' ' && c < 0x7f) return static_cast<Keysym>(c);
        return std::nullopt;
    }
    if (name.size() >= 2 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
        int n = 0;
        for (char c : std::string_view(name).substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        // The function keys follow one another from F1 at 0xffbe, so F12 is 0xffbe + 11 = 0xffc9.
        // X11 names them up to F35.
        if (n >= 1 && n <= 35) return static_cast<Keysym>(0xffbe + n - 1);
        return std::nullopt;
    }
    for (const auto& k : named_keysyms) {
        if (k.name == name) return k.keysym;
    }
    return std::nullopt;
}

}  // namespace bc::platform::os::x11_display
