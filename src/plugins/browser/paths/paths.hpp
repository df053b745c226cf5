#pragma once

// The browser's folder helpers that the logging needs: this run's session
// timestamp and the user's logs folder.
//
// On Linux the logs folder follows the XDG base-directory rules:
// $XDG_STATE_HOME/<app identifier>/logs, or $HOME/.local/state/<app
// identifier>/logs when XDG_STATE_HOME is unset, empty or not absolute.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell/paths/app_folders.hpp"
#include "util/failure.hpp"

namespace bc::plugins::browser::paths {

// The environment of the shell's folder rules, which these helpers follow.
using EnvLookup = platform::shell::paths::EnvLookup;
using Environment = platform::shell::paths::Environment;

// The process environment and the account database (getpwuid_r).
Environment process_environment();

// This run's timestamp, local wall-clock time as "%Y-%m-%d_%H-%M-%S", fixed
// at its first use (thread-safe once-only initialisation) and never changed.
// Ends the names of the run's log files and is the crash key "session_log".
const std::string& session_log_timestamp();

// The logs folder, created with its missing parents (mode 0700) when absent.
// Fails with "logs_path: failed to resolve home directory" or
// "logs_path: failed to create \"<folder>\": <system error>".
Result<std::filesystem::path> logs_path();
Result<std::filesystem::path> logs_path(const Environment& env);

// The application's data root, not created: APP_DATA_DIR when set and not
// empty; as root /var/lib/<app identifier> (the private database server runs
// as another account and must reach it); otherwise $XDG_DATA_HOME/<app
// identifier> or $HOME/.local/share/<app identifier>. Fails with
// "root_path: failed to read HOME: {}".
Result<std::filesystem::path> root_path();
Result<std::filesystem::path> root_path(const Environment& env, bool is_root);

// The browser profiles' folder, "User Data" under the data root.
Result<std::filesystem::path> user_data_path();

// The user's home folder: HOME when absolute, else the account's home.
std::optional<std::filesystem::path> home_folder(const Environment& env);

// Creates `folder` and its missing parents with mode 0700; an existing
// folder (or a link to one) is accepted as it is. Fails with the system
// error's text alone, so callers add their own context.
Result<void> create_private_folders(const std::filesystem::path& folder);

enum class DataRootAccess {
    // Only the owner: mode 0700.
    Private,
    // Others may pass through but not list it, mode 0711: as root the
    // database server runs as the postgres account and must reach its folder.
    PassThrough,
};

// Creates the data root and its missing parents, each with exactly the mode
// of `access`; an existing folder (or a link to one) is accepted as it is.
// Fails with the system error's text alone ("Not a directory" when something
// else is in the way).
Result<void> create_data_root(const std::filesystem::path& root, DataRootAccess access);

// A path in quoted form for failure texts: between double quotes, with
// quotes, backslashes and control characters escaped, and bytes that are
// not UTF-8 written as \xNN.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace bc::plugins::browser::paths
