#include "plugins/window/set_focus.hpp"

#include <utility>

#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace bc::plugins::window::set_focus {

namespace {

constexpr std::string_view set_focus_log_target = "brindlecourt_lib::plugins::window::set_focus";

}  // namespace

void set_window_focus_inner(const platform::shell::AppHandle& app, platform::shell::Window window) {
    auto focus = [window = std::move(window)] {
        if (auto done = window.set_focus(); !done) {
            log::error(set_focus_log_target, "[set_window_focus_inner] set_focus failed: {}", done.error().to_string());
        }
    };
    if (auto posted = app.run_on_main_thread(std::move(focus)); !posted) {
        log::error(set_focus_log_target, "[set_window_focus_inner] set_focus failed: {}", posted.error().to_string());
    }
}

void set_window_focus(const platform::shell::AppHandle& app, std::string_view label) {
    if (auto window = app.window(label)) set_window_focus_inner(app, std::move(*window));
}

void set_current_window_focus(const platform::shell::AppHandle& app, platform::shell::Window window) {
    set_window_focus_inner(app, std::move(window));
}

void set_current_webview_focus(const platform::shell::Webview& webview) {
    auto focus = [webview] {
        if (auto done = webview.set_focus(); !done) {
            log::error(set_focus_log_target, "[set_current_webview_focus] set_focus failed: {}",
                       done.error().to_string());
        }
    };
    if (auto posted = webview.app().run_on_main_thread(std::move(focus)); !posted) {
        log::error(set_focus_log_target, "[set_current_webview_focus] set_focus failed: {}",
                   posted.error().to_string());
    }
}

}  // namespace bc::plugins::window::set_focus
