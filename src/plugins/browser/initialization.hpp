#pragma once

// What start-up hands the browser engine's runtime settings.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace bc::plugins::browser::initialization {

using Switch = std::pair<std::string, std::optional<std::string>>;

// The engine's extra command-line switches: the engine log file in the logs
// folder, named by the session timestamp.
std::vector<Switch> cef_command_line_args();

// The engine log severity for a level: off 99 (disabled), error 4, warn 3,
// info 2, debug 1, trace 1.
int cef_log_severity(log::Level level);

// The engine's root cache folder: the browser profiles' folder, or a folder
// under the temporary folder (with an error record) when that cannot be
// resolved.
std::filesystem::path cef_root_cache_path();

}  // namespace bc::plugins::browser::initialization
