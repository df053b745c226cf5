/*
 * Passes a drop key to the current application window and returns the paths it knows, after
 * turning away any web view not labelled "main".
 */
#include "plugins/window/dropped_files.hpp"

#include "plugins/window/app_window/app_window.hpp"
#include "plugins/window/services.hpp"

namespace bc::plugins::window::dropped_files {

Result<std::vector<std::string>> dropped_file_paths(const platform::shell::Webview& caller, std::string_view key) {
    if (caller.label() != "main") return fail("get_dropped_file_paths is only available from the main window");
    auto paths = services_of(caller.app()).current_window.with([key](app_window::AppWindow& window) {
        return window.dropped_file_paths(key);
    });
    if (!paths) return fail("the places of dropped files are known only in the application window");
    // The outer layer only says whether a window was there; the inner Result carries the window's
    // own failure to the caller unchanged.
    return std::move(*paths);
}

}  // namespace bc::plugins::window::dropped_files
