#include "plugins/browser/paths/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "context/identity.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::paths {
namespace {

std::optional<std::string> paths_account_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// An absolute, non-empty value of the variable, or nullopt.
std::optional<std::filesystem::path> paths_absolute_variable(const Environment& env, const char* name) {
    if (!env.getenv) return std::nullopt;
    const char* value = env.getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    // A relative value would resolve against whatever the working folder is.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::string paths_system_error_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

bool paths_is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one folder with exactly `mode`, whatever the umask takes; 0 or the
// errno of the failure.
int paths_make_folder(const std::filesystem::path& folder, mode_t mode) {
    if (::mkdir(folder.c_str(), mode) != 0) return errno;
    return ::chmod(folder.c_str(), mode) == 0 ? 0 : errno;
}

// Makes `folder` and its missing parents with `mode`; 0 or the errno of the
// failure.
int paths_create_folders(const std::filesystem::path& folder, mode_t mode = 0700) {
    if (folder.empty()) return ENOENT;
    int error = paths_make_folder(folder, mode);
    if (error == 0) return 0;
    if (error == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
        if (const int parent = paths_create_folders(folder.parent_path(), mode); parent != 0) return parent;
        error = paths_make_folder(folder, mode);
        if (error == 0) return 0;
    }
    // Covers EEXIST and a race with another creator alike.
    return paths_is_folder(folder) ? 0 : error;
}

// Length of the valid UTF-8 sequence at `s[i]` and its code point, or 0.

}  // namespace

Environment process_environment() {
    return Environment{
        [](const char* name) -> const char* { return std::getenv(name); },
        &paths_account_home,
    };
}

const std::string& session_log_timestamp() {
    static const std::string timestamp = [] {
        ::tzset();
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char text[64];
        const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
        return std::string(text, size);
    }();
    return timestamp;
}

std::optional<std::filesystem::path> home_folder(const Environment& env) {
    if (auto home = paths_absolute_variable(env, "HOME")) return home;
    if (!env.account_home) return std::nullopt;
    auto account = env.account_home();
    if (!account || account->empty()) return std::nullopt;
    std::filesystem::path path(*account);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
    if (const int error = paths_create_folders(folder); error != 0) {
        return fail(paths_system_error_text(error));
    }
    return {};
}

Result<void> create_data_root(const std::filesystem::path& root, DataRootAccess access) {
    if (paths_is_folder(root)) return {};
    const mode_t mode = access == DataRootAccess::PassThrough ? 0711 : 0700;
    int error = paths_create_folders(root, mode);
    // Something that is not a folder is in the way.
    if (error == EEXIST) error = ENOTDIR;
    if (error != 0) return fail(paths_system_error_text(error));
    return {};
}

Result<std::filesystem::path> logs_path(const Environment& env) {
    std::filesystem::path base;
    if (auto state = paths_absolute_variable(env, "XDG_STATE_HOME")) {
        base = std::move(*state);
    } else if (auto home = home_folder(env)) {
        base = *home / ".local" / "state";
    } else {
        return fail("logs_path: failed to resolve home directory");
    }
    auto folder = base / std::string(context::app_identifier) / "logs";
    if (auto created = create_private_folders(folder); !created) {
        return fail("logs_path: failed to create {}: {}", quoted_path(folder), created.error().message());
    }
    return folder;
}

Result<std::filesystem::path> logs_path() { return logs_path(process_environment()); }

std::string quoted_path(const std::filesystem::path& path) { return util::text::debug_quoted(path.native()); }

Result<std::filesystem::path> root_path(const Environment& env, bool is_root) {
    if (const char* dir = env.getenv("APP_DATA_DIR"); dir != nullptr && *dir != '\0') {
        return std::filesystem::path(dir);
    }
    const std::string id(context::app_identifier);
    if (is_root) return std::filesystem::path("/var/lib") / id;
    if (const char* xdg = env.getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / id;
    }
    auto home = home_folder(env);
    if (!home) return fail("root_path: failed to read HOME: {}", "HOME is not set");
    return *home / ".local" / "share" / id;
}

Result<std::filesystem::path> root_path() { return root_path(process_environment(), ::geteuid() == 0); }

Result<std::filesystem::path> user_data_path() {
    auto root = BC_TRY(root_path());
    return root / "User Data";
}

}  // namespace bc::plugins::browser::paths
