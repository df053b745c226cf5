/*
 * Picks the folders the browser keeps its logs and data in and creates them on disk with an exact
 * mode. Which location applies is decided by platform::shell::paths from an Environment; the code
 * here adds creation, failure texts and the session timestamp. Creation goes through one recursive
 * helper that reports plain errno values, and the outer functions turn these into messages.
 * Overloads without an environment pass in the process's own, so the same logic also runs on a
 * made-up one.
 */
#include "plugins/browser/paths/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "context/identity.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::paths {
namespace {

std::string paths_system_error_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

bool paths_is_folder(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. A failed stat, for example on
    // a missing path, counts as none.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one folder with exactly `mode`, whatever the umask takes; 0 or the
// errno of the failure.
int paths_make_folder(const std::filesystem::path& folder, mode_t mode) {
    if (::mkdir(folder.c_str(), mode) != 0) return errno;
    // mkdir drops the umask's bits: 0711 under umask 077 comes out as 0700, and this chmod
    // restores 0711.
    return ::chmod(folder.c_str(), mode) == 0 ? 0 : errno;
}

// Makes `folder` and its missing parents with `mode`; 0 or the errno of the
// failure.
int paths_create_folders(const std::filesystem::path& folder, mode_t mode = 0700) {
    if (folder.empty()) return ENOENT;
    int error = paths_make_folder(folder, mode);
    if (error == 0) return 0;
    // With only /a present, /a/b/c fails with ENOENT, so /a/b is made first and /a/b/c is tried
    // again. The comparison with the parent ends the recursion at "/", which is its own parent.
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

Environment process_environment() { return platform::shell::paths::process_environment(); }

const std::string& session_log_timestamp() {
    // tzset runs before localtime_r because POSIX does not require localtime_r to read the time
    // zone setting itself.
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
        // The inner error is only the system's text, so the function name and the folder are added
        // here.
        return fail("logs_path: failed to create {}: {}", quoted_path(folder), created.error().message());
    }
    return folder;
}

Result<std::filesystem::path> logs_path() { return logs_path(process_environment()); }

std::string quoted_path(const std::filesystem::path& path) { return util::text::debug_quoted(path.native()); }

Result<std::filesystem::path> root_path(const Environment& env, bool is_root) {
    using platform::shell::paths::RunsAs;
    return platform::shell::paths::data_root(env, context::app_identifier, is_root ? RunsAs::Root : RunsAs::User)
        .context("root_path");
}

// The effective user id decides, not the real one, so a process started by a user but running with
// root's rights gets root's folder.
Result<std::filesystem::path> root_path() { return root_path(process_environment(), ::geteuid() == 0); }

Result<std::filesystem::path> user_data_path() {
    auto root = BC_TRY(root_path());
    return root / "User Data";
}

}  // namespace bc::plugins::browser::paths
