/*
 * Strips the shadow and the animation from one native window, doing the work inside a catch-all
 * wrapper so that a throw ends in the log and not in the caller.
 */
#include "plugins/window_decoration/window_decoration.hpp"

#include "util/log.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window_decoration {

namespace {
constexpr std::string_view decoration_log_target = "brindlecourt_lib::plugins::window_decoration";
// NSWindowAnimationBehaviorNone.
constexpr int animation_behavior_none = 2;
}  // namespace

void guarded(std::string_view operation, const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (...) {
        // Logging may throw as well, and an exception leaving this noexcept function would end the
        // process through std::terminate.
        try {
            log::error(decoration_log_target, "window_decoration: panic in {}", operation);
        } catch (...) {
            // Not even the log line may reach the caller.
        }
    }
}

void configure_window(platform::windowing::WindowServer& server, const platform::shell::NativeHandle* view) {
    guarded("configure_window", [&] {
        // The null test has to come before `view->window` is read.
        if (view == nullptr || !view->window) {
            log::error(decoration_log_target, "configure_window: no NSWindow behind the handle");
            return;
        }
        (void)server.set_has_shadow(*view->window, false);
        (void)server.set_animation_behavior(*view->window, animation_behavior_none);
    });
}

}  // namespace bc::plugins::window_decoration
