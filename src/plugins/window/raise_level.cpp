/*
 * Brings a labelled window to the front in a step posted to the main thread, so the caller gets no
 * result and a failed post is only logged. When the attach registry names a parent for the raised
 * label, the order of that parent's children is then asserted again.
 */
#include "plugins/window/raise_level.hpp"

#include <utility>

#include "plugins/window/services.hpp"
#include "plugins/window/attach_window_native.hpp"
#include "util/log.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::raise_level {

namespace {
constexpr std::string_view raise_log_target = "brindlecourt_lib::plugins::window::raise_level";
}  // namespace

void raise_window_level_on_main(const platform::shell::AppHandle& app, const std::string& label) {
    const auto window = attach_window::native::command_window_of(app, label, raise_log_target, "[raise_window_level]",
                                                                 attach_window::native::destroyed_but_registered);
    if (!window) return;
    (void)app.window_server().order_front(*window);
    if (auto parent = services_of(app).attach_registry.mark_raised(label)) {
        attach_window::native::reassert_children_order(app, std::move(*parent));
    }
}

void raise_window_level(const platform::shell::AppHandle& app, std::string label) {
    // The step can run after the caller has returned, so the handle and the label are captured by
    // value.
    auto posted = app.run_on_main_thread([app, label = std::move(label)] { raise_window_level_on_main(app, label); });
    if (!posted) {
        log::error(raise_log_target, "[raise_window_level] run_on_main_thread failed: {}", posted.error().to_string());
    }
}

}  // namespace bc::plugins::window::raise_level
