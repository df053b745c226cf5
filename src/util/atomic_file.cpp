#include "util/atomic_file.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<unsigned long long>(getpid()) << 32)};
    return fmt::format("{}-{:016x}", getpid(), rng());
}

constexpr std::int64_t stale_temporary_seconds = 60;
constexpr int max_swept_entries = 1024;

// Whether the name's "<pid>-<suffix>" part names a process that has exited.
bool writer_exited(std::string_view rest) {
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec != std::errc() || end != rest.data() + dash || pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void sweep_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dir_fd = ::dirfd(dir);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int seen = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (++seen > max_swept_entries) break;
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix)) continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (writer_exited(name.substr(prefix.size())) || now.tv_sec - info.st_mtim.tv_sec >= stale_temporary_seconds) {
            (void)::unlinkat(dir_fd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

std::expected<void, int> write_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::expected<void, int> sync_folder_entries(const std::filesystem::path& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(errno);
    int rc = ::fsync(dir);
    int err = errno;
    ::close(dir);
    if (rc != 0) return std::unexpected(err);
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (!target.has_filename()) {
        return fail("failed to write {}: the path names no file", target.string());
    }

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = folder / (".brindlecourt-tmp-" + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST) {
            return fail("failed to create temporary file in {}: {}", folder.string(), errno_text(errno));
        }
    }
    if (fd < 0) {
        return fail("failed to create temporary file in {}: name collisions", folder.string());
    }

    auto cleanup = [&](Failure f) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(f).context(fmt::format("failed to write {}", target.string())));
    };

    if (auto written = write_all_bytes(fd, bytes); !written) {
        return cleanup(Failure(fmt::format("write failed: {}", errno_text(written.error()))));
    }
    if (::fsync(fd) != 0) {
        return cleanup(Failure(fmt::format("fsync failed: {}", errno_text(errno))));
    }
    if (::close(fd) != 0) {
        fd = -1;
        return cleanup(Failure(fmt::format("close failed: {}", errno_text(errno))));
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return cleanup(Failure(fmt::format("rename failed: {}", errno_text(errno))));
    }

    // The rename is durable only once the folder entry is on disk.
    if (auto synced = sync_folder_entries(folder); !synced) {
        return fail("failed to sync folder {}: {}", folder.string(), errno_text(synced.error()));
    }
    return {};
}

}  // namespace bc
