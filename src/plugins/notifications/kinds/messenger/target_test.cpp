/*
 * Checks resolve() against rows written to a real database and, for shapes given directly, against
 * a hook that supplies the query's result. The fixture flattens a target to one line, so a single
 * comparison covers the context, the chat key, the avatar and the chat data. Taking the logs
 * clears them, so each log check covers what was written since the previous one.
 */
#include "plugins/notifications/kinds/messenger/target.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/notifications/kinds/messenger/testing_messenger.hpp"

namespace bc::plugins::notifications::kinds::messenger::target {
namespace {

constexpr const char* user_a = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* user_b = "bbbbbbbb-0000-4000-8000-000000000002";
// ctx_1 sorts before ctx_2; the tie-break between two inactive contexts is tested on that order.
constexpr const char* ctx_1 = "10000000-0000-4000-8000-000000000001";
constexpr const char* ctx_2 = "20000000-0000-4000-8000-000000000002";
constexpr const char* chat_x = "c0000000-0000-4000-8000-00000000000a";

class MessengerTarget : public testing::MessengerKindTest {
public:
    // The target as one line, or "none".
    std::string resolved(std::string_view messenger = "Telegram", std::string_view auth = "auth-1",
                         std::string_view chat = "peer-1") {
        auto t = resolve(app(), messenger, auth, chat);
        if (!t) return "none";
        // An absent avatar prints as "-", which keeps it visible in the expected texts.
        return t->context_id + " " + t->chat_db_key + " " + (t->avatar_url ? *t->avatar_url : "-") + " " +
               json::dump(t->chat);
    }
};

// One context holding the chat, as the case has them.
struct TargetCase {
    const char* name;
    // The owner of the context and, next, the signed-in user; null means an anonymous context or
    // nobody signed in.
    const char* context_user;
    const char* db_user;
    std::string data = R"({"title":"Team","chatType":"group"})";
    const char* messenger = "Telegram";
    bool context_deleted = false;
    bool chat_deleted = false;
    bool removed = false;
    bool found = false;
};

// Each case that expects "none" differs from the first one in a single setting, so that setting
// alone explains the lost target.
TEST_F(MessengerTarget, TheChatsContextIsFoundOnlyWhereTheSignedInUserAddedIt) {
    // PostgreSQL's jsonb sorts keys by length first, so title (5 letters) comes before chatType
    // (8). dbKey stands last because resolve() appends it after the row was read.
    const std::string found = std::string(ctx_1) + " " + chat_x + " - " +
                              R"({"title":"Team","chatType":"group","dbKey":")" + chat_x + R"("})";
    const TargetCase cases[] = {
        {.name = "the user's context", .context_user = user_a, .db_user = user_a, .found = true},
        {.name = "only in a deleted context", .context_user = user_a, .db_user = user_a, .context_deleted = true},
        {.name = "only in another user's context", .context_user = user_b, .db_user = user_a},
        {.name = "removed from its context", .context_user = user_a, .db_user = user_a, .removed = true},
        {.name = "a deleted chat", .context_user = user_a, .db_user = user_a, .chat_deleted = true},
        {.name = "an anonymous context while nobody signed in",
         .context_user = nullptr,
         .db_user = nullptr,
         .found = true},
        {.name = "an anonymous context while someone signed in", .context_user = nullptr, .db_user = user_a},
        {.name = "the same ids of the other messenger",
         .context_user = user_a,
         .db_user = user_a,
         .messenger = "External"},
        {.name = "stored chat data that is not an object",
         .context_user = user_a,
         .db_user = user_a,
         .data = R"(["Team"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The linking rows go first, since they point at both the chat and the context. Profiles
        // stay: add_context inserts one for an owner only when none exists.
        pg.exec("DELETE FROM messenger_added_chat; DELETE FROM messenger_chat; DELETE FROM context");
        add_context(ctx_1, c.context_user, c.context_deleted);
        add_chat(chat_x, "auth-1", "peer-1", c.data, c.messenger, c.chat_deleted);
        add_to_context(ctx_1, chat_x, c.removed);
        set_db_user(c.db_user);
        EXPECT_EQ(resolved(), c.found ? found : "none");
        // Finding no row, or chat data that is an array, is silent.
        EXPECT_EQ(kind_logs(), std::vector<std::string>{});
    }
    // Ids are compared whole: another account or chat finds nothing.
    EXPECT_EQ(resolved("Telegram", "auth-2", "peer-1"), "none");
    EXPECT_EQ(resolved("Telegram", "auth-1", "peer-1 "), "none");
}

TEST_F(MessengerTarget, TheActiveContextWinsThenTheSmallestIdAndAvatarAndDbKeyAreTaken) {
    set_db_user(user_a);
    // The larger id is inserted first, so insertion order cannot be what makes ctx_1 win below.
    add_context(ctx_2, user_a);
    add_context(ctx_1, user_a);
    add_chat(chat_x, "auth-1", "peer-1", R"({"dbKey":"old","title":"T"})");
    add_to_context(ctx_2, chat_x);
    add_to_context(ctx_1, chat_x);
    // The stored data already has a dbKey, so "old" is replaced where it stands and the key stays
    // in front of title.
    const std::string tail = std::string(" ") + chat_x + " - " + R"({"dbKey":")" + chat_x + R"(","title":"T"})";
    EXPECT_EQ(resolved(), ctx_1 + tail) << "neither active: the smaller id";
    // The active context has the larger id, so it can win only by being active, not by the
    // tie-break.
    set_db_active(ctx_2);
    EXPECT_EQ(resolved(), ctx_2 + tail) << "the active one";
    set_avatar(chat_x, "file:///a.png");
    // Written out again because tail holds the "-" of a chat without avatar.
    EXPECT_EQ(resolved(),
              std::string(ctx_2) + " " + chat_x + " file:///a.png " + R"({"dbKey":")" + chat_x + R"(","title":"T"})");
    EXPECT_EQ(kind_logs(), std::vector<std::string>{});
}

TEST_F(MessengerTarget, AFailingQueryWarnsOnceAndGivesNoTarget) {
    add_context(ctx_1, user_a);
    add_chat(chat_x, "auth-1", "peer-1", R"({"title":"T"})");
    add_to_context(ctx_1, chat_x);
    set_db_user(user_a);
    // Shows that the rows do resolve first, so the "none" after the revoke comes from the refused
    // query.
    ASSERT_NE(resolved(), "none");

    pg.exec("REVOKE SELECT ON messenger_added_chat FROM brindlecourt_reader");
    EXPECT_EQ(resolved(), "none");
    // The whole list is compared, so a second warning would fail the test too.
    EXPECT_EQ(take_logs(log_target), (std::vector<std::string>{"WARN [resolve] failed to resolve target: the read-only "
                                                               "query was refused: permission denied for table "
                                                               "messenger_added_chat"}));
    pg.exec("GRANT SELECT ON messenger_added_chat TO brindlecourt_reader");
    // Each call runs its own query, so the next one after the grant succeeds with nothing to
    // reset.
    EXPECT_NE(resolved(), "none");
    EXPECT_EQ(kind_logs(), std::vector<std::string>{});
}

TEST_F(MessengerTarget, RowsOfTheWrongShapeAndNoDatabaseGiveNoTargetWithoutALine) {
    // In order: a numeric context id, a null chat key, a chat that is a string, no chat at all,
    // and a row that is no object.
    const char* rows_of_wrong_shape[] = {
        R"([{"context_id":5,"chat_db_key":"k","chat":{},"avatar_url":null}])",
        R"([{"context_id":"c","chat_db_key":null,"chat":{},"avatar_url":null}])",
        R"([{"context_id":"c","chat_db_key":"k","chat":"x","avatar_url":null}])",
        R"([{"context_id":"c","chat_db_key":"k"}])",
        R"([7])",
    };
    for (const char* rows : rows_of_wrong_shape) {
        SCOPED_TRACE(rows);
        // The hook returns what query::run gives, wrapped in one more optional. Here both
        // optionals are set and the Result holds the parsed rows.
        pg.set_hook(
            [rows](std::string_view, const query::Params&) -> std::optional<std::optional<Result<query::Rows>>> {
                return std::optional<Result<query::Rows>>(Result<query::Rows>(Json::parse(rows).get<query::Rows>()));
            });
        EXPECT_EQ(resolved(), "none");
    }
    // An avatar that is not a string is no avatar.
    pg.set_hook([](std::string_view, const query::Params&) -> std::optional<std::optional<Result<query::Rows>>> {
        return std::optional<Result<query::Rows>>(Result<query::Rows>(
            query::Rows{Json::parse(R"({"context_id":"c","chat_db_key":"k","chat":{},"avatar_url":3})")}));
    });
    EXPECT_EQ(resolved(), R"(c k - {"dbKey":"k"})");
    pg.set_hook([](std::string_view, const query::Params&) -> std::optional<std::optional<Result<query::Rows>>> {
        // Only the inner optional is empty, which resolve() sees as no database. The inner type is
        // spelled out because a bare std::nullopt would empty the outer optional instead.
        return std::optional<Result<query::Rows>>(std::nullopt);
    });
    EXPECT_EQ(resolved(), "none");
    EXPECT_EQ(kind_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger::target
