#pragma once

// Inline images (data: URLs) as files, because a toast shows an image only
// from a file: named after a digest of their content under
// <local data>/notifications/<namespace>/, written whole or not at all, and
// each folder pruned now and then to its newest 256 images.
//
// Threads: any; stores may run at the same time (temporary names never
// collide, the rename makes a file appear whole). A prune runs in the store
// that came due, one at a time across all folders; so a store may take a
// while and belongs on a thread that may block.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::image_cache {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::image_cache";
inline constexpr std::size_t max_images_per_folder = 256;
inline constexpr std::uint64_t prune_every_stores = 32;

struct ImageKey {
    std::string namespace_name;
    // Whose SHA-256 names the file.
    std::string content;
    // Without the dot.
    std::string extension;
};

// <folder>/notifications/<namespace>/<43 characters of URL-safe base64 of
// SHA-256(content)>.<extension>. Pure.
std::filesystem::path path_under(const std::filesystem::path& local_data, const ImageKey& key);

// The same under the application's local data folder; nothing when that
// cannot be resolved (debug line "[path_for] failed to resolve local data
// dir: {}"). Touches no file.
std::optional<std::filesystem::path> path_for(const platform::shell::AppHandle& app, const ImageKey& key);

// The stores of one application (services.hpp) and their prunes.
class ImageCache {
public:
    // Writes the bytes beside the path and renames them onto it; false on a
    // failure, which is logged as a warning. Every 32nd successful store of
    // this cache (the 1st, 33rd, ...) then prunes the folder before it
    // returns; one due while another prune runs is left to that one, which
    // runs it next.
    bool store(const std::filesystem::path& path, std::string_view bytes);
    // Whether a prune is running now.
    bool prune_running() const;

private:
    void prune_due(const std::filesystem::path& folder);

    std::atomic<std::uint64_t> m_stores{0};
    std::atomic<bool> m_prune_running{false};
    // Folders whose prune came due while another ran: the running one prunes
    // them next. Skipping them let a folder grow far past its bound while
    // stores raced a long prune.
    std::mutex m_prune_lock;
    std::vector<std::filesystem::path> m_prunes_due;
};

// Removes temporary files older than 60 s and all but the newest 256 images
// of one folder (not its sub-folders). Runs in the caller.
void prune(const std::filesystem::path& folder);

}  // namespace bc::plugins::notifications::image_cache
