/*
 * Turns environment variables, the account's home and an identifier into folder paths.
 * variable_folder picks the rule for a path variable: configuration, cache and log share
 * folders_xdg, while the data root falls back to the local data folder. Rules that need a home go
 * through home_folder, which tries HOME before the account. Lookups use the Environment passed in,
 * so the real process is reached only through what process_environment and process_folder_query
 * set up.
 */
#include "platform/shell/paths/app_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace bc::platform::shell::paths {
namespace {

std::optional<std::string> folders_account_home() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to give; the buffer then starts at 16384 bytes.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup runs again.
        // From 16384 bytes that is at most six doublings, to 1 MiB, where ERANGE counts as a
        // failure.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry gives rc 0 and a null result, so testing rc alone would not be
        // enough.
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        // pw_dir points into buffer, so the text is copied out before the buffer goes.
        return std::string(found->pw_dir);
    }
}

// An absolute, non-empty value of the variable, or nullopt: a relative value
// would resolve against whatever the working folder is.
std::optional<std::filesystem::path> folders_absolute_variable(const Environment& env, const char* name) {
    // Calling an empty std::function throws, so an Environment without a lookup is treated as one
    // where nothing is set.
    if (!env.getenv) return std::nullopt;
    const char* value = env.getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// $<xdg>/<identifier>, or <home>/<fallback>/<identifier>.
Result<std::filesystem::path> folders_xdg(const Environment& env, const char* xdg, const char* fallback,
                                          std::string_view identifier) {
    const std::string id(identifier);
    if (auto base = folders_absolute_variable(env, xdg)) return *base / id;
    auto home = home_folder(env);
    if (!home) return fail("failed to resolve home directory");
    return *home / fallback / id;
}

// One table serves both directions, which keeps path_variable and path_variable_name in agreement.
// A new PathVariable needs a row here, a larger array size and a case in variable_folder.
constexpr std::array<std::pair<std::string_view, PathVariable>, 5> folders_variables{{
    {"$APPCONFIG", PathVariable::AppConfig},
    {"$APPDATA", PathVariable::AppData},
    {"$APPLOCALDATA", PathVariable::AppLocalData},
    {"$APPCACHE", PathVariable::AppCache},
    {"$APPLOG", PathVariable::AppLog},
}};

}  // namespace

Environment process_environment() {
    return Environment{
        [](const char* name) -> const char* { return std::getenv(name); },
        &folders_account_home,
    };
}

std::optional<std::filesystem::path> home_folder(const Environment& env) {
    if (auto home = folders_absolute_variable(env, "HOME")) return home;
    if (!env.account_home) return std::nullopt;
    auto account = env.account_home();
    if (!account || account->empty()) return std::nullopt;
    std::filesystem::path path(*account);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

Result<std::filesystem::path> data_root(const Environment& env, std::string_view identifier, RunsAs runs_as) {
    if (env.getenv) {
        // The value is the data root itself, with no identifier joined: /data/x stays /data/x. It
        // is asked first, so it also overrides the root rule.
        if (const char* dir = env.getenv("APP_DATA_DIR"); dir != nullptr && *dir != '\0') {
            return std::filesystem::path(dir);
        }
    }
    // Root's data root ignores XDG_DATA_HOME and HOME, so this branch cannot fail.
    if (runs_as == RunsAs::Root) return std::filesystem::path("/var/lib") / std::string(identifier);
    return local_data_folder(env, identifier);
}

Result<std::filesystem::path> local_data_folder(const Environment& env, std::string_view identifier) {
    const std::string id(identifier);
    if (auto xdg = folders_absolute_variable(env, "XDG_DATA_HOME")) return *xdg / id;
    auto home = home_folder(env);
    // Also the answer when HOME is set but relative and the account gives no usable home.
    if (!home) return fail("failed to read HOME: {}", "HOME is not set");
    return *home / ".local" / "share" / id;
}

Result<std::filesystem::path> config_folder(const Environment& env, std::string_view identifier) {
    return folders_xdg(env, "XDG_CONFIG_HOME", ".config", identifier);
}

Result<std::filesystem::path> cache_folder(const Environment& env, std::string_view identifier) {
    return folders_xdg(env, "XDG_CACHE_HOME", ".cache", identifier);
}

Result<std::filesystem::path> log_folder(const Environment& env, std::string_view identifier) {
    auto state = BC_TRY(folders_xdg(env, "XDG_STATE_HOME", ".local/state", identifier));
    return state / "logs";
}

std::optional<PathVariable> path_variable(std::string_view name) {
    for (const auto& [text, variable] : folders_variables) {
        if (text == name) return variable;
    }
    return std::nullopt;
}

std::string_view path_variable_name(PathVariable variable) {
    for (const auto& [text, v] : folders_variables) {
        if (v == variable) return text;
    }
    // Reached only by a value outside the enumerators; the caller then gets an empty view.
    return {};
}

FolderQuery process_folder_query(std::string identifier) {
    return FolderQuery{std::move(identifier), process_environment(), ::geteuid() == 0 ? RunsAs::Root : RunsAs::User};
}

Result<std::filesystem::path> variable_folder(PathVariable variable, const FolderQuery& query) {
    switch (variable) {
        case PathVariable::AppConfig: return config_folder(query.environment, query.identifier);
        case PathVariable::AppData: return data_root(query.environment, query.identifier, query.runs_as);
        case PathVariable::AppLocalData: return local_data_folder(query.environment, query.identifier);
        case PathVariable::AppCache: return cache_folder(query.environment, query.identifier);
        case PathVariable::AppLog: return log_folder(query.environment, query.identifier);
    }
    // The switch has no default, so a compiler with switch warnings on can report an enumerator
    // that lacks a case. This line catches values outside the enumerators.
    return fail("unknown path variable");
}

}  // namespace bc::platform::shell::paths
