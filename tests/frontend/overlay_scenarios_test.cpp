// The messenger overlay over the real application and its Chromium tab of a
// messenger web app (our fixture): the overlay's own web view hears the
// messenger's events, lists its chats with their unread counts, adds one to
// the context through the database and tells a sign-out in words.

#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;
using bc::Json;

// The application, seeded, with the messenger's context (Alpha) and its
// browser profile named to the scenario; the scenario's own verdict.
class MessengerOverlayScenarios : public FrontendScenarios {
protected:
    Json run(AppProcess& app, const std::string& scenario) {
        start(app);
        seed(app);
        if (HasFatalFailure()) return {};
        const Json profile =
            Json::parse(sql(app, fmt::format("SELECT cef_profile_id FROM context WHERE id = '{}'", ctx_alpha)));
        const bool one = profile.is_array() && profile.size() == 1 && profile[0]["cef_profile_id"].is_string();
        EXPECT_TRUE(one) << profile.dump();
        Json ids = seed_ids();
        ids["messengerProfile"] = one ? profile[0]["cef_profile_id"] : Json("");
        ids["messengerContext"] = ctx_alpha;
        const Json result = drive(scenario, app, ids, m_home);
        expect_clean_pages(result);
        const Json out = result.value(scenario, Json());
        EXPECT_TRUE(out.is_object()) << result.dump(2) << app.log();
        return out.is_object() ? out : Json::object();
    }
};

TEST_F(MessengerOverlayScenarios, ListsTheMessengersChatsAddsOneToTheContextAndTellsASignOut) {
    AppProcess app(m_home / "app");
    const Json o = run(app, "messengerOverlay");
    if (HasFailure()) return;
    EXPECT_EQ(o["tab"], true) << o.dump(2);
    const std::string hostile = "<img src=x onerror=\"window.top.__pwned=1\">";
    // Unread first; a group's markup title is its text.
    const Json ann = {{"id", "11"},     {"title", "Ann ●"}, {"unread", "2"}, {"preview", "Lunch at noon?"},
                      {"added", false}, {"images", 0}};
    const Json group = {{"id", "-200"},   {"title", hostile}, {"unread", nullptr}, {"preview", "You: Agenda attached"},
                        {"added", false}, {"images", 0}};
    const auto line = [](const Json& unread, const char* status) {
        return Json{{{"name", "Telegram"}, {"unread", unread}, {"status", status}}};
    };
    EXPECT_EQ(o["offline"],
              (Json{{"app", line("2", "Connecting…")}, {"chats", {ann, group}}, {"added", Json::array()}}))
        << o.dump(2);
    EXPECT_EQ(o["listed"], (Json{{"app", line("2", "Connected")}, {"chats", {ann, group}}, {"added", Json::array()}}))
        << o.dump(2);
    Json ann_added = ann;
    ann_added["added"] = true;
    EXPECT_EQ(o["added"]["chats"], (Json{ann_added, group})) << o.dump(2);
    EXPECT_EQ(o["added"]["added"], (Json{"Ann"})) << o.dump(2);
    EXPECT_EQ(o["notice"], "“Ann” added to this context.");
    EXPECT_EQ(o["shown"], (Json{"Hide Telegram", "true"}));
    EXPECT_EQ(o["signedOut"],
              (Json{{"app", line(nullptr, "Signed out")}, {"chats", Json::array()}, {"added", {"Ann"}}}))
        << o.dump(2);
    EXPECT_EQ(o["signedOutNote"], "Sign in to Telegram in its tab to see your chats here.");
    EXPECT_EQ(o["pwned"], nullptr);

    // The context holds the chat, its messenger's account and chat id, and
    // the cache row it refers to.
    const Json rows = Json::parse(sql(
        app,
        fmt::format("SELECT a.messenger::text AS messenger, a.auth_id, a.chat_id, a.title, c.data->>'chatType' AS kind "
                    "FROM messenger_added_chat a JOIN messenger_chat c ON c.id = a.chat_ref "
                    "WHERE a.context_id = '{}' AND NOT a.deleted",
                    ctx_alpha)));
    EXPECT_EQ(
        rows,
        (Json{{{"auth_id", "777"}, {"chat_id", "11"}, {"kind", "user"}, {"messenger", "Telegram"}, {"title", "Ann"}}}))
        << app.log();
}

TEST_F(MessengerOverlayScenarios, DrawsAPageOfTwoThousandChatsAndItsFilterKeepsItsBound) {
    AppProcess app(m_home / "app");
    const Json o = run(app, "messengerOverlayMany");
    if (HasFailure()) return;
    EXPECT_EQ(o["tab"], true);
    // Every fourth of the fixture's chats has one unread message.
    EXPECT_EQ(o["rows"], 200) << o.dump(2);
    EXPECT_EQ(o["unread"], "500") << o.dump(2);
    EXPECT_EQ(o["notes"], (Json{"Showing 200 of 2000 chats; narrow them with the filter."})) << o.dump(2);
    EXPECT_EQ(o["found"], Json::array({Json::array({"-2999", "Group 1999"})})) << o.dump(2);
    // The filter takes 200 characters and says that nothing matches them.
    EXPECT_EQ(o["typed"], 200);
    EXPECT_EQ(o["none"], Json::array({"No chat matches “" + std::string(200, 'x') + "”."})) << o.dump(2);
}

}  // namespace
