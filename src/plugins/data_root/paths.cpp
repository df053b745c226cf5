#include "plugins/data_root/paths.hpp"

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "context/identity.hpp"
#include "platform/shell/app_handle.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::paths {
namespace {

std::string paths_system_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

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

Result<std::filesystem::path> paths_root(const Environment& env, std::string_view identifier, bool is_root) {
    using platform::shell::paths::RunsAs;
    return platform::shell::paths::data_root(env, identifier, is_root ? RunsAs::Root : RunsAs::User)
        .context("root_path");
}

using types::error::CommonError;

std::unexpected<CommonError> paths_internal(std::string detail) {
    return std::unexpected(CommonError(std::move(detail)));
}

// `folder` with its missing parents, 0700, or the detail "<operation>: failed
// to create <folder>: <error>".
PathResult paths_created(std::string_view operation, std::filesystem::path folder) {
    if (auto created = create_private_folders(folder); !created) {
        return paths_internal(
            fmt::format("{}: failed to create {}: {}", operation, quoted_path(folder), created.error().message()));
    }
    return folder;
}

PathResult paths_checked_id(std::string_view kind, std::string_view id) {
    if (is_valid_id(id)) return std::filesystem::path(std::string(id));
    return paths_internal(fmt::format("invalid {} id: {}", kind, util::text::debug_quoted(id)));
}

}  // namespace

Environment process_environment() { return platform::shell::paths::process_environment(); }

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
    return platform::shell::paths::home_folder(env);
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
    auto folder = BC_TRY(platform::shell::paths::log_folder(env, context::app_identifier).context("logs_path"));
    if (auto created = create_private_folders(folder); !created) {
        return fail("logs_path: failed to create {}: {}", quoted_path(folder), created.error().message());
    }
    return folder;
}

Result<std::filesystem::path> logs_path() { return logs_path(process_environment()); }

std::string quoted_path(const std::filesystem::path& path) { return util::text::debug_quoted(path.native()); }

Result<std::filesystem::path> root_path(const Environment& env, bool is_root) {
    return paths_root(env, context::app_identifier, is_root);
}

Result<std::filesystem::path> root_path() { return root_path(process_environment(), ::geteuid() == 0); }

PathsQuery process_paths_query() {
    return PathsQuery{
        process_environment(),
        std::string(context::app_identifier),
        ::geteuid() == 0,
        platform::shell::global_app_handle().has_value(),
    };
}

namespace {
constexpr std::string_view user_data_name = "User Data";
}  // namespace

