/*
 * Looks up the main window and posts one closure to the main thread that un-minimises and focuses
 * it; the caller gets no result, so trouble shows only in the log.
 */
#include "plugins/window/foreground.hpp"

#include <string>

#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace bc::plugins::window::foreground {

namespace {

constexpr std::string_view foreground_log_target = "brindlecourt_lib::plugins::window::foreground";

}  // namespace

void reveal_main_window(const platform::shell::AppHandle& app) {
    auto webview = app.webview("main");
    // A missing web view and a web view without a window both end as nullopt and share one
    // warning.
    auto window = webview ? webview->window() : std::nullopt;
    if (!window) {
        log::warn(foreground_log_target, "[reveal_main_window] main window is missing");
        return;
    }
    // One main-thread turn for both keeps un-minimise before focus.
    auto reveal = [window = *window] {
        // A failure here is logged but does not stop the focus request below.
        if (auto done = window.unminimize(); !done) {
            log::warn(foreground_log_target, "[reveal_main_window] unminimize failed: {}", done.error().to_string());
        }
        if (auto done = window.set_focus(); !done) {
            log::warn(foreground_log_target, "[reveal_main_window] set_focus failed: {}", done.error().to_string());
        }
    };
    if (auto posted = app.run_on_main_thread(std::move(reveal)); !posted) {
        // If posting fails neither step ran, so both are reported with the same reason.
        const std::string why = posted.error().to_string();
        log::warn(foreground_log_target, "[reveal_main_window] unminimize failed: {}", why);
        log::warn(foreground_log_target, "[reveal_main_window] set_focus failed: {}", why);
    }
}

}  // namespace bc::plugins::window::foreground
