/*
 * Finds, reads and replaces a context's summary file, whose first line is a marker holding the
 * last sync time and whose remainder is the overview. summary_path makes the folder and gives the
 * path that the other two functions take. read_existing_summary separates a file without a usable
 * marker, which counts as no summary, from one that cannot be read, which is an error.
 * write_summary fills a temporary file in the same folder and renames it over the old one, so a
 * reader sees either the old text or the new one.
 */
#include "plugins/agent/tools/sync_context_summary/summary_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::agent::tools::sync_context_summary {
namespace {

namespace text = util::text;
using util::UniqueFd;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Plain ASCII ranges, independent of the locale, matching the alphabet random_name draws from.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The six characters after the prefix have to agree with is_temporary_name; a different length or
// alphabet here would leave stale files unrecognised.
std::string random_name() {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // One generator per thread, so concurrent writers need no lock for it.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string name(temporary_prefix);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(rng)]);
    return name;
}

// Null outside tests. Stored with release and loaded with acquire, so a hook set on one thread is
// seen complete by a writer on another.
std::atomic<testing::BeforeRename> before_rename{nullptr};

// Leftovers of a write that died between creation and rename; a fresh one
// may be another writer's, so it stays. Best effort: nothing here fails.
void remove_stale_temporaries(const std::filesystem::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // On success the listing owns `dir` and closedir closes it; only the failure branch closes it
    // directly. Until then `dir` remains usable for fstatat and unlinkat.
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        ::close(dir);
        return;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        struct stat info {};
        // Links are not followed, so a symbolic link with a matching name is not a regular file
        // here and is left alone, as are folders.
        if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        // Age is taken from the last modification, so a file still being written keeps looking
        // fresh. An age of exactly stale_temporary_age stays, and so does a time in the future.
        if (now.tv_sec - info.st_mtim.tv_sec > stale_temporary_age.count()) ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

bool is_temporary_name(std::string_view name) {
    // The length is compared first, so exactly six characters are left for the loop.
    if (name.size() != temporary_prefix.size() + 6 || !name.starts_with(temporary_prefix)) return false;
    for (const char c : name.substr(temporary_prefix.size())) {
        if (!is_alnum(c)) return false;
    }
    return true;
}

void testing::set_before_rename(BeforeRename hook) { before_rename.store(hook, std::memory_order_release); }

SummaryResult<std::filesystem::path> summary_path(std::string_view context_id) {
    return summary_path(browser::paths::process_paths_query(), context_id);
}

SummaryResult<std::filesystem::path> summary_path(const browser::paths::PathsQuery& query,
                                                  std::string_view context_id) {
    auto folder = browser::paths::context_path(query, context_id);
    if (!folder)
        return std::unexpected(fmt::format("Failed to resolve app data directory: {}", folder.error().detail()));
    // The folder is made here, before any read or write, so a path returned from this function has
    // an existing parent.
    if (auto made = browser::paths::create_private_folders(*folder); !made) {
        return std::unexpected(
            fmt::format("Failed to create active context directory {}: {}", folder->string(), made.error().message()));
    }
    return *folder / summary_file_name;
}

SummaryResult<std::optional<ExistingSummary>> read_existing_summary(const std::filesystem::path& path) {
    struct stat info {};
    // A path that cannot be looked up counts as no summary yet, not as an error.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const auto refuse = [&](std::string why) {
        return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), why));
    };
    // Non-blocking, so a FIFO in its place cannot hold the call.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return refuse(errno_text(errno));
    // Looks again through the open descriptor, since the path may have been replaced after the
    // first stat; the checks below then describe the very file being read.
    if (::fstat(fd.get(), &info) != 0) return refuse(errno_text(errno));
    if (S_ISDIR(info.st_mode)) return refuse(errno_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > max_summary_bytes) return refuse("file is larger than 16 MiB");
    std::string bytes;
    // The one spare byte lets the read that finds the end of the file return 0 without growing the
    // buffer first: a 100-byte file gets 101 bytes.
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(errno_text(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // The size can grow after fstat, so the limit is applied to the bytes received as well.
        // The buffer is capped at the limit plus one, enough to notice the excess.
        if (have > max_summary_bytes) return refuse("file is larger than 16 MiB");
        if (have == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, max_summary_bytes + 1));
    }
    bytes.resize(have);
    const std::string content = text::to_valid_utf8(bytes);

    const std::string_view all = content;
    const std::size_t first_end = all.find('\n');
    std::string_view first = all.substr(0, first_end);
    if (first.ends_with('\r') && first_end != std::string_view::npos) first.remove_suffix(1);
    // No marker means no known sync time, so the file is reported as absent and its text is not
    // returned. The same holds for a time that does not parse.
    if (first.size() <= 10 || !first.starts_with(marker_prefix)) return std::nullopt;
    auto marker = util::rfc3339::parse(text::trim(first.substr(marker_prefix.size())));
    if (!marker) return std::nullopt;

    // Rebuilds the text with "\n" line ends. "a\r\nb" becomes "a\nb", and a "\r" not followed by
    // "\n" stays inside its line.
    std::string overview;
    if (first_end != std::string_view::npos) {
        std::string_view rest = all.substr(first_end + 1);
        bool first_line = true;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            // The break goes before every line but the first, so no extra one is added at the end.
            if (!first_line) overview.push_back('\n');
            overview.append(line);
            first_line = false;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return ExistingSummary{std::string(text::trim(overview)), *marker};
}

SummaryResult<void> write_summary(const std::filesystem::path& path, std::string_view last_sync,
                                  std::string_view overview) {
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return std::unexpected(fmt::format("Summary path has no parent: {}", path.string()));
    remove_stale_temporaries(folder);

    std::filesystem::path temporary;
    UniqueFd fd;
    // O_EXCL makes the open fail on a name already taken, so another writer's file is not touched
    // and a new name is drawn, up to 16 times. Other errors end the attempt at once.
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        temporary = folder / random_name();
        fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0 && errno != EEXIST) {
            return std::unexpected(fmt::format("Failed to create temporary context summary: {}", errno_text(errno)));
        }
    }
    if (fd.get() < 0)
        return std::unexpected(fmt::format("Failed to create temporary context summary: {}", errno_text(EEXIST)));
    // Closes and removes the temporary file, leaving the old summary in place. Callers build the
    // message first, so errno is read before close and unlink can change it.
    const auto drop = [&](std::string message) {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(message));
    };

    std::string content;
    const std::string_view body = text::trim(overview);
    // The 3 is for the line breaks: two after the marker line and one at the end.
    content.reserve(marker_prefix.size() + last_sync.size() + body.size() + 3);
    content.append(marker_prefix).append(last_sync).append("\n\n").append(body).append("\n");
    if (auto written = write_all_bytes(fd.get(), content); !written) {
        return drop(fmt::format("Failed to write temporary context summary: {} at path {}", errno_text(written.error()),
                                text::debug_quoted(temporary.string())));
    }
    // The data has to reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0)
        return drop(fmt::format("Failed to sync temporary context summary: {}", errno_text(errno)));
    fd.reset();
    if (const auto hook = before_rename.load(std::memory_order_acquire)) hook(temporary);
    // Replaces an existing summary in one step. This works because the temporary file lies in the
    // same folder, while a rename across file systems would fail.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return drop(fmt::format("Failed to replace context summary {}: {}", path.string(), errno_text(errno)));
    }
    // The new file is in place; a folder that cannot be synced still holds it.
    (void)sync_folder_entries(folder);
    return {};
}

}  // namespace bc::plugins::agent::tools::sync_context_summary
