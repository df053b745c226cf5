/*
 * Checks the consent byte's round trip, the mapping of stored bytes, and which notifications get
 * as far as the analytics queue. CURRENT and the notification record are shared by the whole
 * process, so order matters: the first case list ends with Undecided, which puts the byte back to
 * 0 for the last test's final check.
 */
#include "analytics/consent.hpp"

#include <gtest/gtest.h>

#include "analytics/state.hpp"
#include "platform/shell/app.hpp"

namespace bc::analytics::consent {
namespace {

TEST(Consent, SetIsVisibleAsTheByteAndThroughCurrent) {
    const struct {
        Consent value;
        std::uint8_t byte;
    } cases[] = {{Consent::Granted, 1}, {Consent::Denied, 2}, {Consent::Undecided, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        set(c.value);
        EXPECT_EQ(CURRENT.load(), c.byte);
        EXPECT_EQ(current(), c.value);
    }
}

TEST(Consent, StoredBytesMapToTheThreeValuesOnly) {
    EXPECT_EQ(from_byte(0), Consent::Undecided);
    EXPECT_EQ(from_byte(1), Consent::Granted);
    EXPECT_EQ(from_byte(2), Consent::Denied);
    EXPECT_EQ(from_byte(3), std::nullopt);
    EXPECT_EQ(from_byte(255), std::nullopt);
}

}  // namespace
}  // namespace bc::analytics::consent

namespace bc::analytics {
namespace {

TEST(ConsentNotification, OnlyAGrantOrDenialReachesARegisteredAnalyticsState) {
    platform::shell::Builder builder;
    auto built = builder.build({});
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    const auto& app = built->handle();
    testing::clear_consent_notifications();

    notify_consent_changed(app, 1);
    EXPECT_TRUE(testing::consent_notifications().empty()) << "no analytics state yet";

    init_analytics_state(app);
    // Of 0, 1, 2, 0 the two zeros return before the record is touched, which leaves {1, 2}; the
    // earlier call with 1 stopped at the missing state.
    for (std::uint8_t v : {0, 1, 2, 0}) notify_consent_changed(app, v);
    EXPECT_EQ(testing::consent_notifications(), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(consent::CURRENT.load(), 0) << "the caller stores the value, not the notification";
}

}  // namespace
}  // namespace bc::analytics
