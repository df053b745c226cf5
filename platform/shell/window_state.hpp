#pragma once

// "window-state": saves the state of the tracked windows into one file and
// restores a window from it.
//
// The file is `<configuration folder>/<identifier>/.window-state.json` (see
// paths::config_folder: XDG_CONFIG_HOME when absolute, else ~/.config; the
// data-root override does not move it). It holds one pretty-printed object
// whose keys are window labels; each value has the ten keys of
// SavedWindowState in their order. It is written only by save(), atomically,
// so a reader sees the old file or the whole new one.
//
// Geometry is the shell's: physical pixels, origin at the top left of the
// primary screen; the size is the content's, the position the frame's.
//
// Each tracked window is restored when it is created, with the settings'
// flags, unless it is on the skip list (those are restored when asked); a
// failed restore is logged and the window stays as it was made.
//
// Threads: save and restore may be called from any thread; the window
// operations go through the main thread (see window.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/paths/app_folders.hpp"
#include "platform/shell/plugin.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {

// Which parts of a window's state are saved and restored.
enum class WindowStateFlag : std::uint32_t {
    Size = 1u << 0,
    Position = 1u << 1,
    Maximized = 1u << 2,
    Visible = 1u << 3,
    Decorations = 1u << 4,
    Fullscreen = 1u << 5,
};

constexpr std::uint32_t operator|(WindowStateFlag a, WindowStateFlag b) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b);
}
constexpr std::uint32_t operator|(std::uint32_t a, WindowStateFlag b) { return a | static_cast<std::uint32_t>(b); }
constexpr bool has_flag(std::uint32_t flags, WindowStateFlag flag) {
    return (flags & static_cast<std::uint32_t>(flag)) != 0;
}

struct WindowStateSettings {
    // A bit set of WindowStateFlag values.
    std::uint32_t flags = 0;
    // Whether a window's state is tracked at all (null: every window).
    std::function<bool(std::string_view label)> is_tracked;
    // Tracked windows that are not restored when they are created.
    std::vector<std::string> skip_restore_on_create;
    // The application identifier: the file's folder below the configuration
    // folder.
    std::string identifier;
    // Where the configuration folder is looked up.
    paths::Environment environment = paths::process_environment();
};

// One window's entry in the file.
struct SavedWindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    // The position before the last change of x and y.
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

// The ten keys in their order.
Json write_json(const SavedWindowState& state);

// The state file of an application; fails like paths::config_folder.
Result<std::filesystem::path> window_state_file(const paths::Environment& environment, std::string_view identifier);

// Larger files are refused unread.
inline constexpr std::uintmax_t max_window_state_file_size = 1 << 20;

// The state file's object, or nothing when there is no file. Fails for a file
// that is too large, cannot be read, is not valid JSON or not an object.
Result<std::optional<Json>> read_window_state_file(const std::filesystem::path& file);
// The longest wait for the main thread's screens while restoring.
inline constexpr std::chrono::milliseconds window_state_main_wait{2000};

class WindowStatePlugin final : public Plugin {
public:
    explicit WindowStatePlugin(WindowStateSettings settings) : m_settings(std::move(settings)) {}
    std::string_view name() const override { return "window-state"; }
    Result<void> setup(const AppHandle& app) override;
    void window_created(const AppHandle& app, const Window& window) override;

    const WindowStateSettings& settings() const { return m_settings; }
    bool has(WindowStateFlag flag) const { return has_flag(m_settings.flags, flag); }
    bool is_tracked(std::string_view label) const { return !m_settings.is_tracked || m_settings.is_tracked(label); }
    Result<std::filesystem::path> file() const;

    // Writes the live tracked windows' state, the parts in `flags` taken from
    // the windows and the rest kept from the file (entries of tracked windows
    // that are not open are kept as they were). A minimised, maximised or
    // full-screen window keeps its saved size and position, so it reopens at
    // its normal frame. An unreadable file is replaced. On failure the old
    // file stays as it was.
    Result<void> save(const AppHandle& app, std::uint32_t flags) const;

    // Applies the parts in `flags` of the window's entry: size, position,
    // decorations, maximised, full screen, visible. No file or no entry
    // restores nothing. Values that
    // cannot be applied are logged and skipped: a size of 0, numbers outside
    // the 32-bit ranges or of the wrong type, a position that puts the window
    // entirely off every screen. Fails for a file that cannot be read or
    // parsed, and with the first failing window operation (the others are
    // still tried).
    Result<void> restore(const Window& window, std::uint32_t flags) const;

private:
    WindowStateSettings m_settings;
    WeakAppHandle m_app;
};

std::unique_ptr<Plugin> window_state_plugin(WindowStateSettings settings);

}  // namespace bc::platform::shell
