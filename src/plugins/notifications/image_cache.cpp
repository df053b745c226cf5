#include "plugins/notifications/image_cache.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "plugins/data_root/paths.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::image_cache {
namespace {

namespace fs = std::filesystem;

constexpr auto temporary_max_age = std::chrono::seconds(60);

// Process-wide, unlike the rest: temporary names must not collide between
// the caches of two applications writing the same image.
std::atomic<std::uint64_t> TEMP_COUNTER{0};

std::string file_name(const ImageKey& key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.content.data()), key.content.size(), digest);
    return util::base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "." +
           key.extension;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Creates or truncates the file and writes all of `bytes`; the errno of the
// first failure, or 0.
int write_whole(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// Removes old temporaries and all but the newest `keep` images.
void prune_keeping(const fs::path& folder, std::size_t keep) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        log::warn(log_target, "[prune] Failed to read image cache dir; skipping cleanup");
        return;
    }
    struct Image {
        fs::file_time_type modified;
        fs::path path;
    };
    std::vector<Image> images;
    const auto now = fs::file_time_type::clock::now();
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        const fs::directory_entry& entry = *it;
        if (!entry.is_regular_file(entry_error) || entry_error) continue;
        const auto modified = entry.last_write_time(entry_error);
        if (entry_error) continue;
        if (entry.path().extension() == ".tmp") {
            // Never counted; removed once surely abandoned.
            if (now - modified > temporary_max_age) {
                std::error_code removed;
                fs::remove(entry.path(), removed);
                if (removed) {
                    log::warn(log_target, "[remove_orphaned_temp] Failed to remove orphaned temp file: {}",
                              removed.message());
                }
            }
            continue;
        }
        images.push_back({modified, entry.path()});
    }
    if (images.size() <= keep) return;
    std::sort(images.begin(), images.end(), [](const Image& a, const Image& b) { return a.modified < b.modified; });
    const std::size_t excess = images.size() - keep;
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code removed;
        fs::remove(images[i].path, removed);
        if (removed) log::warn(log_target, "[remove_excess] Failed to remove stale image: {}", removed.message());
    }
}

constexpr std::size_t max_prunes_due = 16;

}  // namespace

// In the store that came due, before its image lands, leaving room for it:
// so the folder never holds more than the newest 256 plus the images stored
// since. A prune handed to the blocking pool waited there behind the toast
// jobs that kept storing, and the folder grew by all they stored meanwhile.
void ImageCache::prune_due(const fs::path& folder) {
    {
        std::lock_guard lock(m_prune_lock);
        if (m_prune_running.load(std::memory_order_acquire)) {
            if (m_prunes_due.size() < max_prunes_due &&
                std::find(m_prunes_due.begin(), m_prunes_due.end(), folder) == m_prunes_due.end()) {
                m_prunes_due.push_back(folder);
            }
            return;
        }
        m_prune_running.store(true, std::memory_order_release);
    }
    prune_keeping(folder, max_images_per_folder - 1);
    for (;;) {
        fs::path next;
        {
            std::lock_guard lock(m_prune_lock);
            if (m_prunes_due.empty()) {
                m_prune_running.store(false, std::memory_order_release);
                return;
            }
            next = std::move(m_prunes_due.front());
            m_prunes_due.erase(m_prunes_due.begin());
        }
        // Its store may have landed already.
        prune_keeping(next, max_images_per_folder);
    }
}

fs::path path_under(const fs::path& local_data, const ImageKey& key) {
    return local_data / "notifications" / key.namespace_name / file_name(key);
}

std::optional<fs::path> path_for(const platform::shell::AppHandle&, const ImageKey& key) {
    // Holding a handle means the application runs, so the local data folder
    // is its own.
    auto query = browser::paths::process_paths_query();
    query.app_handle_set = true;
    auto folder = browser::paths::app_local_data_path(query);
    if (!folder) {
        log::debug(log_target, "[path_for] failed to resolve local data dir: {}", folder.error().detail());
        return std::nullopt;
    }
    return path_under(*folder, key);
}

bool ImageCache::store(const fs::path& path, std::string_view bytes) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return false;
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
        log::warn(log_target, "[store] Failed to create image cache dir: {}", error.message());
        return false;
    }
    const std::uint64_t sequence = TEMP_COUNTER.fetch_add(1, std::memory_order_relaxed);
    fs::path temporary = path;
    temporary += "." + std::to_string(::getpid()) + "-" + std::to_string(sequence) + ".tmp";
    if (const int written = write_whole(temporary, bytes); written != 0) {
        log::warn(log_target, "[store] Failed to write image: {}", errno_text(written));
        return false;
    }
    const std::uint64_t before = m_stores.fetch_add(1, std::memory_order_acq_rel);
    if (before % prune_every_stores == 0) prune_due(parent);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renamed = errno;
        log::warn(log_target, "[store] Failed to publish image: {}", errno_text(renamed));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void prune(const fs::path& folder) { prune_keeping(folder, max_images_per_folder); }

bool ImageCache::prune_running() const { return m_prune_running.load(); }

}  // namespace bc::plugins::notifications::image_cache
