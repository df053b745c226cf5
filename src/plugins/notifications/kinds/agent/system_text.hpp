#pragma once

// The toast texts of the agent's notifications, from the front end's
// localised templates. An answer's toast shows the chat title and the
// "replied" caption, never the answer.
//
// Threads: any; the templates lock is held only to copy the section.

#include <optional>
#include <string_view>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/kinds/agent/target.hpp"
#include "plugins/notifications/templates.hpp"

namespace bc::plugins::notifications::kinds::agent::system_text {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::kinds::agent::system_text";

// What the agent waits for; the number selects the ask template, and 0 to 5
// are the numbers of the bridge's file operations.
enum class RequestKind : std::uint8_t {
    FileSearch = 0,
    FileRead = 1,
    FileWrite = 2,
    FileCopy = 3,
    FileMove = 4,
    FileDelete = 5,
    TelegramChat = 6,
};

// Source {"agent:" + agent id, agent name}; the chat title and `text`
// trimmed, each absent when blank; no icon.
envelope::NotificationContent content(const target::ChatTarget& target, std::optional<std::string_view> text);
// The "replied" template as body. Without templates: the warning
// "[agent_templates] localized templates are not set yet" and no body.
envelope::NotificationContent reply(const templates::Templates& texts, const target::ChatTarget& target);
// The kind's ask template, a space and the subject. Without templates: the
// same warning and the subject alone.
envelope::NotificationContent request(const templates::Templates& texts, const target::ChatTarget& target,
                                      RequestKind kind, std::string_view subject);

}  // namespace bc::plugins::notifications::kinds::agent::system_text
