#include "plugins/window/show_without_focus.hpp"

#include <utility>

#include "plugins/window/attach_window_native.hpp"
#include "util/log.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::show_without_focus {

namespace {

constexpr std::string_view show_log_target = "brindlecourt_lib::plugins::window::show_without_focus";

void show_without_focus_on_main(const platform::shell::AppHandle& app, const std::string& label) {
    const auto window =
        attach_window::native::command_window_of(app, label, show_log_target, "[show_window_without_focus]", "");
    if (!window) return;
    (void)app.window_server().order_front(*window);
}

}  // namespace

void show_window_without_focus(const platform::shell::AppHandle& app, std::string label) {
    auto posted = app.run_on_main_thread([app, label = std::move(label)] { show_without_focus_on_main(app, label); });
    if (!posted) {
        log::error(show_log_target, "[show_window_without_focus] run_on_main_thread failed: {}",
                   posted.error().to_string());
    }
}

}  // namespace bc::plugins::window::show_without_focus
