/*
 * Sorts URLs by scheme, makes a page's frame navigate to one, and rules on whether a tab may hand
 * one to the desktop. The first two work on their arguments alone, while admit_launch keeps times
 * per tab in one process-wide gate behind a mutex. Its verdict is reached under the lock and the
 * rate-limited warnings are written after release, so logging does not hold up other tabs.
 */
#include "plugins/browser/dialogs/external_protocol.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>

#include "context/identity.hpp"
#include "platform/cef/external_launch.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::external_protocol {

namespace {

// Entries must be lower case, as they are compared with a lower-cased scheme. The array size must
// match the list: a spare entry would be empty and equal the scheme of ":x", which counts as
// external.
constexpr std::array<std::string_view, 14> browser_schemes = {"about",
                                                              "blob",
                                                              "chrome",
                                                              "chrome-extension",
                                                              "chrome-untrusted",
                                                              "data",
                                                              "devtools",
                                                              "file",
                                                              "filesystem",
                                                              "http",
                                                              "https",
                                                              "javascript",
                                                              "ws",
                                                              "wss"};

// Log lines carry at most this much of a page's URL.
constexpr std::size_t logged_url_bytes = 2048;

std::string logged(std::string_view url) { return util::text::log_excerpt(url, logged_url_bytes); }

// The size at which tab_entry starts to sweep, not a hard limit: recent entries survive the sweep.
constexpr std::size_t max_tracked_tabs = 256;

// The two times are separate, so logging a dropped launch does not delay the next allowed one.
// Empty means it has not happened yet.
struct TabLaunches {
    std::optional<runtime::TimePoint> last_launch;
    std::optional<runtime::TimePoint> last_warning;
};

// The mutex guards both the clock and the map. The transparent comparison lets a string_view be
// looked up without building a string.
struct Gate {
    std::mutex mutex;
    std::shared_ptr<runtime::Clock> clock;
    std::map<std::string, TabLaunches, std::less<>> tabs;
};

Gate& gate() {
    // Never deleted, so the gate stays usable by threads that still run during shutdown.
    static auto* g = new Gate();
    return *g;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool well_formed(std::string_view url) {
    if (url.empty() || url.size() > max_launch_url_bytes || !ascii_letter(url.front())) return false;
    return std::ranges::none_of(url, [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Bytes of a refused URL that its warning repeats.
constexpr std::size_t refused_url_excerpt_bytes = 256;

// The tab's entry in the gate, made when missing. Called under the gate's lock.
TabLaunches& tab_entry(Gate& g, std::string_view id, runtime::TimePoint now) {
    auto it = g.tabs.find(id);
    if (it != g.tabs.end()) return it->second;
    // Only tabs that launched or warned within the last second matter: the
    // others go before the gate grows past a page's worth.
    if (g.tabs.size() >= max_tracked_tabs) {
        // An entry exactly one second old no longer blocks a launch or a warning, so erasing it
        // changes no verdict.
        const auto recent = [&](const std::optional<runtime::TimePoint>& at) {
            return at && now - *at < std::chrono::seconds(1);
        };
        std::erase_if(g.tabs, [&](const auto& entry) {
            return !recent(entry.second.last_launch) && !recent(entry.second.last_warning);
        });
    }
    // Map nodes do not move, so the reference stays good while the caller holds the lock.
    return g.tabs.emplace(std::string(id), TabLaunches{}).first->second;
}

// Whether the tab may log another dropped launch now (one a second); counts it.
bool warning_due(TabLaunches& tab, runtime::TimePoint now) {
    if (tab.last_warning && now - *tab.last_warning < std::chrono::seconds(1)) return false;
    // Set only when a warning is due: with drops at 0, 0.4 and 1.0 s, the first and last are
    // logged.
    tab.last_warning = now;
    return true;
}

}  // namespace

bool is_external_url(std::string_view url) {
    if (url.find(':') == std::string_view::npos) return false;
    return std::ranges::find(browser_schemes, platform::cef::url_scheme(url)) == browser_schemes.end();
}

void open_in_source_frame(const platform::cef::RefPtr<platform::cef::Frame>& frame, std::string_view url) {
    if (!frame) {
        log::warn(log_target, "external_protocol: no source frame, '{}' dropped", logged(url));
        return;
    }
    // Checked before the dump, since a JSON string has to be valid Unicode.
    if (!util::text::is_valid_utf8(url)) {
        log::warn(log_target, "external_protocol: '{}' is not encodable, dropped", logged(url));
        return;
    }
    // JSON quoting keeps a quote or backslash in the URL inside the string literal, so it cannot
    // end the literal and run as script.
    frame->execute_java_script("location.href = " + json::dump(Json(std::string(url))) + ";", "", 0);
}

LaunchVerdict admit_launch(std::string_view id, std::string_view url) {
    // Refused before the gate is touched, so a malformed URL neither makes an entry nor uses up
    // the tab's launch.
    if (!well_formed(url)) {
        log::warn(log_target, "admit_launch: tab '{}': refusing a malformed url", util::text::log_excerpt(id));
        return LaunchVerdict::Malformed;
    }
    // Where the desktop sends this scheme to the application itself, a page
    // could drive the running instance with launch links: never handed out.
    const bool own_scheme = platform::cef::url_scheme(url) == context::url_scheme;
    auto& g = gate();
    bool warn = false;
    {
        std::lock_guard lock(g.mutex);
        // Read under the lock, because set_clock may replace the clock from another thread.
        const auto now = (g.clock ? g.clock : runtime::real_clock())->now();
        auto& tab = tab_entry(g, id, now);
        if (own_scheme) {
            warn = warning_due(tab, now);
        } else if (!tab.last_launch || now - *tab.last_launch >= std::chrono::seconds(1)) {
            // Dropped launches do not move this time: with tries at 0, 0.5 and 1.0 s, the first
            // and last are allowed.
            tab.last_launch = now;
            return LaunchVerdict::Allowed;
        } else {
            warn = warning_due(tab, now);
        }
    }
    if (own_scheme) {
        if (warn) {
            log::warn(log_target, "admit_launch: tab '{}': refusing a link of the application's own scheme: '{}'",
                      util::text::log_excerpt(id), util::text::log_excerpt(url, refused_url_excerpt_bytes));
        }
        return LaunchVerdict::OwnScheme;
    }
    if (warn) {
        log::warn(log_target, "admit_launch: tab '{}': more than one launch a second, dropping '{}'",
                  util::text::log_excerpt(id), logged(url));
    }
    return LaunchVerdict::TooSoon;
}

namespace testing {
void set_clock(std::shared_ptr<runtime::Clock> clock) {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.clock = std::move(clock);
    // Times taken from the old clock cannot be compared with the new one's, so the entries go with
    // it.
    g.tabs.clear();
}
}  // namespace testing

}  // namespace bc::plugins::browser::external_protocol
