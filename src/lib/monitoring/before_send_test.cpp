#include <gtest/gtest.h>

#include "analytics/consent.hpp"
#include "lib/monitoring/sentry_client.hpp"

namespace bc::monitoring::sentry_client {
namespace {

using analytics::consent::Consent;

Event before_send_sample_event() {
    Event event;
    event.event_id = "0123456789abcdef0123456789abcdef";
    event.server_name = "workstation.local";
    event.tags.set("area", "sync");
    User user;
    user.id = "someone";
    user.email = "someone@example.com";
    user.username = "someone";
    user.ip_address = "192.0.2.7";
    event.user = user;
    return event;
}

TEST(BeforeSend, SendsOnlyWithConsentOrTheConsentMarkerAndDropsTheMarker) {
    const struct {
        Consent consent;
        bool marker;
        bool sent;
    } cases[] = {
        {Consent::Undecided, false, false}, {Consent::Granted, false, true}, {Consent::Denied, false, false},
        {Consent::Undecided, true, true},   {Consent::Granted, true, true},  {Consent::Denied, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "consent " << static_cast<int>(c.consent) << ", marker " << c.marker);
        Event event = before_send_sample_event();
        if (c.marker) event.tags.set(consent_tag, "1");
        const auto result = filter_event(std::move(event), c.consent, "");
        ASSERT_EQ(result.has_value(), c.sent);
        if (!result) continue;
        EXPECT_EQ(result->tags.find(consent_tag), nullptr);
        ASSERT_NE(result->tags.find("area"), nullptr);
        EXPECT_EQ(*result->tags.find("area"), "sync");
        EXPECT_EQ(result->server_name, std::nullopt);
    }
}

TEST(BeforeSend, ReplacesTheUserByTheInstallationIdOnceKnown) {
    const auto without = filter_event(before_send_sample_event(), Consent::Granted, "");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->user, before_send_sample_event().user);

    const auto with = filter_event(before_send_sample_event(), Consent::Granted, "inst-42");
    ASSERT_TRUE(with);
    User expected;
    expected.id = "inst-42";
    EXPECT_EQ(with->user, expected);

    Event no_user = before_send_sample_event();
    no_user.user.reset();
    const auto added = filter_event(std::move(no_user), Consent::Granted, "inst-42");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->user, expected);
}

TEST(BeforeSend, RedactsCredentialsInEveryText) {
    Event event = before_send_sample_event();
    event.message = "login with password=hunter2";
    event.exceptions.push_back(ExceptionValue{
        .type = "brindlecourt_lib::plugins::auth",
        .value = "GET https://id.example.com/token?code=abc failed: Bearer xyz",
        .module = std::nullopt,
        .mechanism = Mechanism{"log", true},
        .stacktrace = std::nullopt,
    });
    event.breadcrumbs.push_back(Breadcrumb{std::nullopt, std::string("http"), std::string("secret: s1")});
    event.tags.set("url", "https://x.example/?q=1");
    event.extra = Json::parse(R"({"detail":"token=t1","refresh_token":"t2"})");
    const auto result = filter_event(std::move(event), Consent::Granted, "");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message, "login with password=[redacted]");
    EXPECT_EQ(result->exceptions.at(0).value, "GET https://id.example.com/token?[redacted] failed: Bearer [redacted]");
    EXPECT_EQ(result->exceptions.at(0).type, "brindlecourt_lib::plugins::auth");
    EXPECT_EQ(result->breadcrumbs.at(0).message, "secret: [redacted]");
    EXPECT_EQ(*result->tags.find("url"), "https://x.example/?[redacted]");
    EXPECT_EQ(json::dump(result->extra), R"({"detail":"token=[redacted]","refresh_token":"[redacted]"})");
}

TEST(BeforeSend, ReadsTheProcessConsent) {
    testing::reset_installation_id();
    analytics::consent::set(Consent::Denied);
    EXPECT_FALSE(before_send(before_send_sample_event()));
    Event marked = before_send_sample_event();
    marked.tags.set(consent_tag, "true");
    EXPECT_TRUE(before_send(std::move(marked)));
    analytics::consent::set(Consent::Granted);
    EXPECT_TRUE(before_send(before_send_sample_event()));
    analytics::consent::set(Consent::Undecided);
}

}  // namespace
}  // namespace bc::monitoring::sentry_client
