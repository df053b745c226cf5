#pragma once

// Accelerator texts for global shortcuts: modifier names and exactly one key,
// joined by "+", the key last ("Control+Shift+Tab", "CommandOrControl+K").
//
// Modifiers: Control/Ctrl, Shift, Alt/Option, Command/Cmd/Super, and
// CommandOrControl/CmdOrCtrl, which is Command on this server (Control on a
// desktop display, see desktop_display.hpp). Keys: letters,
// digits, F1-F24, Tab, Enter/Return, Space, Escape/Esc, Backspace, Delete,
// Insert, Home, End, PageUp, PageDown, the arrows (Up or ArrowUp ...), the
// punctuation keys by their character or name (Minus, Comma ...) and the volume
// keys. Names of modifiers and keys match without regard to case.

#include <cstddef>
#include <string_view>

#include "platform/windowing/keyboard.hpp"
#include "util/failure.hpp"

namespace bc::platform::windowing {

inline constexpr std::size_t max_accelerator_length = 128;

struct Accelerator {
    ModifierFlags modifiers = 0;  // a subset of modifier::combination_mask
    KeyCode key = 0;

    friend auto operator<=>(const Accelerator&, const Accelerator&) = default;
};

// What "CommandOrControl" stands for.
enum class CommandOrControl { command, control };

// "invalid accelerator `{text}`: {why}"; a text longer than the limit is
// refused before it is read and shown by its first bytes only.
Result<Accelerator> parse_accelerator(std::string_view text,
                                      CommandOrControl command_or_control = CommandOrControl::command);

// The canonical text of a combination ("Control+Shift+Tab").
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace bc::platform::windowing
