/*
 * Checks both ways a launch route can reach the front end, with applications built without windows
 * and a listener on the event name. The first test holds routes, takes the latest and then sees
 * the next one emitted at once; the second sends without the event being registered and reads the
 * warning from a captured log.
 */
#include "plugins/notifications/activation.hpp"

#include <gtest/gtest.h>

#include "bindings/testing_registry.hpp"
#include "platform/shell/app.hpp"
#include "util/json_record.hpp"
#include "util/log_capture.hpp"

namespace {

using namespace bc::plugins::notifications;

route::NotificationRoute activation_route(std::string context) {
    return route::NotificationRoute{std::move(context), route::RouteTarget(route::PasswordsList{})};
}

TEST(NotificationActivation, WaitsUntilTakenThenEmitsToMain) {
    auto app = bc::platform::shell::Builder().build({});
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_TRUE(bc::bindings::testing::register_typed_events(app->handle()));
    std::vector<std::string> sent;
    app->handle().listen("notification-activated-event", [&](const bc::platform::shell::EventDelivery& d) {
        sent.push_back((d.target ? *d.target : std::string("*")) + " " + bc::json::dump(d.payload));
    });

    activation::activate(app->handle(), activation_route("c1"));
    // The second route replaces the first while both wait, so the take below gives "c2" and "c1"
    // is never delivered.
    activation::activate(app->handle(), activation_route("c2"));
    EXPECT_TRUE(sent.empty());
    // Each application keeps its own launch route.
    auto other = bc::platform::shell::Builder().build({});
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_FALSE(activation::take_launch_notification_route(other->handle()));

    auto first = activation::take_launch_notification_route(app->handle());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->context_id, "c2");
    // The take above emptied the holder and switched the application to direct sending, which "c3"
    // then shows.
    EXPECT_FALSE(activation::take_launch_notification_route(app->handle()));

    activation::activate(app->handle(), activation_route("c3"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"(main {"contextId":"c3","target":{"type":"passwordsList"}})");
    // A route that was emitted is not also held, so the front end can't receive "c3" twice.
    EXPECT_FALSE(activation::take_launch_notification_route(app->handle()));
}

// A shell without the typed events sends nothing and says why; the route is
// not kept for a later take.
TEST(NotificationActivation, AnUnregisteredEventIsAWarningAndTheRouteIsLost) {
    auto logs = std::make_shared<bc::log::testing::CaptureLogger>();
    bc::log::testing::replace_logger(logs, bc::log::Level::Trace);
    auto app = bc::platform::shell::Builder().build({});
    ASSERT_TRUE(app) << app.error().to_string();
    int sent = 0;
    app->handle().listen("notification-activated-event", [&](const bc::platform::shell::EventDelivery&) { ++sent; });
    // This empty take comes first on purpose: it marks the front end as listening. Without it
    // activate would hold the route and never reach the failing send.
    EXPECT_FALSE(activation::take_launch_notification_route(app->handle()));
    activation::activate(app->handle(), activation_route("c1"));
    EXPECT_EQ(sent, 0);
    EXPECT_FALSE(activation::take_launch_notification_route(app->handle()));
    std::vector<std::string> warnings;
    for (const auto& r : logs->records()) {
        if (r.level == bc::log::Level::Warn) warnings.push_back(r.message);
    }
    bc::log::testing::replace_logger(nullptr, bc::log::Level::Off);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "[emit_activated] failed to emit: event type NotificationActivatedEvent is not registered"}));
}

}  // namespace
