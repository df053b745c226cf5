#pragma once

// Where an agent chat lives: its context, its agent and its title, read with
// one read-only query.
//
// Threads: blocks the calling task until the database answers.

#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/queries/reads/reads.hpp"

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

// The query (kept with the schema), with the chat id as $1: the chat whose context is not deleted
// and belongs to the last signed-in user (a context without user while
// nobody has signed in).
inline constexpr std::string_view resolve_sql = db::queries::reads::agent_chat_target_sql;

// None without a database, for an unknown chat or a row missing a text
// column, all silently; a failed query (a chat id that is no UUID too) warns
// "[resolve] failed to resolve target: {}".
std::optional<ChatTarget> resolve(const platform::shell::AppHandle& app, std::string_view chat_id);

}  // namespace bc::plugins::notifications::kinds::agent::target
