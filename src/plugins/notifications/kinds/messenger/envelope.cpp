/*
 * Builds the envelope for one messenger record from the record itself, the resolved chat and the
 * localized templates. The raw chat and notification JSON go into the payload untouched, while the
 * visible title and body are derived separately through system_text and trimmed. Apart from
 * reading the clock for the time of receipt, the result depends only on the arguments.
 */
#include <chrono>

#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/system_text.hpp"
#include "util/text.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

// The trimmed view points into the caller's text, so the result is a copy. Blank text becomes
// absent, not an empty string.
std::optional<std::string> trimmed_or_none(std::string_view text) {
    const std::string_view trimmed = util::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

envelope::NotificationEnvelope to_envelope(const templates::Templates& texts,
                                           const types::MessengerNotificationInput& input,
                                           const target::NotificationTarget& target) {
    const bool is_reaction = input.kind == types::MessengerNotificationKind::Reaction;
    Json payload = Json::object();
    payload["avatarUrl"] = target.avatar_url ? Json(*target.avatar_url) : Json(nullptr);
    payload["chat"] = target.chat;
    payload["kind"] = is_reaction ? "reaction" : "message";
    payload["notification"] = input.notification;

    const std::optional<system_text::Chat> chat = system_text::chat(target.chat);
    std::string text = is_reaction ? system_text::reaction_text(texts, input.notification)
                                   : system_text::message_text(input.notification);
    // The comparison is exact, so "Group" gets no sender prefix. Neither does a chat whose JSON
    // could not be read, since its type is unknown.
    if (chat && chat->chat_type && (*chat->chat_type == "group" || *chat->chat_type == "channel")) {
        text = system_text::attributed(std::move(text), input.notification);
    }
    std::optional<std::string> title;
    if (chat && chat->title) title = trimmed_or_none(*chat->title);

    envelope::NotificationEnvelope out;
    out.id = input.key;
    out.kind = envelope::NotificationKind::Messenger;
    out.audience = envelope::Audience::context(target.context_id);
    out.received_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The source name is a plain string, so a missing title becomes "" here while content.title
    // stays absent.
    out.content.source = {target.chat_db_key, title.value_or("")};
    out.content.title = title;
    // Trimmed after the sender was added, so an empty message from Ann in a group ends as "Ann:"
    // without a trailing space.
    out.content.body = trimmed_or_none(text);
    out.content.icon = target.avatar_url;
    out.payload = std::move(payload);
    out.route = route::NotificationRoute{target.context_id, route::RouteTarget(route::Chat{target.chat_db_key})};
    out.origin = envelope::Origin::App;
    out.dedup = envelope::Dedup::Once;
    out.deferral = envelope::Deferral::Discard;
    return out;
}

}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
