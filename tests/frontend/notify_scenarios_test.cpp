// Notifications over the real application, its Chromium tab of a messenger
// web app (our fixture) and a notification server of ours on a private
// session bus: while the window is full screen the messages are the window's
// own toasts and entries of its centre; out of full screen the desktop gets
// them too; opening and dismissing withdraw them everywhere.

#include "platform/os/notifications/testing/bus/notification_server.hpp"
#include "platform/os/notifications/testing/bus/private_bus.hpp"
#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;
using bc::Json;
namespace bus_testing = bc::platform::os::notifications::testing;
using namespace std::chrono_literals;

constexpr const char* chat_ann = "90000000-0000-4000-8000-000000000011";
constexpr const char* added_ann = "90000000-0000-4000-8000-000000000012";

TEST_F(FrontendScenarios, AMessengersMessagesComeUpAsToastsAndInTheCentreOpenTheirContextAndAreDismissed) {
    if (!bus_testing::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto bus = bus_testing::PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    auto server = bus_testing::NotificationServer::start((*bus)->address(), {"body"});
    ASSERT_TRUE(server) << server.error().to_string();

    AppProcess app(m_home / "app");
    app.env = {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    // The fixture's chat with Ann (its peer 11, signed in as 777) is in Alpha.
    auto conn = app.database();
    ASSERT_TRUE(conn) << conn.error().to_string();
    const std::string chats = fmt::format(
        "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES "
        "('{0}', 'Telegram', '777', '11', '{{\"title\": \"Ann\", \"chatType\": \"private\"}}'); "
        "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title, url, deleted) "
        "VALUES ('{1}', '{2}', '{0}', 'Telegram', '777', '11', 'Ann', NULL, false)",
        chat_ann, added_ann, ctx_alpha);
    auto seeded = conn->execute_batch(chats);
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    const Json profile =
        Json::parse(sql(app, fmt::format("SELECT cef_profile_id FROM context WHERE id = '{}'", ctx_alpha)));
    ASSERT_TRUE(profile.is_array() && profile.size() == 1 && profile[0]["cef_profile_id"].is_string())
        << profile.dump();
    Json ids = seed_ids();
    ids["messengerProfile"] = profile[0]["cef_profile_id"];
    ids["messengerContext"] = ctx_alpha;
    ids["otherContext"] = ctx_charlie;

    const Json result = drive("notify", app, ids, m_home);
    expect_clean_pages(result);
    Json n = result.value("notify", Json());
    ASSERT_TRUE(n.is_object()) << result.dump(2) << app.log();
    EXPECT_EQ(n["tab"], true) << n.dump(2);
    const std::string hostile = "<img src=x onerror=\"window.top.__pwned=1\">";
    // A private chat's title is its sender's name: the toast says the text.
    EXPECT_EQ(n["toasts"], (Json{{{"sender", "Ann"}, {"title", "Lunch at noon?"}, {"images", 0}},
                                 {{"sender", "Ann"}, {"title", hostile}, {"images", 0}}}))
        << n.dump(2);
    EXPECT_EQ(n["badge"], "2") << n.dump(2);
    EXPECT_EQ(n["hash"], std::string("#/canvas/") + ctx_alpha);
    EXPECT_EQ(n["switched"], (Json{{"toasts", Json::array()}, {"badge", nullptr}}));
    EXPECT_EQ(n["back"], (Json{{"toasts", Json::array()}, {"badge", "1"}}));
    EXPECT_EQ(n["centre"], (Json{{{"id", "msg:777:11:101"},
                                  {"sender", "Ann"},
                                  {"title", nullptr},
                                  {"body", hostile},
                                  {"when", "just now"},
                                  {"images", 0}}}))
        << n.dump(2);
    EXPECT_EQ(n["empty"], "No notifications.");
    EXPECT_EQ(n["snack"], "1 notification dismissed");
    EXPECT_EQ(n["badgeAfter"], false);
    EXPECT_EQ(n["listed"], Json::array());
    EXPECT_EQ(n["pwned"], nullptr);
    // The application's window is full screen: the first two stayed off the
    // desktop; once windowed, the third went to it.
    EXPECT_EQ(n["windowed"],
              (Json{{"deliveries", {"withheld", "withheld", "forwarded"}}, {"toast", true}, {"closed", true}}));

    // The desktop was given the third, with the chat's title and its text,
    // and took it back once it was read.
    ASSERT_TRUE((*server)->wait_for_calls("CloseNotification", 1, 30s)) << app.log();
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& call : (*server)->calls_of("Notify")) shown.emplace_back(call.summary, call.body);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Ann", "See you there"}})) << app.log();
    EXPECT_EQ((*server)->open(), std::set<std::uint32_t>{});
}

}  // namespace
