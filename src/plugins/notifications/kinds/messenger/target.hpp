#pragma once

// Which context a messenger chat's notification belongs to: the chat must be
// added to a context of the last signed-in user (a context without user when
// nobody signed in) that is not deleted. One read-only query per call.
//
// Threads: a task that may block (the messenger worker, the web-notification
// chat worker); each call is independent.

#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/queries/reads/reads.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::kinds::messenger::target {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::kinds::messenger::target";

struct NotificationTarget {
    std::string context_id;
    // The chat's row in messenger_chat; the chat key of the route.
    std::string chat_db_key;
    std::optional<std::string> avatar_url;
    // The stored chat data, with `dbKey` set to chat_db_key.
    Json chat;
    friend bool operator==(const NotificationTarget&, const NotificationTarget&) = default;
};

// The query; $1 the messenger variant ('External' or 'Telegram'), $2 the
// account, $3 the chat id, all as JSON strings. When the chat is added to
// several contexts the active one wins, otherwise the smallest id.
inline constexpr std::string_view resolve_sql = db::queries::reads::messenger_chat_target_sql;

// None without a database (no line), for no row or a row of the wrong shape
// (no line), and when the query fails (the warning "[resolve] failed to
// resolve target: {}").
std::optional<NotificationTarget> resolve(const platform::shell::AppHandle& app, std::string_view messenger,
                                          std::string_view auth_id, std::string_view chat_id);

}  // namespace bc::plugins::notifications::kinds::messenger::target
