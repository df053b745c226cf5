/*
 * Resolves a page's list of icon URLs into one PNG in a disk cache and announces its path to a tab
 * or a pop-up header. download_next walks the candidates: a cached file is emitted directly, while
 * a miss goes through download to a FaviconDownload callback. That callback either hands the
 * pixels to a blocking job, which writes the file and then emits it, or records the URL as failed
 * and calls download_next with what is left. A chain thus has at most one download running at a
 * time. The failed set, the last known folder and the temporary-name counter are shared by the
 * whole process; the first two are guarded by mutexes, the last is atomic.
 */
#include "plugins/browser/favicon.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/image/image.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/paths/paths.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::favicon {
namespace {

namespace cef = platform::cef;
namespace fs = std::filesystem;

constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::favicon";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The digest serves both as the key in the failed set and, in hex, as the cache file's name, so a
// URL of any length or content gives a fixed-size, path-safe name.
Digest digest_of(std::string_view url) {
    Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), d.data());
    return d;
}

std::string hex_of(const Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(d.size() * 2);
    for (unsigned char b : d) {
        // High nibble first: the byte 0xa7 gives "a7", and 32 bytes give 64 characters.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

// SHA-256 output is already evenly spread, so its first bytes serve as the hash without more
// mixing; memcpy avoids a misaligned read of the byte array.
struct DigestHash {
    std::size_t operator()(const Digest& d) const {
        std::size_t h;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

// URLs whose download gave no image: the latest kFailedUrlCapacity of them,
// so a page announcing ever new URLs cannot grow it. Held only for one
// lookup or insert.
class FailedUrls {
public:
    bool contains(const Digest& d) {
        std::lock_guard lock(m_mutex);
        return m_index.contains(d);
    }
    void insert(const Digest& d) {
        std::lock_guard lock(m_mutex);
        if (auto it = m_index.find(d); it != m_index.end()) {
            // A URL that fails again moves to the front and so is dropped later; splice relinks
            // the node, which keeps the iterator stored in the index valid.
            m_order.splice(m_order.begin(), m_order, it->second);
            return;
        }
        m_order.push_front(d);
        m_index.emplace(d, m_order.begin());
        if (m_order.size() > kFailedUrlCapacity) {
            // The index entry goes first, because its key is read from the list's last node, which
            // pop_back destroys. The check follows the push, so the list exceeds the capacity by
            // at most one, and only under the lock.
            m_index.erase(m_order.back());
            m_order.pop_back();
        }
    }
    std::size_t size() {
        std::lock_guard lock(m_mutex);
        return m_order.size();
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_index.clear();
        m_order.clear();
    }

private:
    std::mutex m_mutex;
    std::list<Digest> m_order;  // latest first
    // Points each digest at its node in m_order. Both containers hold the same digests, so every
    // change must touch both under the mutex.
    std::unordered_map<Digest, std::list<Digest>::iterator, DigestHash> m_index;
};

FailedUrls& FAILED_URLS() {
    static FailedUrls* set = new FailedUrls();  // left for the process: chains may end during exit
    return *set;
}

// Gives each write_atomic call its own temporary name, so two jobs storing the same icon at once
// do not write into one file.
std::atomic<std::uint64_t> COUNTER{0};

// The cache folder last provided, for the environment it was resolved in. A
// hit needs no other check: the file's stat passed through the folder. A miss
// asks for the folder again (made anew, or its error reported).
class KnownFolder {
public:
    std::optional<fs::path> get() {
        const std::string_view data = variable("XDG_DATA_HOME"), home = variable("HOME");
        std::lock_guard lock(m_mutex);
        // Empty until the first set, or once either variable has changed since; the caller must
        // then resolve the folder again. An unset variable and an empty one compare equal.
        if (!m_folder || data != m_data || home != m_home) return std::nullopt;
        return m_folder;
    }
    void set(fs::path folder) {
        // Copied into strings, since the views point into the environment, which may change later.
        std::string data(variable("XDG_DATA_HOME")), home(variable("HOME"));
        std::lock_guard lock(m_mutex);
        m_folder = std::move(folder);
        m_data = std::move(data);
        m_home = std::move(home);
    }

private:
    static std::string_view variable(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::string_view(value) : std::string_view();
    }
    std::mutex m_mutex;
    std::optional<fs::path> m_folder;
    std::string m_data, m_home;
};

KnownFolder& known_folder() {
    static KnownFolder* folder = new KnownFolder();  // left for the process, as FAILED_URLS
    return *folder;
}

// A stale file is still shown while a new one is fetched; a miss has nothing to show.
enum class Cache { miss, fresh, stale };

// Only a regular file counts: a folder in its place is no icon.
Cache cache_state(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Cache::miss;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Age counts from the file's last modification, so a completed refresh, which renames a new
    // file into place, makes the icon fresh again.
    const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now).count() - st.st_mtim.tv_sec;
    return age <= kFreshSeconds ? Cache::fresh : Cache::stale;
}

// The engine's callback of one download; holds the browser until it answers.
class FaviconDownload final : public cef::DownloadImageCallback {
public:
    FaviconDownload(FaviconTarget target, std::string url, fs::path path, std::vector<std::string> remaining,
                    cef::RefPtr<cef::Browser> browser)
        : m_target(std::move(target)),
          m_url(std::move(url)),
          m_path(std::move(path)),
          m_remaining(std::move(remaining)),
          m_browser(std::move(browser)) {}

    void on_download_image_finished(std::string_view image_url, int http_status,
                                    cef::RefPtr<cef::Image> image) override {
        (void)image_url;
        std::vector<std::uint8_t> bytes;
        int width = 0, height = 0;
        if (image) {
            bytes = image->get_as_bitmap(1.0f, cef::ColorType::rgba_8888, cef::AlphaType::postmultiplied, width, height);
        }
        if (!bytes.empty()) {
            // Encoding and file work stay off the UI thread; the job is not awaited.
            (void)runtime::spawn_blocking([target = m_target, path = m_path, w = static_cast<std::uint32_t>(width),
                                           h = static_cast<std::uint32_t>(height), bytes = std::move(bytes)] {
                // The path is emitted only after the write has succeeded, so listeners are not
                // pointed at a file that is not there yet. A failed write is only logged: the URL
                // does not enter the failed set and the remaining candidates are not tried.
                if (auto written = write_png(path, w, h, bytes); !written) {
                    log::warn(log_target, "on_download_image_finished: write {} failed: {}",
                              util::text::debug_quoted(path.string()), written.error());
                    return;
                }
                emit_favicon(target, path);
            });
            // Drops the reference now, as the engine may keep the callback object longer than the
            // browser should live.
            m_browser = nullptr;
            return;
        }
        log::debug(log_target, "on_download_image_finished: no image for '{}' (http {}), candidates left: {}", m_url,
                   http_status, m_remaining.size());
        FAILED_URLS().insert(digest_of(m_url));
        // Moved to a local so that the browser stays alive through the call below while the
        // callback no longer holds it.
        auto browser = std::exchange(m_browser, nullptr);
        download_next(browser, m_target, std::exchange(m_remaining, {}));
    }

private:
    FaviconTarget m_target;
    std::string m_url;
    fs::path m_path;
    std::vector<std::string> m_remaining;
    cef::RefPtr<cef::Browser> m_browser;
};

}  // namespace

fs::path cache_file(const fs::path& folder, std::string_view url) {
    return folder / (hex_of(digest_of(url)) + ".png");
}

// Given a, b and c, where a has no file and is in the failed set and b has no file either, this
// starts the download of b and passes on only c. If b gives no image, the callback calls back in
// here with c.
void download_next(const cef::RefPtr<cef::Browser>& browser, FaviconTarget target, std::vector<std::string> candidates) {
    if (candidates.size() > kMaxCandidates) {
        log::debug(log_target, "download_next: trying the first {} of {} candidates", kMaxCandidates,
                   candidates.size());
        candidates.resize(kMaxCandidates);
    }
    std::optional<fs::path> folder = known_folder().get();
    bool checked = false;
    const auto provide = [&folder, &checked]() -> bool {
        // Set before the lookup, so the folder is resolved at most once per call however many
        // candidates miss.
        checked = true;
        const auto provided = paths::favicons_path();
        if (!provided) {
            log::error(log_target, "download_next: {}", provided.error().detail());
            return false;
        }
        folder = *provided;
        known_folder().set(*provided);
        return true;
    };
    if (!folder && !provide()) return;
    for (std::size_t next = 0;; ++next) {
        if (next >= candidates.size()) {
            log::debug(log_target, "download_next: no candidates left");
            return;
        }
        std::string& url = candidates[next];
        if (url.size() > kMaxUrlBytes) {
            log::debug(log_target, "download_next: skipping an icon URL of {} bytes", url.size());
            continue;
        }
        const Digest digest = digest_of(url);
        fs::path path = *folder / (hex_of(digest) + ".png");
        Cache cache = cache_state(path);
        // The folder came from memory and may have been removed or moved since. If resolving it
        // yields another path, the file is looked up again there before this counts as a miss.
        if (cache == Cache::miss && !checked) {
            const fs::path before = *folder;
            if (!provide()) return;
            if (*folder != before) {
                path = *folder / (hex_of(digest) + ".png");
                cache = cache_state(path);
            }
        }
        switch (cache) {
            case Cache::miss: {
                log::debug(log_target, "download_next: cache miss for '{}'", url);
                // The failed set is consulted on a miss only; a file already in the cache is shown
                // whatever the set says.
                if (FAILED_URLS().contains(digest)) {
                    log::debug(log_target, "download_next: '{}' is in the failed set, trying next candidate", url);
                    continue;
                }
                std::vector<std::string> remaining(std::make_move_iterator(candidates.begin() + next + 1),
                                                   std::make_move_iterator(candidates.end()));
                download(browser, std::move(target), std::move(url), std::move(path), std::move(remaining));
                return;
            }
            case Cache::fresh:
                emit_favicon(target, path);
                return;
            case Cache::stale:
                // The old icon shows at once; the new one replaces it if it comes.
                emit_favicon(target, path);
                // No candidates are passed on: an icon is already showing, so a failed refresh
                // ends the chain instead of replacing it with a lower choice.
                download(browser, std::move(target), std::move(url), std::move(path), {});
                return;
        }
    }
}

void download(const cef::RefPtr<cef::Browser>& browser, FaviconTarget target, std::string url, fs::path path,
              std::vector<std::string> remaining) {
    auto host = browser ? browser->host() : nullptr;
    if (!host) {
        log::debug(log_target, "download: browser host is None for '{}'", url);
        return;
    }
    // A separate copy, because url is moved into the callback before the engine is given the
    // address.
    const std::string image_url = url;
    auto callback = cef::make_ref<FaviconDownload>(std::move(target), std::move(url), std::move(path),
                                                   std::move(remaining), browser);
    host->download_image(image_url, true, kMaxImageSize, false, std::move(callback));
}

Result<void> write_png(const fs::path& path, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rgba) {
    auto png = BC_TRY(platform::image::encode_png(width, height, rgba));
    return write_atomic(path, png);
}

// Writes beside the target and renames over it, so a reader of path sees the old file or the
// complete new one, never a partial one. The temporary must stay in the same folder, since rename
// does not work across file systems.
Result<void> write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::path temporary = path;
    // Replaces ".png", so "<hex>.png" is written as "<hex>.part0", then "<hex>.part1" for the next
    // call.
    temporary.replace_extension(fmt::format("part{}", COUNTER.fetch_add(1)));
    const auto failed = [&](std::string_view what) {
        // Saved first, as unlink may overwrite errno before the message is built.
        const int error = errno;
        ::unlink(temporary.c_str());  // whatever became of it, it must not stay
        return fail("failed to {} {}: {}", what, temporary.string(), std::strerror(error));
    };
    // O_TRUNC empties a leftover of the same name, possible because the counter restarts with the
    // process; O_NOFOLLOW makes the open fail if that name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed("create");
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from done; an interrupted call
    // is repeated. Empty input skips the loop and stores an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return failed("write");
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a write error only at close, so it is checked before the rename can
    // replace a good icon.
    if (::close(fd) != 0) return failed("write");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail("failed to rename {} to {}: {}", temporary.string(), path.string(), std::strerror(error));
    }
    return {};
}

// Reached both from download_next and from the blocking job. Without an application handle nothing
// is sent.
void emit_favicon(const FaviconTarget& target, const fs::path& path) {
    if (!platform::shell::global_app_handle()) return;
    std::string text = util::text::to_valid_utf8(path.native());
    switch (target.kind) {
        case FaviconTarget::Kind::ForTab:
            (void)events::emit(
                events::ok_event<events::FaviconEvent>(events::EventFaviconData{target.tab_id, std::move(text)}));
            return;
        case FaviconTarget::Kind::ForPopup:
            popups::lifecycle::emit_header_field(target.tab_id, std::nullopt, std::nullopt, std::move(text));
            return;
    }
}

namespace testing {
std::size_t failed_count() { return FAILED_URLS().size(); }
// Clears the failed set only; the known folder, the counter and the files on disk stay as they
// are.
void reset() { FAILED_URLS().clear(); }
}  // namespace testing

}  // namespace bc::plugins::browser::favicon
