#pragma once

// Favicons of tabs and pop-up headers: the icons a page names, tried in
// order until one is in the disk cache or downloaded and stored there as a
// PNG named by the URL's SHA-256; the front end gets the file's path.
// download_next, download and the engine's callback run on the UI thread;
// the PNG is written on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/events/application.hpp"
#include "util/failure.hpp"

namespace bc::plugins::browser::favicon {

// Where an icon goes: the tab's own "favicon-event", or, for a pop-up, its
// parent tab's "popup-header-event".
struct FaviconTarget {
    enum class Kind { ForTab, ForPopup };
    Kind kind = Kind::ForTab;
    std::string tab_id;

    static FaviconTarget for_tab(std::string tab_id) { return {Kind::ForTab, std::move(tab_id)}; }
    static FaviconTarget for_popup(std::string parent_tab_id) { return {Kind::ForPopup, std::move(parent_tab_id)}; }
    friend bool operator==(const FaviconTarget&, const FaviconTarget&) = default;
};

// A cache file is fresh while at most this old.
inline constexpr std::int64_t kFreshSeconds = 604800;
// Of a page's icon list only the first ones are tried; longer URLs are
// skipped (a data: URL of megabytes is no icon worth keeping).
inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr std::size_t kMaxUrlBytes = 2 * 1024 * 1024;
// The failed set keeps the latest failures only, by the URL's digest.
inline constexpr std::size_t kFailedUrlCapacity = 4096;
// The largest icon side asked of the engine.
inline constexpr std::uint32_t kMaxImageSize = 128;

// The favicons of one application: the URLs that gave no image (the latest
// kFailedUrlCapacity) and the downloads under way, which chains of several
// tabs share. Made once by the composition root and handed to each tab's
// client; tests make their own. Its state lives on while a download it
// started is pending. download_next and download run on the UI thread; the
// counts on any thread.
class Favicons {
public:
    // `application` is asked at each announcement: the application of the
    // record the favicons belong to (none: nothing is announced).
    explicit Favicons(events::ApplicationSource application);

    // Starts (or continues) the chain on `candidates` (the page's order, none
    // empty): the first fresh cache file is announced; a miss downloads, unless
    // that URL is being downloaded already (another tab of the same page): then
    // the chain waits for that download and goes on as its end says.
    void download_next(const platform::cef::RefPtr<platform::cef::Browser>& browser, FaviconTarget target,
                       std::vector<std::string> candidates);

    // One engine download of `url` into `path`; `remaining` are tried when it
    // gives no image.
    void download(const platform::cef::RefPtr<platform::cef::Browser>& browser, FaviconTarget target, std::string url,
                  std::filesystem::path path, std::vector<std::string> remaining);

    // The failed set's size, and the icon URLs whose download is under way.
    std::size_t failed_count() const;
    std::size_t in_flight_count() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The cache file of an icon URL: 64 lower-case hex digits of its SHA-256, ".png".
std::filesystem::path cache_file(const std::filesystem::path& folder, std::string_view url);

// Encodes width x height RGBA (extra bytes ignored) as PNG and stores it
// atomically at `path`. Fails with "{} bytes is not {}x{} rgba", the
// encoder's message or the file error. Blocking pool.
Result<void> write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rgba);

// Writes "<stem>.part{N}" beside `path` (N from a process-wide counter), then
// renames it over `path`; on failure the temporary file is removed.
Result<void> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Announces a cached file to the front end of `app` (nothing without one).
void emit_favicon(const events::Application& app, const FaviconTarget& target, const std::filesystem::path& path);

}  // namespace bc::plugins::browser::favicon
