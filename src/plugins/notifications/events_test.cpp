#include "plugins/notifications/events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"

namespace bc::plugins::notifications::events {
namespace {

TEST(NotificationEvents, InvalidateTellsEveryWindowToReadTheJournalAgain) {
    platform::shell::Builder builder;
    auto built = builder.build({});
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    const auto& app = built->handle();
    std::vector<std::string> heard;
    app.listen(std::string(invalidated_event), [&heard](const platform::shell::EventDelivery& delivery) {
        heard.push_back(std::string(delivery.name) + (delivery.target ? " to " + *delivery.target : " to all") + " " +
                        delivery.payload.dump());
    });
    invalidate(app);
    EXPECT_EQ(heard, (std::vector<std::string>{"notifications-invalidated-event to all null"}));
}

}  // namespace
}  // namespace bc::plugins::notifications::events
