#pragma once

// Delivers a notification route that arrived as a launch link to the front
// end. Until the front end asks for the launch route, the latest route waits;
// afterwards every activation goes to the window "main" at once. The route
// waits in the application's services (services.hpp). Any thread.

#include <optional>

#include "plugins/notifications/route.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::activation {

void activate(const platform::shell::AppHandle& app, route::NotificationRoute route);

// The storage side of the command that hands the launch route over: marks the
// front end as listening and gives the held route once.
std::optional<route::NotificationRoute> take_launch_notification_route(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::notifications::activation
