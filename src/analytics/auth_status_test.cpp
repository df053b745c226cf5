#include "analytics/auth_status.hpp"

#include <gtest/gtest.h>

#include "analytics/state.hpp"
#include "platform/shell/app.hpp"

namespace bc::analytics {
namespace {

TEST(AuthStatusReport, OnlyAChangeOfSignedInAfterTheFirstReportIsCaptured) {
    const bool in = true;
    const bool out = false;
    const struct {
        const char* name;
        std::vector<bool> reports;
        std::vector<std::string> captured;
    } cases[] = {
        {"the first report only records", {in}, {}},
        {"signed out at start, then a sign-in", {out, in}, {"app_signed_in"}},
        {"a sign-out", {in, out}, {"app_signed_out"}},
        {"a repeated status captures once", {out, in, in, out, out}, {"app_signed_in", "app_signed_out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        init_analytics_state(built->handle());
        testing::clear_captured_events();
        for (bool signed_in : c.reports) report_auth_status(built->handle(), signed_in);
        EXPECT_EQ(testing::captured_events(), c.captured);
    }
}

TEST(AuthStatusReport, WithoutAnAnalyticsStateNothingIsRecorded) {
    platform::shell::Builder builder;
    auto built = builder.build({});
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    testing::clear_captured_events();
    report_auth_status(built->handle(), false);
    report_auth_status(built->handle(), true);
    // Registered late, the state's first report is again only a record.
    init_analytics_state(built->handle());
    report_auth_status(built->handle(), false);
    EXPECT_TRUE(testing::captured_events().empty());
    report_auth_status(built->handle(), true);
    EXPECT_EQ(testing::captured_events(), std::vector<std::string>{"app_signed_in"});
}

}  // namespace
}  // namespace bc::analytics
