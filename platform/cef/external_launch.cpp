/*
 * Hands a URL to the desktop's opener program. execute_external_protocol asks the client's
 * handlers on the calling thread, then leaves the rest to a blocking worker, which runs the opener
 * and posts a launch or a failure back to the UI thread through cef_post_task. The opener settings
 * sit behind a mutex and are copied for each launch, and an atomic count tells how many launches
 * are still in progress.
 */
#include "platform/cef/external_launch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "platform/cef/engine.hpp"
#include "platform/shell/plugins/opener/opener.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::cef {

namespace {

std::mutex g_opener_mutex;
ExternalOpener g_opener;
std::atomic<std::size_t> g_running{0};

}  // namespace

void set_external_opener(ExternalOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

ExternalOpener external_opener() {
    std::lock_guard lock(g_opener_mutex);
    return g_opener;
}

// "MAILTO:x" gives "mailto"; a text without a colon or starting with one gives an empty scheme.
// Only A to Z are changed, so locale and non-ASCII bytes play no part.
std::string url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    std::ranges::transform(scheme, scheme.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return scheme;
}

bool engine_loads_scheme(std::string_view url) {
    // Checked first because url_scheme returns empty both for a text without a colon, which counts
    // as the engine's own, and for ":x", which does not.
    if (url.find(':') == std::string_view::npos) return true;
    const auto scheme = url_scheme(url);
    // Names must be lower-case, as url_scheme lowers its result. The count must match too: a spare
    // slot would be an empty view and make ":x" match.
    static constexpr std::array<std::string_view, 15> own = {"about",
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
                                                             "wss",
                                                             "view-source"};
    return std::ranges::find(own, scheme) != own.end();
}

std::size_t external_launches_running() { return g_running.load(); }

bool execute_external_protocol(const RefPtr<Client>& client, const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                               std::string_view url) {
    const auto handlers = client_handlers(client);
    if (!handlers.request) return false;
    auto resource = handlers.request->get_resource_request_handler(browser, frame, url, true, false);
    if (!resource) return false;
    ResourceRequest request;
    request.url = std::string(url);
    request.resource_type = ResourceType::main_frame;
    // Starts false, so a handler that leaves it alone, as the default one does, refuses the
    // launch.
    bool allow = false;
    resource->on_protocol_execution(browser, frame, request, &allow);
    if (!allow) return false;

    const auto opener = external_opener();
    g_running.fetch_add(1);
    // Counted down when the work ends or is dropped unrun (a shut-down runtime).
    std::shared_ptr<void> running(nullptr, [](void*) { g_running.fetch_sub(1); });
    // The opener may take seconds (or hang): the UI thread never waits on it.
    auto started =
        runtime::spawn_blocking([opener, url = std::string(url), request_handler = handlers.request, browser, running] {
            // A success from run_opener may also mean that the wait ran out, so the elapsed time
            // decides: with a wait of 5000 ms, success after 300 ms is reported as launched, while
            // at 5000 ms or more there is only a warning.
            const auto started_at = std::chrono::steady_clock::now();
            auto ran = shell::opener::run_opener(opener.program, url, opener.wait);
            if (!ran) {
                log::warn(external_launch_log_target, "external protocol: '{}' not opened: {}",
                          util::text::log_excerpt(url, 256), ran.error().to_string());
                (void)cef_post_task(ThreadId::ui,
                                    make_task([request_handler, browser, url, reason = ran.error().to_string()] {
                                        request_handler->on_external_protocol_failed(browser, url, reason);
                                    }));
            } else if (std::chrono::steady_clock::now() - started_at >= opener.wait) {
                // Left running to the reaper: nothing says the desktop took it.
                log::warn(external_launch_log_target, "external protocol: '{}' not reported: {} still runs after {} ms",
                          util::text::log_excerpt(url, 256), opener.program.native(), opener.wait.count());
            } else {
                (void)cef_post_task(ThreadId::ui, make_task([request_handler, browser, url] {
                                        request_handler->on_external_protocol_launched(browser, url);
                                    }));
            }
        });
    (void)started;  // the opener's outcome is reported by the worker itself
    // True says the launch was handed over, not that the opener took the URL; that is known only
    // later.
    return true;
}

}  // namespace bc::platform::cef
