/*
 * Passes a notification route to the front end in one of two ways. activate offers the route to
 * the holder in the application's services: a route that comes back is emitted to the window
 * "main", and one that does not stays held until take_launch_notification_route collects it.
 */
#include "plugins/notifications/activation.hpp"

#include "platform/shell/typed_event.hpp"
#include "plugins/notifications/events.hpp"
#include "plugins/notifications/services.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::activation {
namespace {

constexpr std::string_view activation_target = "brindlecourt_lib::plugins::notifications::activation";

}  // namespace

void activate(const platform::shell::AppHandle& app, route::NotificationRoute route) {
    std::optional<route::NotificationRoute> to_send = services_of(app).launch_route.offer(std::move(route));
    if (!to_send) {
        log::debug(activation_target, "[activate] the frontend is not listening yet, the route waits for it");
        return;
    }
    // The route has already left the holder here, so a failed send loses it: a later take finds
    // nothing.
    if (auto sent =
            platform::shell::emit_record_to(app, "main", events::NotificationActivatedEvent{std::move(*to_send)});
        !sent) {
        log::warn(activation_target, "[emit_activated] failed to emit: {}", sent.error());
    }
}

std::optional<route::NotificationRoute> take_launch_notification_route(const platform::shell::AppHandle& app) {
    std::optional<route::NotificationRoute> taken = services_of(app).launch_route.take();
    if (taken) {
        log::debug(activation_target, "[take_launch_notification_route] handing over the launch route");
    }
    return taken;
}

}  // namespace bc::plugins::notifications::activation
