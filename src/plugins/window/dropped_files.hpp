#pragma once

// The places on disk of files dropped on the main page. A drop from a file
// manager hands the page File objects without their paths; the application
// window's Chromium knows them. The page keeps the drop's files in its drop
// table under a key of its own and asks with that key.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "util/failure.hpp"

namespace bc::plugins::window::dropped_files {

// Only the main window's web view may ask ("get_dropped_file_paths is only
// available from the main window"); without the application window (the page
// opened in another browser) it fails with "the places of dropped files are
// known only in the application window". Blocks up to a few seconds on the
// window's Chromium: call it off the main thread.
Result<std::vector<std::string>> dropped_file_paths(const platform::shell::Webview& caller, std::string_view key);

}  // namespace bc::plugins::window::dropped_files
