#include "lib/logging/purge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/logging/log_output.hpp"
#include "plugins/data_root/paths.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::logging {
namespace {

namespace paths = plugins::browser::paths;

constexpr std::array<std::string_view, 3> purge_prefixes{app_log_prefix, "cef_logs_", "relaunch_"};

struct PurgeCandidate {
    std::string name;
    std::chrono::system_clock::time_point modified;
};

std::string purge_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

bool purge_has_prefix(std::string_view name) {
    // The prefixes are ASCII, so a byte comparison decides as a decoded one would.
    return std::any_of(purge_prefixes.begin(), purge_prefixes.end(),
                       [name](std::string_view prefix) { return name.starts_with(prefix); });
}

std::chrono::system_clock::time_point purge_time_point(const timespec& ts) {
    const auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

class PurgeDir {
public:
    explicit PurgeDir(DIR* dir) : m_dir(dir) {}
    ~PurgeDir() {
        if (m_dir != nullptr) ::closedir(m_dir);
    }
    PurgeDir(const PurgeDir&) = delete;
    PurgeDir& operator=(const PurgeDir&) = delete;
    DIR* get() const { return m_dir; }

private:
    DIR* m_dir;
};

}  // namespace

Result<std::size_t> purge_old_logs_blocking(const std::filesystem::path& folder,
                                            std::chrono::system_clock::time_point now) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail("{}: {}", paths::quoted_path(folder), purge_error_text(errno));
    DIR* raw = ::fdopendir(dir_fd);
    if (raw == nullptr) {
        const int error = errno;
        ::close(dir_fd);
        return fail("{}: {}", paths::quoted_path(folder), purge_error_text(error));
    }
    PurgeDir dir(raw);

    std::vector<PurgeCandidate> candidates;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (!purge_has_prefix(name)) continue;
        // Entries are judged by what they are, not what they point to; the
        // folder's own descriptor keeps every look and deletion inside it.
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        candidates.push_back(PurgeCandidate{std::string(name), purge_time_point(st.st_mtim)});
    }

    std::sort(candidates.begin(), candidates.end(),
              [](const PurgeCandidate& a, const PurgeCandidate& b) { return a.modified > b.modified; });

    std::size_t deleted = 0;
    for (std::size_t i = purge_keep_newest; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        if (candidate.modified > now) continue;
        if (now - candidate.modified <= purge_max_age) continue;
        if (::unlinkat(dir_fd, candidate.name.c_str(), 0) != 0) {
            const int error = errno;
            log::warn(log_target, "purge_old_logs: {}: {}", paths::quoted_path(folder / candidate.name),
                      purge_error_text(error));
            continue;
        }
        ++deleted;
    }
    return deleted;
}

Result<std::size_t> purge_old_logs_blocking() {
    const auto folder = BC_TRY(paths::logs_path());
    return purge_old_logs_blocking(folder, std::chrono::system_clock::now());
}

Result<void> purge_old_logs() {
    auto thread = runtime::spawn_named_thread("log-purge", [] {
        const auto result = purge_old_logs_blocking();
        if (!result) {
            log::warn(log_target, "purge_old_logs: {}", result.error());
        } else if (*result > 0) {
            log::info(log_target, "purge_old_logs: old log files removed: {}", *result);
        }
    });
    if (!thread) return fail("failed to spawn thread");
    thread->detach();
    return {};
}

}  // namespace bc::logging
