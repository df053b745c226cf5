#pragma once

// Where an agent chat lives: its context, its agent and its title, read with
// one read-only query.
//
// Threads: blocks the calling task until the database answers.

#include <optional>
#include <string>
#include <string_view>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::kinds::agent::target {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::kinds::agent::target";

struct ChatTarget {
    std::string chat_id;
    std::string context_id;
    std::string agent_id;
    std::string agent_name;
    std::optional<std::string> chat_title;
    friend bool operator==(const ChatTarget&, const ChatTarget&) = default;
};

// The query, with the chat id as $1: the chat whose context is not deleted
// and belongs to the last signed-in user (a context without user while
// nobody has signed in).
inline constexpr std::string_view resolve_sql =
    "SELECT ai_chat.context_id::text AS context_id,\n"
    "ai_chat.title AS chat_title,\n"
    "ai_agent.id::text AS agent_id,\n"
    "ai_agent.name AS agent_name\n"
    "FROM ai_chat\n"
    "INNER JOIN ai_agent ON ai_agent.id = ai_chat.agent_id\n"
    "INNER JOIN context ON context.id = ai_chat.context_id\n"
    "INNER JOIN app_state ON app_state.id = 1\n"
    "WHERE ai_chat.id = $1::uuid\n"
    "AND context.deleted = false\n"
    "AND context.user_id IS NOT DISTINCT FROM app_state.last_authenticated_user_id";

// None without a database, for an unknown chat or a row missing a text
// column, all silently; a failed query (a chat id that is no UUID too) warns
// "[resolve] failed to resolve target: {}".
std::optional<ChatTarget> resolve(const platform::shell::AppHandle& app, std::string_view chat_id);

}  // namespace bc::plugins::notifications::kinds::agent::target
