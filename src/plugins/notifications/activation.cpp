#include "plugins/notifications/activation.hpp"

#include <mutex>

#include "platform/shell/typed_event.hpp"
#include "plugins/notifications/events.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::activation {
namespace {

constexpr std::string_view activation_target = "brindlecourt_lib::plugins::notifications::activation";

struct ActivationState {
    std::mutex mutex;
    std::optional<route::NotificationRoute> launch_route;
    bool frontend_listening = false;
};

ActivationState& activation_state() {
    static ActivationState state;
    return state;
}

}  // namespace

void activate(const platform::shell::AppHandle& app, route::NotificationRoute route) {
    std::optional<route::NotificationRoute> to_send;
    {
        auto& s = activation_state();
        std::lock_guard lock(s.mutex);
        if (s.frontend_listening) {
            to_send = std::move(route);
        } else {
            s.launch_route = std::move(route);
        }
    }
    if (!to_send) {
        log::debug(activation_target, "[activate] the frontend is not listening yet, the route waits for it");
        return;
    }
    if (auto sent =
            platform::shell::emit_record_to(app, "main", events::NotificationActivatedEvent{std::move(*to_send)});
        !sent) {
        log::warn(activation_target, "[emit_activated] failed to emit: {}", sent.error());
    }
}

std::optional<route::NotificationRoute> take_launch_notification_route() {
    std::optional<route::NotificationRoute> taken;
    {
        auto& s = activation_state();
        std::lock_guard lock(s.mutex);
        s.frontend_listening = true;
        taken.swap(s.launch_route);
    }
    if (taken) {
        log::debug(activation_target, "[take_launch_notification_route] handing over the launch route");
    }
    return taken;
}

namespace testing {
void reset() {
    auto& s = activation_state();
    std::lock_guard lock(s.mutex);
    s.launch_route.reset();
    s.frontend_listening = false;
}
}  // namespace testing

}  // namespace bc::plugins::notifications::activation