bool is_valid_id(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::filesystem::path> existing_user_data_path() {
    const auto query = process_paths_query();
    auto root = paths_root(query.environment, query.identifier, query.runs_as_root);
    if (!root) return std::nullopt;
    return *root / user_data_name;
}

PathResult user_data_path(const PathsQuery& query) {
    auto root = paths_root(query.environment, query.identifier, query.runs_as_root);
    if (!root) return paths_internal(root.error().to_string());
    const auto folder = *root / user_data_name;
    // The database server's account must still pass through a root made
    // here first, so the root gets the database's own mode.
    const auto access = query.runs_as_root ? DataRootAccess::PassThrough : DataRootAccess::Private;
    if (auto made = create_data_root(*root, access); !made) {
        return paths_internal(
            fmt::format("user_data_path: failed to create {}: {}", quoted_path(folder), made.error().message()));
    }
    return paths_created("user_data_path", folder);
}

PathResult user_data_path() { return user_data_path(process_paths_query()); }

PathResult profile_path(const PathsQuery& query, std::string_view profile_id) {
    auto id = paths_checked_id("profile", profile_id);
    if (!id) return id;
    auto user_data = user_data_path(query);
    if (!user_data) return user_data;
    return paths_created("profile_path", *user_data / *id);
}

PathResult profile_path(std::string_view profile_id) { return profile_path(process_paths_query(), profile_id); }

PathResult app_local_data_path(const PathsQuery& query) {
    if (!query.app_handle_set) return paths_internal("app_local_data_path: APP_HANDLE is not set");
    // The shell's local data folder ($APPLOCALDATA), which APP_DATA_DIR (a
    // data root override) does not move.
    auto folder = platform::shell::paths::local_data_folder(query.environment, query.identifier);
    if (!folder) {
        return paths_internal(
            fmt::format("app_local_data_path: app_local_data_dir failed: {}", folder.error().to_string()));
    }
    return std::move(*folder);
}

PathResult app_local_data_path() { return app_local_data_path(process_paths_query()); }

PathResult context_path(const PathsQuery& query, std::string_view context_id) {
    auto id = paths_checked_id("context", context_id);
    if (!id) return id;
    auto local = app_local_data_path(query);
    if (!local) return local;
    return *local / *id;
}

PathResult context_path(std::string_view context_id) { return context_path(process_paths_query(), context_id); }

PathResult context_downloads_path(const PathsQuery& query, std::string_view context_id) {
    auto context = context_path(query, context_id);
    if (!context) return context;
    return paths_created("context_downloads_path", *context / "Downloads");
}

PathResult context_downloads_path(std::string_view context_id) {
    return context_downloads_path(process_paths_query(), context_id);
}

PathResult favicons_path(const PathsQuery& query) {
    auto local = app_local_data_path(query);
    if (!local) return local;
    return paths_created("favicons_path", *local / "favicons");
}

PathResult favicons_path() { return favicons_path(process_paths_query()); }

bool is_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

Result<std::filesystem::path> create_private_temp_folder(const std::filesystem::path& base, std::string_view prefix) {
    const std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp fills in the name even when it fails.
    std::string name = pattern;
    if (::mkdtemp(name.data()) == nullptr) {
        const int error = errno;
        return fail("failed to create {}: {}", quoted_path(pattern), paths_system_error_text(error));
    }
    std::filesystem::path folder(name);
    // mkdtemp's mode passes the umask; set it whole, then make sure what
    // stands there is the folder we made and nobody else can enter.
    (void)::chmod(folder.c_str(), 0700);  // the check below judges the outcome
    if (!is_private_folder(folder)) {
        (void)::rmdir(folder.c_str());  // best effort: it is refused either way
        return fail("{} is not a private folder of ours", quoted_path(folder));
    }
    return folder;
}

// user folders
namespace {

constexpr std::size_t user_dirs_max_bytes = 64 * 1024;

std::optional<std::filesystem::path> absolute_env(const Environment& env, const char* name) {
    const char* value = env.getenv ? env.getenv(name) : nullptr;
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// The value of `key` in user-dirs.dirs, resolved against `home`.
std::optional<std::filesystem::path> user_dir_entry(const Environment& env, const std::filesystem::path& home,
                                                    std::string_view key) {
    const auto config = absolute_env(env, "XDG_CONFIG_HOME").value_or(home / ".config");
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(user_dirs_max_bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::optional<std::filesystem::path> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value == "$HOME" || value == "$HOME/") {
            found = home;
        } else if (value.starts_with("$HOME/")) {
            found = home / std::filesystem::path(value.substr(6));
        } else if (value.starts_with("/")) {
            found = std::filesystem::path(value);
        }
        // Anything else (another variable, a relative path) is ignored; a
        // later line of the same key wins, as the shell would have it.
    }
    return found;
}

std::optional<std::filesystem::path> user_folder(const Environment& env, std::string_view key,
                                                 std::string_view fallback) {
    const auto home = absolute_env(env, "HOME");
    if (!home) return std::nullopt;
    if (auto entry = user_dir_entry(env, *home, key)) return entry;
    return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> documents_folder(const Environment& env) {
    return user_folder(env, "XDG_DOCUMENTS_DIR", "Documents");
}

std::optional<std::filesystem::path> downloads_folder(const Environment& env) {
    return user_folder(env, "XDG_DOWNLOAD_DIR", "Downloads");
}

}  // namespace bc::plugins::browser::paths
