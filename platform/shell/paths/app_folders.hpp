#pragma once

// The application's five folders, as the path variables of the scopes name
// them. Nothing here creates a folder; callers that need one make it.
//
//   $APPDATA                 the data root: APP_DATA_DIR when set and not
//                            empty; as root /var/lib/<identifier>; otherwise
//                            the local data folder
//   $APPLOCALDATA            the local data folder, $XDG_DATA_HOME/<identifier>
//                            or $HOME/.local/share/<identifier>, for every
//                            account and never moved by APP_DATA_DIR: the
//                            context folders and favicons live there
//   $APPCONFIG               $XDG_CONFIG_HOME/<identifier> or $HOME/.config/<identifier>
//   $APPCACHE                $XDG_CACHE_HOME/<identifier> or $HOME/.cache/<identifier>
//   $APPLOG                  $XDG_STATE_HOME/<identifier>/logs or
//                            $HOME/.local/state/<identifier>/logs
//
// An XDG variable counts only when it is absolute; HOME likewise, else the
// account's home folder from the user database. The identifier is a
// parameter because the application's identity lives above this layer.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::platform::shell::paths {

// getenv-like: the variable's value, or nullptr when it is not set. The value
// need only stay valid until the next call.
using EnvLookup = std::function<const char*(const char* name)>;

// Where the user's folders are looked up; injectable so tests need not touch
// the process environment or the real home folder.
struct Environment {
    EnvLookup getenv;
    // The account's home folder from the user database, asked only when HOME
    // is unset, empty or not absolute; nullopt when there is none.
    std::function<std::optional<std::string>()> account_home;
};

// The process environment and the account database (getpwuid_r).
Environment process_environment();

// The user's home folder: HOME when absolute, else the account's home.
std::optional<std::filesystem::path> home_folder(const Environment& env);

enum class RunsAs {
    User,
    // Root keeps its data in /var/lib, where the database server's own
    // account can reach it.
    Root,
};

// The data root. Fails with "failed to read HOME: HOME is not set".
Result<std::filesystem::path> data_root(const Environment& env, std::string_view identifier, RunsAs runs_as);

// The local data folder; fails as data_root does.
Result<std::filesystem::path> local_data_folder(const Environment& env, std::string_view identifier);

// The configuration, cache and log folders. Fail with "failed to resolve
// home directory" when the XDG variable does not decide and there is no home.
Result<std::filesystem::path> config_folder(const Environment& env, std::string_view identifier);
Result<std::filesystem::path> cache_folder(const Environment& env, std::string_view identifier);
Result<std::filesystem::path> log_folder(const Environment& env, std::string_view identifier);

enum class PathVariable { AppConfig, AppData, AppLocalData, AppCache, AppLog };

// "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE" or "$APPLOG", written
// whole with its "$"; nullopt for anything else.
std::optional<PathVariable> path_variable(std::string_view name);
std::string_view path_variable_name(PathVariable variable);

// What the variables are resolved against.
struct FolderQuery {
    std::string identifier;
    Environment environment;
    RunsAs runs_as = RunsAs::User;
};

// The process environment, and RunsAs::Root when the effective user is root.
FolderQuery process_folder_query(std::string identifier);

// The folder a variable stands for, with the failure of its rule.
Result<std::filesystem::path> variable_folder(PathVariable variable, const FolderQuery& query);

}  // namespace bc::platform::shell::paths
