#pragma once

// The X11 keysym of each key the window server names (its key codes follow
// another keyboard's layout codes, so keys are matched by what they are).

#include <cstdint>
#include <optional>

#include "platform/windowing/keyboard.hpp"

namespace bc::platform::os::x11_display {

using Keysym = std::uint32_t;

inline constexpr Keysym keysym_num_lock = 0xff7f;
inline constexpr Keysym keysym_scroll_lock = 0xff14;
inline constexpr Keysym keysym_alt_l = 0xffe9;
inline constexpr Keysym keysym_alt_r = 0xffea;
inline constexpr Keysym keysym_meta_l = 0xffe7;
inline constexpr Keysym keysym_super_l = 0xffeb;
inline constexpr Keysym keysym_super_r = 0xffec;

// The keysym of a server key, or nothing for a key X11 has no name for.
std::optional<Keysym> keysym_of(windowing::KeyCode code);

}  // namespace bc::platform::os::x11_display
