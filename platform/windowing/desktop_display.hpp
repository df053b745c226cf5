#pragma once

// A real display beside the window server (X11 here), for what a person must
// press or see: system-wide hot keys, the held modifier keys and tooltip
// windows. The server itself draws nothing; when the application has a
// display, it is attached to the server (WindowServer::attach_display) and
// these go there instead.
//
// Coordinates are the display's pixels with the origin at the top-left corner
// of the root window, which is also the server's global space (one point is
// one pixel).
//
// Threads: any. Hot-key handlers run on the display's own event thread, never
// under one of its locks, so a handler may call the display.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/windowing/accelerator.hpp"
#include "platform/windowing/fonts.hpp"
#include "platform/windowing/geometry.hpp"
#include "platform/windowing/hotkeys.hpp"
#include "platform/windowing/keyboard.hpp"
#include "platform/windowing/text_field.hpp"
#include "util/failure.hpp"

namespace bc::platform::windowing {

using DisplayGrabId = std::uint64_t;
using DisplayTooltipId = std::uint64_t;

class DesktopDisplay {
public:
    virtual ~DesktopDisplay() = default;

    // On a display, "CommandOrControl" means Control, as people there expect;
    // Command is the Super key.
    static constexpr CommandOrControl command_or_control = CommandOrControl::control;

    // Takes the combination from every other client, whatever lock keys are
    // on; its presses and releases reach `handler`. Refused with a
    // displayable text: a key the keyboard has not, a combination another
    // client holds, a full table, a lost connection.
    virtual Result<DisplayGrabId> grab_hot_key(const Accelerator& combination, HotKeyHandler handler) = 0;
    // Gives the combination back. An unknown id is an error.
    virtual Result<void> ungrab_hot_key(DisplayGrabId id) = 0;

    // The modifier keys held down on the display's keyboard now (left or right
    // of a pair), in the server's masks; locks (Caps Lock, Num Lock) are not
    // held keys and never show.
    virtual Result<ModifierFlags> held_modifiers() = 0;

    // Calls `changed` on the display's thread when the keyboard focus moves
    // into or out of the windows whose WM_CLASS class is `window_class` (the
    // application's own), and once at the first look. A second call replaces
    // the first follower.
    virtual void follow_focus(std::string window_class, std::function<void(bool focused)> changed) = 0;

    // The root window's size: where tooltips are kept.
    virtual Size screen_size() const = 0;
    // The size `text` takes in `font` as the display draws it.
    virtual Result<Size> fit_text(std::string_view text, const Font& font) = 0;
    // Shows a tooltip window: borderless, above every window, never focused,
    // clicks passing through, white with `text` drawn from (text_x, text_y)
    // inside `frame`.
    virtual Result<DisplayTooltipId> show_tooltip(const Rect& frame, std::string_view text, const Font& font,
                                                  Color text_colour, double text_x, double text_y) = 0;
    // Takes it off the display; an unknown id changes nothing.
    virtual void hide_tooltip(DisplayTooltipId id) = 0;
};

}  // namespace bc::platform::windowing
