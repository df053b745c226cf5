#pragma once

// The shell's stock plugins, each the least that start-up needs now. Start-up
// registers them in this order: os, http (plugins/http/http_plugin.hpp),
// fs (plugins/fs/fs_plugin.hpp), opener (plugins/opener/opener.hpp),
// notification, drag, dialog, window-state, log, updater, single-instance
// (single_instance.hpp), the application's bootstrap plugin, global-shortcut,
// resources.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/plugin.hpp"

namespace bc::platform::shell {

// "os": commands "locale" (the first preferred language, or null),
// "platform" ("linux"), "family" ("unix"), "os_type" ("linux"), "arch" (the
// machine, e.g. "x86_64"), "version" (the kernel release).
std::unique_ptr<Plugin> os_plugin();

// "resources": command "close" with {"rid": <id>}, the one way a page ends
// a resource it holds (an open file, a watch, a request); answers null.
std::unique_ptr<Plugin> resources_plugin();

// Named plugins without commands yet; their commands arrive with the
// subsystems that use them.
std::unique_ptr<Plugin> notification_plugin();  // "notification"
std::unique_ptr<Plugin> drag_plugin();          // "drag"
std::unique_ptr<Plugin> dialog_plugin();        // "dialog"
std::unique_ptr<Plugin> updater_plugin();       // "updater"
std::unique_ptr<Plugin> global_shortcut_plugin();  // "global-shortcut"

// Which parts of a window's state are saved and restored.
enum class WindowStateFlag : std::uint32_t {
    Size = 1u << 0,
    Position = 1u << 1,
    Maximized = 1u << 2,
    Visible = 1u << 3,
    Decorations = 1u << 4,
    Fullscreen = 1u << 5,
};

struct WindowStateSettings {
    // A bit set of WindowStateFlag values.
    std::uint32_t flags = 0;
    // Whether a window's state is tracked at all (null: every window).
    std::function<bool(std::string_view label)> is_tracked;
    // Tracked windows that are not restored when they are created.
    std::vector<std::string> skip_restore_on_create;
};

constexpr std::uint32_t operator|(WindowStateFlag a, WindowStateFlag b) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b);
}
constexpr std::uint32_t operator|(std::uint32_t a, WindowStateFlag b) { return a | static_cast<std::uint32_t>(b); }

// "window-state": holds its settings for the window subsystem, which saves
// and restores the tracked windows.
class WindowStatePlugin final : public Plugin {
public:
    explicit WindowStatePlugin(WindowStateSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "window-state"; }
    const WindowStateSettings& settings() const { return m_settings; }
    bool has(WindowStateFlag flag) const { return (m_settings.flags & static_cast<std::uint32_t>(flag)) != 0; }
    bool is_tracked(std::string_view label) const { return !m_settings.is_tracked || m_settings.is_tracked(label); }

private:
    WindowStateSettings m_settings;
};

std::unique_ptr<Plugin> window_state_plugin(WindowStateSettings settings);

// "log": the slot where the logging configuration plugs in the front end's
// log command ("plugin:log|<command>") and its page script.
struct LogPluginSettings {
    // Answers the plugin's commands; null leaves every command unknown.
    InvokeHandler command_handler;
    std::string init_script;
};

std::unique_ptr<Plugin> log_plugin(LogPluginSettings settings = {});

}  // namespace bc::platform::shell
