/*
 * Runs launch links through from_link and ready-made routes through the JSON writer, comparing
 * exact text, which also fixes the order of the keys. The fixture puts a capturing logger in place
 * for the length of each test, so that a link's warning, or its silence, is checked together with
 * its result. Both tests are tables, and SCOPED_TRACE names the failing row.
 */
#include "plugins/notifications/route.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

#include "util/log.hpp"

namespace {

namespace route = bc::plugins::notifications::route;
using bc::relaunch::url::ParsedUrl;

using RouteTestLogger = bc::log::testing::CaptureLogger;

class RouteTest : public ::testing::Test {
protected:
    // At Trace the lower levels are captured too, so an unexpected debug line would also break the
    // exact comparison in FromLink.
    void SetUp() override { bc::log::testing::replace_logger(m_logger, bc::log::Level::Trace); }
    void TearDown() override { bc::log::testing::replace_logger(nullptr, bc::log::Level::Off); }

    std::shared_ptr<RouteTestLogger> m_logger = std::make_shared<RouteTestLogger>();
};

// Level, target and message, in the form the capturing logger hands them back. The target repeats
// route_log_target in route.cpp, so the two must change together.
constexpr const char* route_test_warning =
    "WARN brindlecourt_lib::plugins::notifications::route [from_link] our scheme carries an "
    "unusable route";

TEST_F(RouteTest, FromLink) {
    // The two expectations are separate because a missing route has two forms: a broken
    // notification link warns, a link that is not for notifications does not.
    struct Case {
        const char* link;
        std::optional<std::string> json;  // the route's JSON form, or no route
        bool warns;
    };
    // Some rows turn on one detail: chat=a+1 is read as "a 1", target=Chat fails on its capital
    // letter, and target=chat with a key but no context is refused. "brindlecourt:notification"
    // lacks the "//" and so has no host, which makes it one of the silent links.
    const Case cases[] = {
        {"brindlecourt://notification?target=chat&chat=k1&context=c1",
         R"({"contextId":"c1","target":{"type":"chat","chatKey":"k1"}})", false},
        {"brindlecourt://NOTIFICATION?target=chat&chat=k1&context=c1",
         R"({"contextId":"c1","target":{"type":"chat","chatKey":"k1"}})", false},
        {"BrindleCourt://NotiFication?target=agentChat&chat=a+1&context=c1&tab=ignored",
         R"({"contextId":"c1","target":{"type":"agentChat","chatId":"a 1"}})", false},
        // The first non-empty value counts.
        {"brindlecourt://notification?target=chat&chat=&chat=k2&chat=k3&context=c1",
         R"({"contextId":"c1","target":{"type":"chat","chatKey":"k2"}})", false},
        {"brindlecourt://notification?target=site&tab=t1&url=https%3A%2F%2FEXAMPLE.com&context=c1",
         R"({"contextId":"c1","target":{"type":"site","tabId":"t1","url":"https://example.com/"}})", false},
        {"brindlecourt://notification?target=appUpdate", R"({"contextId":null,"target":{"type":"appUpdate"}})", false},
        {"brindlecourt://notification?target=passwordsList&context=c9",
         R"({"contextId":"c9","target":{"type":"passwordsList"}})", false},
        {"brindlecourt://notification?target=Chat&chat=k1&context=c1", std::nullopt, true},
        {"brindlecourt://notification?target=chat&chat=k1", std::nullopt, true},
        {"brindlecourt://notification?target=chat&context=c1", std::nullopt, true},
        {"brindlecourt://notification?chat=k1&context=c1", std::nullopt, true},
        {"brindlecourt://notification?target=site&url=https%3A%2F%2Fa.example&context=c1", std::nullopt, true},
        {"brindlecourt://notification?target=site&tab=t1&context=c1", std::nullopt, true},
        {"brindlecourt://notification?target=site&tab=t1&url=ftp%3A%2F%2Fa.example%2F&context=c1", std::nullopt, true},
        {"brindlecourt://notification?target=site&tab=t1&url=file%3A%2F%2F%2Fetc%2Fpasswd&context=c1", std::nullopt,
         true},
        {"brindlecourt://notification?target=site&tab=t1&url=%2Fpath%2Fonly&context=c1", std::nullopt, true},
        // Not notification links at all: silent.
        {"brindlecourt://open?target=appUpdate", std::nullopt, false},
        {"brindlecourt:notification?target=appUpdate", std::nullopt, false},
        {"https://notification/?target=appUpdate", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const auto url = ParsedUrl::parse(c.link);
        // The refused links must parse as well, so that it is from_link that turns them down and
        // not the URL parser.
        ASSERT_TRUE(url);
        const auto r = route::from_link(*url);
        // Has to end the test on a mismatch: the comparison below dereferences c.json whenever
        // there is a route.
        ASSERT_EQ(r.has_value(), c.json.has_value());
        if (r) {
            EXPECT_EQ(bc::json::dump(bc::json::write(*r)), *c.json);
        }
        // One logger serves all the rows. Taking its lines on each turn, also where none are
        // expected, keeps one row's warning from being counted in the next.
        EXPECT_EQ(m_logger->take(),
                  c.warns ? std::vector<std::string>{route_test_warning} : std::vector<std::string>{});
    }
}

TEST_F(RouteTest, WrittenFormsOfEveryTarget) {
    struct Case {
        route::NotificationRoute value;
        std::string json;
    };
    // One row for each alternative of RouteTarget::Value, built directly, so no link parsing or
    // context rule takes part. The list is kept by hand and a new target needs its own row. An
    // absent context must be written as null rather than left out.
    const Case cases[] = {
        {{"c1", route::RouteTarget(route::Chat{"k"})}, R"({"contextId":"c1","target":{"type":"chat","chatKey":"k"}})"},
        {{"c1", route::RouteTarget(route::Site{"t", "https://a.example/"})},
         R"({"contextId":"c1","target":{"type":"site","tabId":"t","url":"https://a.example/"}})"},
        {{"c1", route::RouteTarget(route::AgentChat{"a"})},
         R"({"contextId":"c1","target":{"type":"agentChat","chatId":"a"}})"},
        {{std::nullopt, route::RouteTarget(route::AppUpdate{})}, R"({"contextId":null,"target":{"type":"appUpdate"}})"},
        {{std::nullopt, route::RouteTarget(route::PasswordsList{})},
         R"({"contextId":null,"target":{"type":"passwordsList"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(bc::json::dump(bc::json::write(c.value)), c.json);
    }
}

}  // namespace
