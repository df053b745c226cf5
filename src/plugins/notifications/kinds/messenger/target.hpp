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
inline constexpr std::string_view resolve_sql =
    "SELECT mac.context_id::text AS context_id, mc.id::text AS chat_db_key, mc.data AS chat, ic.url AS avatar_url "
    "FROM messenger_added_chat mac "
    "INNER JOIN messenger_chat mc ON mc.id = mac.chat_ref "
    "INNER JOIN context c ON c.id = mac.context_id "
    "INNER JOIN app_state state ON state.id = 1 "
    "LEFT JOIN image_cache ic ON ic.kind = 'messenger-avatar' AND ic.ref = mc.id::text "
    "WHERE mc.messenger = $1::messenger_variant AND mc.auth_id = $2 AND mc.chat_id = $3 "
    "AND mac.deleted = false AND mc.deleted = false AND c.deleted = false "
    "AND c.user_id IS NOT DISTINCT FROM state.last_authenticated_user_id "
    "ORDER BY (mac.context_id IS NOT DISTINCT FROM state.active_context_id) DESC, mac.context_id ASC "
    "LIMIT 1";

// None without a database (no line), for no row or a row of the wrong shape
// (no line), and when the query fails (the warning "[resolve] failed to
// resolve target: {}").
std::optional<NotificationTarget> resolve(const platform::shell::AppHandle& app, std::string_view messenger,
                                          std::string_view auth_id, std::string_view chat_id);

}  // namespace bc::plugins::notifications::kinds::messenger::target
