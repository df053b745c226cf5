#include "plugins/notifications/activation.hpp"

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "util/json_record.hpp"

namespace {

using namespace bc::plugins::notifications;

route::NotificationRoute activation_route(std::string context) {
    return route::NotificationRoute{std::move(context), route::RouteTarget(route::PasswordsList{})};
}

TEST(NotificationActivation, WaitsUntilTakenThenEmitsToMain) {
    activation::testing::reset();
    auto app = bc::platform::shell::Builder().build({});
    ASSERT_TRUE(app) << app.error().to_string();
    std::vector<std::string> sent;
    app->handle().listen("notification-activated-event", [&](const bc::platform::shell::EventDelivery& d) {
        sent.push_back((d.target ? *d.target : std::string("*")) + " " + bc::json::dump(d.payload));
    });

    activation::activate(app->handle(), activation_route("c1"));
    activation::activate(app->handle(), activation_route("c2"));
    EXPECT_TRUE(sent.empty());

    auto first = activation::take_launch_notification_route();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->context_id, "c2");
    EXPECT_FALSE(activation::take_launch_notification_route());

    activation::activate(app->handle(), activation_route("c3"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"(main {"contextId":"c3","target":{"type":"passwordsList"}})");
    EXPECT_FALSE(activation::take_launch_notification_route());
}

}  // namespace
