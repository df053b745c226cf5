#include "plugins/browser/favicons/favicon.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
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
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::favicon {
namespace {

namespace cef = platform::cef;
namespace fs = std::filesystem;

constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::favicon";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// OpenSSL's one-shot SHA256() looks the algorithm up and makes a context at
// every call, which costs as much as the digest of a URL: the algorithm is
// fetched once and each thread keeps its context.
struct DigestContext {
    DigestContext() : ctx(EVP_MD_CTX_new()) {}
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    EVP_MD_CTX* ctx;
};

Digest digest_of(std::string_view url) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // left for the process
    thread_local DigestContext context;
    Digest d;
    unsigned int size = 0;
    if (sha256 == nullptr || context.ctx == nullptr || EVP_DigestInit_ex2(context.ctx, sha256, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, url.data(), url.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, d.data(), &size) != 1) {
        SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), d.data());
    }
    return d;
}

// A cache file's name: 64 lower-case hex digits and ".png".
constexpr std::size_t k_name_size = SHA256_DIGEST_LENGTH * 2 + 4;

void append_name(std::string& out, const Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    char name[k_name_size];
    char* at = name;
    for (unsigned char b : d) {
        *at++ = digits[b >> 4];
        *at++ = digits[b & 0xf];
    }
    std::memcpy(at, ".png", 4);
    out.append(name, k_name_size);
}

}  // namespace

// The parts of the favicons' state, named (not anonymous) because the state
// that holds them is a class of the header.
namespace parts {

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
            m_order.splice(m_order.begin(), m_order, it->second);
            return;
        }
        m_order.push_front(d);
        m_index.emplace(d, m_order.begin());
        if (m_order.size() > kFailedUrlCapacity) {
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
    std::unordered_map<Digest, std::list<Digest>::iterator, DigestHash> m_index;
};

// A chain that met its candidate already being downloaded by another (two
// tabs of one page): it goes on from the download's end.
struct Waiter {
    FaviconTarget target;
    std::vector<std::string> remaining;
    cef::RefPtr<cef::Browser> browser;
};

// The icon URLs being downloaded now, by digest, each with the chains waiting
// for it: one download per URL however many tabs name it at once. Entries
// live from a chain's claim to its download's end (its callback answered,
// its file written, or the callback released unanswered). Held only for one
// claim, wait or release.
class InFlight {
public:
    // True when nobody downloads `d`: it is the caller's to download now.
    bool claim(const Digest& d) {
        std::lock_guard lock(m_mutex);
        return m_waiting.try_emplace(d).second;
    }
    // As claim; when `d` is taken, `waiter` waits for it (and is moved from).
    bool claim_or_wait(const Digest& d, Waiter& waiter) {
        std::lock_guard lock(m_mutex);
        auto [it, claimed] = m_waiting.try_emplace(d);
        if (!claimed) it->second.push_back(std::move(waiter));
        return claimed;
    }
    std::vector<Waiter> release(const Digest& d) {
        std::lock_guard lock(m_mutex);
        auto it = m_waiting.find(d);
        if (it == m_waiting.end()) return {};
        auto waiters = std::move(it->second);
        m_waiting.erase(it);
        return waiters;
    }
    std::size_t size() {
        std::lock_guard lock(m_mutex);
        return m_waiting.size();
    }

private:
    std::mutex m_mutex;
    std::unordered_map<Digest, std::vector<Waiter>, DigestHash> m_waiting;
};

// A cache folder as the hit path uses it: its files' names are appended to
// `prefix` (the folder and a slash, as operator/ would join them), and a
// folder of valid UTF-8 gives paths the front end can take as they are.
struct CacheFolder {
    explicit CacheFolder(fs::path at) : folder(std::move(at)), prefix(folder.native()) {
        if (!prefix.ends_with('/')) prefix.push_back('/');
        utf8 = util::text::is_valid_utf8(prefix);
    }
    std::string file(const Digest& d) const {
        std::string out;
        out.reserve(prefix.size() + k_name_size);
        out.append(prefix);
        append_name(out, d);
        return out;
    }
    fs::path folder;
    std::string prefix;
    bool utf8 = false;
};

