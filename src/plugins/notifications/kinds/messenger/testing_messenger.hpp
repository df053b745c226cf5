#pragma once

// For the messenger kind's tests: the notification centre's test shell
// (recording toasts, events, logs) over a real database with the reader's
// login, and small writers of the rows a chat's target is read from.

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/notifications/kinds/query/testing_query_server.hpp"
#include "plugins/notifications/testing_app.hpp"
#include "util/json.hpp"

namespace bc::plugins::notifications::kinds::messenger::testing {

inline db::connection::testing::TestServer* const messenger_test_server =
    db::migrations::testing::add_schema_test_server("messenger-kind-test");

inline constexpr std::string_view messenger_log_prefix = "brindlecourt_lib::plugins::notifications::kinds::messenger";

class MessengerKindTest : public notifications::testing::NotificationsTest {
protected:
    void SetUp() override {
        NotificationsTest::SetUp();
        if (HasFatalFailure()) return;
        pg.start(messenger_test_server);
    }
    void TearDown() override {
        pg.stop();
        NotificationsTest::TearDown();
    }

public:
    // A context; `user` null for one without user.
    void add_context(const std::string& id, const char* user, bool deleted = false) {
        const std::string owner = user ? fmt::format("'{}'::uuid", user) : "NULL::uuid";
        // A context runs in a profile of its own user.
        pg.exec(
            fmt::format("INSERT INTO cef_profile (name, is_default, user_id) SELECT 'Default', true, {0} "
                        "WHERE NOT EXISTS (SELECT 1 FROM cef_profile WHERE user_id IS NOT DISTINCT FROM {0} "
                        "AND deleted = false)",
                        owner));
        pg.exec(
            fmt::format("INSERT INTO context (id, title, color, user_id, deleted, cef_profile_id) "
                        "SELECT '{}', 'C', '#112233', {}, {}, id FROM cef_profile "
                        "WHERE user_id IS NOT DISTINCT FROM {} AND deleted = false LIMIT 1",
                        id, owner, deleted, owner));
    }
    // A chat row; `data` is its JSONB text.
    void add_chat(const std::string& id, const std::string& auth_id, const std::string& chat_id,
                  const std::string& data, const char* messenger = "Telegram", bool deleted = false) {
        pg.exec(
            fmt::format("INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, deleted) "
                        "VALUES ('{}', '{}', {}, {}, {}::jsonb, {})",
                        id, messenger, quote(auth_id), quote(chat_id), quote(data), deleted));
    }
    void add_to_context(const std::string& context_id, const std::string& chat_ref, bool deleted = false) {
        // The added chat carries a copy of the chat's identity.
        pg.exec(
            fmt::format("INSERT INTO messenger_added_chat (id, context_id, chat_ref, deleted, messenger, auth_id, "
                        "chat_id, title) SELECT gen_random_uuid(), '{}', id, {}, messenger, auth_id, chat_id, "
                        "'' FROM messenger_chat WHERE id = '{}'",
                        context_id, deleted, chat_ref));
    }
    void set_avatar(const std::string& chat_ref, const std::string& url) {
        pg.exec(
            fmt::format("INSERT INTO image_cache (id, kind, ref, url) VALUES (gen_random_uuid(), "
                        "'messenger-avatar', '{}', {})",
                        chat_ref, quote(url)));
    }
    // The database's signed-in user and active context (null for none).
    void set_db_user(const char* user) {
        pg.exec(user ? fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1", user)
                     : std::string("UPDATE app_state SET last_authenticated_user_id = NULL WHERE id = 1"));
    }
    void set_db_active(const char* context_id) {
        pg.exec(context_id ? fmt::format("UPDATE app_state SET active_context_id = '{}' WHERE id = 1", context_id)
                           : std::string("UPDATE app_state SET active_context_id = NULL WHERE id = 1"));
    }

    // Lines of the messenger kind's targets, "LEVEL message"; clears all logs.
    std::vector<std::string> kind_logs() { return take_logs(messenger_log_prefix); }

    static std::string quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }

    query::testing::QueryServer pg;
};

}  // namespace bc::plugins::notifications::kinds::messenger::testing
