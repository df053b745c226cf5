/*
 * Switches the presentation options of the window server's application as the main window enters
 * and leaves full screen. The listener registers a callback on the window, and the callback hands
 * each transition to set_presentation_options, which writes the options and then journals the
 * change. Failures end in an error record and are not returned to the caller.
 */
#include "platform_specific/configure_presentation_options.hpp"

#include "platform/shell/app.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::platform_specific::configure_presentation_options {
namespace {

constexpr std::string_view presentation_target =
    "brindlecourt_lib::platform_specific::macos::configure_presentation_options";

}  // namespace

void set_presentation_options(const platform::shell::AppHandle& app, bool on) {
    if (!app.is_main_thread()) {
        log::error(presentation_target, "[set_presentation_options] must be called on the main thread");
        return;
    }
    // Off writes 0 and does not bring back an earlier value. The journal entry below is made only
    // after the write succeeded.
    if (auto set = app.window_server().set_presentation_options(on ? full_screen_options : 0); !set) {
        log::error(presentation_target, "[set_presentation_options] {}", set.error().to_string());
        return;
    }
    startup_journal::record(on ? "platform_specific::set_presentation_options(true)"
                               : "platform_specific::set_presentation_options(false)");
}

std::uint32_t current_presentation_options(const platform::shell::AppHandle& app) {
    return static_cast<std::uint32_t>(app.window_server().presentation_options());
}

void start_presentation_options_listener(platform::shell::App& app) {
    startup_journal::record("platform_specific::start_presentation_options_listener");
    auto main = app.handle().window("main");
    if (!main) {
        log::error(presentation_target, "[start_presentation_options_listener] fail get main window");
        return;
    }
    // The callback keeps its own copy of the handle, so it does not depend on this function's
    // locals once it has returned.
    auto handle = app.handle();
    auto registered =
        main->observe_fullscreen_transitions([handle](bool entering) { set_presentation_options(handle, entering); });
    if (!registered) {
        log::error(presentation_target,
                   "[start_presentation_options_listener] ns_window() failed: {}, observers not registered",
                   registered.error());
    }
}

}  // namespace bc::platform_specific::configure_presentation_options
