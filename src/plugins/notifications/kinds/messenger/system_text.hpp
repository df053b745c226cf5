#pragma once

// The texts a messenger toast shows, read from the stored chat and the page
// script's payload. Payloads of an unexpected shape never stop a
// notification: each failed read logs "[parse] unexpected payload shape: {}"
// and the text falls back.
//
// Threads: any; the templates lock is held only to copy the reaction text.

#include <optional>
#include <string>
#include <string_view>

#include "plugins/notifications/templates.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::notifications::kinds::messenger::system_text {

inline constexpr std::string_view log_target =
    "brindlecourt_lib::plugins::notifications::kinds::messenger::system_text";

// Each read from an object (unknown members ignored, a member given twice
// refused) or an array of the values in field order; a string field is
// absent for null or a missing member.
struct Chat {
    std::optional<std::string> title;
    std::optional<std::string> chat_type;
};
struct DisplayBody {
    std::optional<std::string> text;
};
struct MessageNotification {
    DisplayBody display_body;
};
struct ReactionNotification {
    std::optional<std::string> emoji;
};
struct Attribution {
    std::optional<std::string> sender;
    // Missing is false; null is an error.
    bool is_action = false;
};

constexpr auto json_record(json::Tag<Chat>) {
    using namespace bc::json;
    return record<Chat>("Chat", Unknown::Ignore, field("title", &Chat::title), field("chatType", &Chat::chat_type));
}
constexpr auto json_record(json::Tag<DisplayBody>) {
    using namespace bc::json;
    return record<DisplayBody>("DisplayBody", Unknown::Ignore, field("text", &DisplayBody::text));
}
constexpr auto json_record(json::Tag<MessageNotification>) {
    using namespace bc::json;
    return record<MessageNotification>("MessageNotification", Unknown::Ignore,
                                       field("displayBody", &MessageNotification::display_body));
}
constexpr auto json_record(json::Tag<ReactionNotification>) {
    using namespace bc::json;
    return record<ReactionNotification>("ReactionNotification", Unknown::Ignore,
                                        field("emoji", &ReactionNotification::emoji));
}
constexpr auto json_record(json::Tag<Attribution>) {
    using namespace bc::json;
    return record<Attribution>("Attribution", Unknown::Ignore, field("sender", &Attribution::sender),
                               field("isAction", &Attribution::is_action).or_default());
}

// The stored chat; none (after the warning) when it does not read.
std::optional<Chat> chat(const Json& data);
// A reaction's text: the localized template, a space and the trimmed emoji
// (either alone when the other is missing); without templates the warning
// "[reaction_text] localized templates are not set yet; falling back to the
// emoji" and the emoji alone.
std::string reaction_text(const templates::Templates& texts, const Json& notification);
// displayBody.text as it is, or empty.
std::string message_text(const Json& notification);
// "Sender: text" for a named sender that is not an action; else the text.
std::string attributed(std::string text, const Json& notification);

}  // namespace bc::plugins::notifications::kinds::messenger::system_text
