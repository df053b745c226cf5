// The messenger overlay over the real application and its Chromium tab of a
// messenger web app (our fixture): the overlay's own web view hears the
// messenger's events, lists its chats with their unread counts, adds one to
// the context through the database and tells a sign-out in words.

#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;
using bc::Json;

TEST_F(FrontendScenarios, TheMessengerOverlayListsTheMessengersChatsAddsOneToTheContextAndTellsASignOut) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    const Json profile = Json::parse(sql(app, fmt::format("SELECT cef_profile_id FROM context WHERE id = '{}'", ctx_alpha)));
    ASSERT_TRUE(profile.is_array() && profile.size() == 1 && profile[0]["cef_profile_id"].is_string()) << profile.dump();
    Json ids = seed_ids();
    ids["messengerProfile"] = profile[0]["cef_profile_id"];
    ids["messengerContext"] = ctx_alpha;

    const Json result = drive("messengerOverlay", app, ids, m_home);
    expect_clean_pages(result);
    const Json o = result.value("messengerOverlay", Json());
    ASSERT_TRUE(o.is_object()) << result.dump(2) << app.log();
    EXPECT_EQ(o["tab"], true) << o.dump(2);
    const std::string hostile = "<img src=x onerror=\"window.top.__pwned=1\">";
    // Unread first; a group's markup title is its text.
    const Json ann = {{"id", "11"}, {"title", "Ann ●"}, {"unread", "2"}, {"preview", "Lunch at noon?"}, {"added", false}, {"images", 0}};
    const Json group = {{"id", "-200"}, {"title", hostile}, {"unread", nullptr}, {"preview", "You: Agenda attached"},
                        {"added", false}, {"images", 0}};
    const auto line = [](const Json& unread, const char* status) {
        return Json{{{"name", "Telegram"}, {"unread", unread}, {"status", status}}};
    };
    EXPECT_EQ(o["offline"], (Json{{"app", line("2", "Connecting…")}, {"chats", {ann, group}}, {"added", Json::array()}}))
        << o.dump(2);
    EXPECT_EQ(o["listed"], (Json{{"app", line("2", "Connected")}, {"chats", {ann, group}}, {"added", Json::array()}}))
        << o.dump(2);
    Json ann_added = ann;
    ann_added["added"] = true;
    EXPECT_EQ(o["added"]["chats"], (Json{ann_added, group})) << o.dump(2);
    EXPECT_EQ(o["added"]["added"], (Json{"Ann"})) << o.dump(2);
    EXPECT_EQ(o["notice"], "“Ann” added to this context.");
    EXPECT_EQ(o["signedOut"], (Json{{"app", line(nullptr, "Signed out")}, {"chats", Json::array()}, {"added", {"Ann"}}}))
        << o.dump(2);
    EXPECT_EQ(o["signedOutNote"], "Sign in to Telegram in its tab to see your chats here.");
    EXPECT_EQ(o["pwned"], nullptr);

    // The context holds the chat, its messenger's account and chat id, and
    // the cache row it refers to.
    const Json rows = Json::parse(sql(app, fmt::format(
        "SELECT a.messenger::text AS messenger, a.auth_id, a.chat_id, a.title, c.data->>'chatType' AS kind "
        "FROM messenger_added_chat a JOIN messenger_chat c ON c.id = a.chat_ref "
        "WHERE a.context_id = '{}' AND NOT a.deleted", ctx_alpha)));
    EXPECT_EQ(rows, (Json{{{"auth_id", "777"}, {"chat_id", "11"}, {"kind", "user"}, {"messenger", "Telegram"}, {"title", "Ann"}}}))
        << app.log();
}

}  // namespace