// The cache folder last provided, for the environment it was resolved in. A
// hit needs no other check: the file's stat passed through the folder. A miss
// asks for the folder again (made anew, or its error reported).
class KnownFolder {
public:
    std::shared_ptr<const CacheFolder> get() {
        const std::string_view data = variable("XDG_DATA_HOME"), home = variable("HOME");
        std::lock_guard lock(m_mutex);
        if (!m_folder || data != m_data || home != m_home) return nullptr;
        return m_folder;
    }
    std::shared_ptr<const CacheFolder> set(fs::path folder) {
        auto known = std::make_shared<const CacheFolder>(std::move(folder));
        std::string data(variable("XDG_DATA_HOME")), home(variable("HOME"));
        std::lock_guard lock(m_mutex);
        m_folder = known;
        m_data = std::move(data);
        m_home = std::move(home);
        return known;
    }

private:
    static std::string_view variable(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::string_view(value) : std::string_view();
    }
    std::mutex m_mutex;
    std::shared_ptr<const CacheFolder> m_folder;
    std::string m_data, m_home;
};

}  // namespace parts

struct Favicons::State {
    // The application of the record the favicons belong to, asked at each
    // announcement.
    events::ApplicationSource application;
    parts::FailedUrls failed;
    parts::InFlight in_flight;
    parts::KnownFolder known_folder;
};

namespace {

using parts::CacheFolder;
using parts::Waiter;
using StateRef = std::shared_ptr<Favicons::State>;

events::Application application_of(const Favicons::State& state) {
    return state.application ? state.application() : std::nullopt;
}

// Names the temporary files of write_atomic apart; any thread.
std::atomic<std::uint64_t> COUNTER{0};

void next_candidate(const StateRef& state, const cef::RefPtr<cef::Browser>& browser, FaviconTarget target,
                    std::vector<std::string> candidates);
void start_download(const StateRef& state, const cef::RefPtr<cef::Browser>& browser, FaviconTarget target,
                    std::string url, fs::path path, std::vector<std::string> remaining);

enum class Cache { miss, fresh, stale };

// Only a regular file counts: a folder in its place is no icon.
Cache cache_state(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Cache::miss;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now).count() - st.st_mtim.tv_sec;
    return age <= kFreshSeconds ? Cache::fresh : Cache::stale;
}

// A tab's "favicon-event", kept per thread: a page's icon is announced at
// each of its loads, mostly from the cache, and refilling the texts of the
// same payload allocates nothing once they have grown to fit. The shell
// calls listeners within the emit: an announcement from one of them gets a
// payload of its own.
class TabAnnouncement {
public:
    void send(const events::Application& app, const std::string& tab_id, std::string path) {
        if (m_sending) {
            (void)events::emit(app, events::ok_event<events::FaviconEvent>(
                                        events::EventFaviconData{tab_id, std::move(path)}));
            return;
        }
        if (m_payload.is_null()) {
            m_payload = events::write_json(events::ok_event<events::FaviconEvent>(events::EventFaviconData{}));
        }
        Json& data = m_payload["data"];
        data["id"].get_ref<std::string&>().assign(tab_id);
        data["favicon_path"].get_ref<std::string&>().assign(path);
        m_sending = true;
        (void)events::emit_named(app, events::FaviconEvent::event_name, m_payload);
        m_sending = false;
    }

private:
    Json m_payload;
    bool m_sending = false;
};

// Announces a cached file whose path is valid UTF-8 already (nothing without the application).
void send_favicon(const events::Application& app, const FaviconTarget& target, std::string path) {
    switch (target.kind) {
        case FaviconTarget::Kind::ForTab: {
            thread_local TabAnnouncement announcement;
            announcement.send(app, target.tab_id, std::move(path));
            return;
        }
        case FaviconTarget::Kind::ForPopup:
            popups::lifecycle::emit_header_field(app, target.tab_id, std::nullopt, std::nullopt, std::move(path));
            return;
    }
}

