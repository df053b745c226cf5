#pragma once

// The data root, the folders the application keeps on disk below it and this
// run's log timestamp. Below every plugin that keeps files there (the browser,
// the database, sign-in, files, notifications, the agent); the namespace is
// still the browser's, where these folders began.
//
//   root_path            APP_DATA_DIR, else the shell's data root (not created)
//   user_data_path       <root>/User Data, the engine's profiles
//   profile_path(id)     <root>/User Data/<id>
//   app_local_data_path  $XDG_DATA_HOME/<identifier> or
//                        $HOME/.local/share/<identifier>; APP_DATA_DIR does
//                        not move it (not created)
//   context_path(id)     <local data>/<id> (not created)
//   context_downloads_path(id)  <local data>/<id>/Downloads
//   favicons_path        <local data>/favicons
//   logs_path            $XDG_STATE_HOME/<identifier>/logs or
//                        $HOME/.local/state/<identifier>/logs
//
// The folders that are created get their missing parents too, each with mode
// 0700 (cookies, sessions and downloads are nobody else's business); a folder
// that exists already is accepted as it is. Profile and context ids must be
// non-empty and only of the bytes [0-9A-Za-z_-], so that an id never leaves
// its parent or names the parent itself.
//
// Nothing here logs. Any thread; the process overloads read the environment
// at each call.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/paths/app_folders.hpp"
#include "types/error.hpp"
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
// "logs_path: failed to create "<folder>": <system error>".
Result<std::filesystem::path> logs_path();
Result<std::filesystem::path> logs_path(const Environment& env);

// The application's data root, not created: APP_DATA_DIR when set and not
// empty; as root /var/lib/<app identifier> (the private database server runs
// as another account and must reach it); otherwise $XDG_DATA_HOME/<app
// identifier> or $HOME/.local/share/<app identifier>. Fails with
// "root_path: failed to read HOME: {}".
Result<std::filesystem::path> root_path();
Result<std::filesystem::path> root_path(const Environment& env, bool is_root);

// A folder, or the internal failure whose detail says why (callers hand it
// on with to_error(): 500 "Unexpected internal error").
using PathResult = std::expected<std::filesystem::path, types::error::CommonError>;

// What the browser's folders are resolved against.
struct PathsQuery {
    Environment environment;
    std::string identifier;
    bool runs_as_root = false;
    // The application handle (APP_HANDLE) is published; the local data folder
    // belongs to the running application and is refused before.
    bool app_handle_set = false;
};

// The process environment, the application identifier, the effective user
// and platform::shell::global_app_handle(), as they are now.
PathsQuery process_paths_query();

// "User Data" under the data root, created. The data root itself, when
// missing, is made as the database makes it (0711 as root, else 0700).
// Details: root_path's, or "user_data_path: failed to create "<path>": <error>".
PathResult user_data_path();
PathResult user_data_path(const PathsQuery& query);

// "User Data" under the data root, not created (nothing when the root is unknown).
std::optional<std::filesystem::path> existing_user_data_path();

// One profile's folder in "User Data", created. Details: "invalid profile
// id: "<id>"", user_data_path's, "profile_path: failed to create ...".
PathResult profile_path(std::string_view profile_id);
PathResult profile_path(const PathsQuery& query, std::string_view profile_id);

// The application's local data folder, not created. Details:
// "app_local_data_path: APP_HANDLE is not set",
// "app_local_data_path: app_local_data_dir failed: failed to read HOME: HOME is not set".
PathResult app_local_data_path();
PathResult app_local_data_path(const PathsQuery& query);

// One context's folder in the local data folder, not created. Details:
// "invalid context id: "<id>"", app_local_data_path's.
PathResult context_path(std::string_view context_id);
PathResult context_path(const PathsQuery& query, std::string_view context_id);

// "Downloads" in the context's folder, created with the context's folder.
// Details: context_path's, "context_downloads_path: failed to create ...".
PathResult context_downloads_path(std::string_view context_id);
PathResult context_downloads_path(const PathsQuery& query, std::string_view context_id);

// "favicons" in the local data folder, created. Details:
// app_local_data_path's, "favicons_path: failed to create ...".
PathResult favicons_path();
PathResult favicons_path(const PathsQuery& query);

// Non-empty and only ASCII letters, digits, "_" and "-".
bool is_valid_id(std::string_view id);

// Whether `folder` is, by lstat, a real folder owned by the effective user
// with mode 0700 exactly.
bool is_private_folder(const std::filesystem::path& folder);

// A fresh folder <base>/<prefix>XXXXXX (mkdtemp), mode 0700, checked with
// lstat to be a real folder owned by the effective user with exactly that
// mode (else removed again). Fails with "failed to create <quoted template>:
// <error>" or "<quoted path> is not a private folder of ours".
Result<std::filesystem::path> create_private_temp_folder(const std::filesystem::path& base, std::string_view prefix);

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

// user folders
// The user's Documents and Downloads folders (not created): XDG_DOCUMENTS_DIR
// and XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else
// $HOME/.config/user-dirs.dirs; its first 64 KiB), a value "$HOME/..." or an
// absolute path, anything else ignored; else $HOME/Documents and
// $HOME/Downloads. Nothing without an absolute HOME.
std::optional<std::filesystem::path> documents_folder(const Environment& env);
std::optional<std::filesystem::path> downloads_folder(const Environment& env);

}  // namespace bc::plugins::browser::paths
