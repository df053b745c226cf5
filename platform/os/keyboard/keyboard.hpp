#pragma once

// The selected keyboard layout on Linux. Under X11 it is the active XKB
// group's entry of the root window's _XKB_RULES_NAMES; without a display
// (a console, Wayland without XWayland) it is the system default of
// /etc/default/keyboard. A layout is named "layout" or "layout(variant)".

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::platform::os::keyboard {

enum class ReadError {
    NoSource,  // no display and no readable file
    NoLayout,  // the source names no layout
};

using LayoutName = std::expected<std::string, ReadError>;

struct Sources {
    // The X display to ask first; none means the file only.
    std::optional<std::string> display;
    std::string keyboard_file = "/etc/default/keyboard";
    // How often a watch whose X server went away tries to reach it again.
    std::chrono::milliseconds reconnect_every{5000};
};

// DISPLAY from the environment and the system file.
Sources system_sources();

// Bounds on what the system hands us.
inline constexpr std::size_t max_keyboard_file = 64 * 1024;
inline constexpr std::size_t max_rules_names = 4 * 1024;

// The first entries of XKBLAYOUT and XKBVARIANT in the text of
// /etc/default/keyboard (shell assignments, quoted or not, # comments).
LayoutName parse_keyboard_file(std::string_view text);
// Reads and parses the file; over max_keyboard_file or unreadable is NoSource.
LayoutName read_keyboard_file(const std::string& path);

// The value of _XKB_RULES_NAMES (rules, model, layouts, variants, options,
// NUL-separated) and the active group: that group's layout and variant.
LayoutName parse_rules_names(std::string_view value, int group);

// The layout from the display when it can be reached, else from the file.
LayoutName read_layout(const Sources& sources);

// "EN" or "RU" for the layouts the front end knows, compared exactly.
std::optional<std::string_view> language_of(std::string_view layout);

// Calls `on_change` on the thread "keyboard-layout" after every XKB group
// change and every change of the rules names (with a display), or every
// rewrite of the file (without one). A display whose server goes away is
// tried again every `reconnect_every`; once back, `on_change` is called.
// Stopped and joined by its destructor.
class Watcher {
public:
    virtual ~Watcher() = default;
};
Result<std::unique_ptr<Watcher>> watch(const Sources& sources, std::function<void()> on_change);

}  // namespace bc::platform::os::keyboard