// The engine's callback of one download; holds the browser until it answers.
class FaviconDownload final : public cef::DownloadImageCallback {
public:
    FaviconDownload(StateRef state, FaviconTarget target, std::string url, fs::path path,
                    std::vector<std::string> remaining, cef::RefPtr<cef::Browser> browser)
        : m_state(std::move(state)), m_target(std::move(target)), m_url(std::move(url)), m_digest(digest_of(m_url)),
          m_path(std::move(path)), m_remaining(std::move(remaining)), m_browser(std::move(browser)) {}
    // Released unanswered (its browser closed): the chains that waited for
    // it try the URL themselves, on the UI thread.
    ~FaviconDownload() override {
        if (m_answered) return;
        auto waiters = m_state->in_flight.release(m_digest);
        if (waiters.empty()) return;
        (void)ui_thread::run_on_cef_ui([state = m_state, url = m_url, waiters = std::move(waiters)]() mutable {
            for (auto& w : waiters) {
                w.remaining.insert(w.remaining.begin(), url);
                next_candidate(state, w.browser, std::move(w.target), std::move(w.remaining));
            }
        });
    }

    void on_download_image_finished(std::string_view image_url, int http_status,
                                    cef::RefPtr<cef::Image> image) override {
        (void)image_url;
        if (std::exchange(m_answered, true)) return;
        std::vector<std::uint8_t> bytes;
        int width = 0, height = 0;
        if (image) {
            bytes =
                image->get_as_bitmap(1.0f, cef::ColorType::rgba_8888, cef::AlphaType::postmultiplied, width, height);
        }
        if (!bytes.empty()) {
            // Encoding and file work stay off the UI thread; the job is not
            // awaited. The waiting chains hear of the file once it is there.
            (void)runtime::spawn_blocking([state = m_state, target = m_target, digest = m_digest, path = m_path,
                                           w = static_cast<std::uint32_t>(width),
                                           h = static_cast<std::uint32_t>(height), bytes = std::move(bytes)] {
                const auto written = write_png(path, w, h, bytes);
                const auto waiters = state->in_flight.release(digest);
                if (!written) {
                    log::warn(log_target, "on_download_image_finished: write {} failed: {}",
                              util::text::debug_quoted(path.string()), written.error());
                    return;
                }
                const auto app = application_of(*state);
                emit_favicon(app, target, path);
                for (const auto& waiter : waiters) emit_favicon(app, waiter.target, path);
            });
            m_browser = nullptr;
            return;
        }
        log::debug(log_target, "on_download_image_finished: no image for '{}' (http {}), candidates left: {}", m_url,
                   http_status, m_remaining.size());
        m_state->failed.insert(m_digest);
        auto waiters = m_state->in_flight.release(m_digest);
        auto browser = std::exchange(m_browser, nullptr);
        next_candidate(m_state, browser, m_target, std::exchange(m_remaining, {}));
        for (auto& w : waiters) next_candidate(m_state, w.browser, std::move(w.target), std::move(w.remaining));
    }

private:
    StateRef m_state;
    FaviconTarget m_target;
    std::string m_url;
    Digest m_digest;
    fs::path m_path;
    std::vector<std::string> m_remaining;
    cef::RefPtr<cef::Browser> m_browser;
    bool m_answered = false;
};

void next_candidate(const StateRef& state, const cef::RefPtr<cef::Browser>& browser, FaviconTarget target,
                    std::vector<std::string> candidates) {
    if (candidates.size() > kMaxCandidates) {
        log::debug(log_target, "download_next: trying the first {} of {} candidates", kMaxCandidates,
                   candidates.size());
        candidates.resize(kMaxCandidates);
    }
    std::shared_ptr<const CacheFolder> folder = state->known_folder.get();
    bool checked = false;
    const auto provide = [&state, &folder, &checked]() -> bool {
        checked = true;
        const auto provided = paths::favicons_path();
        if (!provided) {
            log::error(log_target, "download_next: {}", provided.error().detail());
            return false;
        }
        folder = state->known_folder.set(*provided);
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
        std::string file = folder->file(digest);
        Cache cache = cache_state(file);
        if (cache == Cache::miss && !checked) {
            const std::string before = folder->prefix;
            if (!provide()) return;
            if (folder->prefix != before) {
                file = folder->file(digest);
                cache = cache_state(file);
            }
        }
        switch (cache) {
            case Cache::miss: {
                log::debug(log_target, "download_next: cache miss for '{}'", url);
                if (state->failed.contains(digest)) {
                    log::debug(log_target, "download_next: '{}' is in the failed set, trying next candidate", url);
                    continue;
                }
                std::vector<std::string> remaining(std::make_move_iterator(candidates.begin() + next + 1),
                                                   std::make_move_iterator(candidates.end()));
                // Another chain downloads it now: this one goes on from that download's end.
                Waiter waiter{std::move(target), std::move(remaining), browser};
                if (!state->in_flight.claim_or_wait(digest, waiter)) {
                    log::debug(log_target, "download_next: '{}' is being downloaded, waiting for it", url);
                    return;
                }
                start_download(state, browser, std::move(waiter.target), std::move(url), fs::path(std::move(file)),
                               std::move(waiter.remaining));
                return;
            }
            case Cache::fresh:
                send_favicon(application_of(*state), target,
                             folder->utf8 ? std::move(file) : util::text::to_valid_utf8(file));
                return;
            case Cache::stale:
                // The old icon shows at once; the new one replaces it if it comes.
                send_favicon(application_of(*state), target, folder->utf8 ? file : util::text::to_valid_utf8(file));
                if (state->in_flight.claim(digest))
                    start_download(state, browser, std::move(target), std::move(url), fs::path(std::move(file)), {});
                return;
        }
    }
}

void start_download(const StateRef& state, const cef::RefPtr<cef::Browser>& browser, FaviconTarget target,
                    std::string url, fs::path path, std::vector<std::string> remaining) {
    auto host = browser ? browser->host() : nullptr;
    if (!host) {
        log::debug(log_target, "download: browser host is None for '{}'", url);
        // Nobody downloads it after all: the chains that waited for it go on.
        for (auto& w : state->in_flight.release(digest_of(url))) {
            w.remaining.insert(w.remaining.begin(), url);
            next_candidate(state, w.browser, std::move(w.target), std::move(w.remaining));
        }
        return;
    }
    const std::string image_url = url;
    auto callback = cef::make_ref<FaviconDownload>(state, std::move(target), std::move(url), std::move(path),
                                                   std::move(remaining), browser);
    host->download_image(image_url, true, kMaxImageSize, false, std::move(callback));
}

}  // namespace

fs::path cache_file(const fs::path& folder, std::string_view url) {
    std::string name;
    append_name(name, digest_of(url));
    return folder / name;
}

Favicons::Favicons(events::ApplicationSource application) : m_state(std::make_shared<State>()) {
    m_state->application = std::move(application);
}

void Favicons::download_next(const cef::RefPtr<cef::Browser>& browser, FaviconTarget target,
                             std::vector<std::string> candidates) {
    next_candidate(m_state, browser, std::move(target), std::move(candidates));
}

void Favicons::download(const cef::RefPtr<cef::Browser>& browser, FaviconTarget target, std::string url, fs::path path,
                        std::vector<std::string> remaining) {
    start_download(m_state, browser, std::move(target), std::move(url), std::move(path), std::move(remaining));
}

std::size_t Favicons::failed_count() const { return m_state->failed.size(); }
std::size_t Favicons::in_flight_count() const { return m_state->in_flight.size(); }

Result<void> write_png(const fs::path& path, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rgba) {
    auto png = BC_TRY(platform::image::encode_png(width, height, rgba));
    return write_atomic(path, png);
}

Result<void> write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::path temporary = path;
    temporary.replace_extension(fmt::format("part{}", COUNTER.fetch_add(1)));
    const auto failed = [&](std::string_view what) {
        const int error = errno;
        ::unlink(temporary.c_str());  // whatever became of it, it must not stay
        return fail("failed to {} {}: {}", what, temporary.string(), std::strerror(error));
    };
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed("create");
    std::size_t done = 0;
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
    if (::close(fd) != 0) return failed("write");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail("failed to rename {} to {}: {}", temporary.string(), path.string(), std::strerror(error));
    }
    return {};
}

void emit_favicon(const events::Application& app, const FaviconTarget& target, const fs::path& path) {
    send_favicon(app, target, util::text::to_valid_utf8(path.native()));
}

}  // namespace bc::plugins::browser::favicon
