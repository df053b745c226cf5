#pragma once

// The messenger page's notification records, as its page script sends them
// through the page bridge, and their readers. The readers take the event's
// data parsed with repeated keys kept, so that a key given twice is refused
// rather than silently won by one of its values.
//
// Everything here comes from a web page: every text and list is bounded
// before it reaches the queue (the journal keeps up to 2,048 of these).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::notifications::kinds::messenger::types {

// `key`, `peerId` and `authId`, in bytes.
inline constexpr std::size_t max_id_bytes = 1024;
// `notification` written as compact JSON, in bytes.
inline constexpr std::size_t max_notification_bytes = 32768;
// `messageIds` and `notificationKeys`.
inline constexpr std::size_t max_list_entries = 10000;

enum class MessengerNotificationKind : std::uint8_t { Message, Reaction };

constexpr auto json_enum(json::Tag<MessengerNotificationKind>) {
    return json::enumeration<MessengerNotificationKind>("MessengerNotificationKind",
                                                        {{MessengerNotificationKind::Message, "message"},
                                                         {MessengerNotificationKind::Reaction, "reaction"}});
}

// "updateNotification" and "updateNotificationEdited".
struct MessengerNotificationInput {
    std::string key;
    std::string peer_id;
    std::string auth_id;
    MessengerNotificationKind kind = MessengerNotificationKind::Message;
    std::optional<std::int64_t> message_id;
    // Any value, null included; read by the envelope and compared on edits.
    Json notification;
    friend bool operator==(const MessengerNotificationInput&, const MessengerNotificationInput&) = default;
};

// "updateNotificationsDeleted" and "updateNotificationsCancelled".
struct MessengerNotificationsDeleted {
    std::string peer_id;
    std::string auth_id;
    std::vector<std::int64_t> message_ids;
    friend bool operator==(const MessengerNotificationsDeleted&, const MessengerNotificationsDeleted&) = default;
};

// "updateUnreadReactions": the reactions of one message still unread.
struct MessengerUnreadReactions {
    std::string auth_id;
    std::string peer_id;
    std::int64_t message_id = 0;
    std::vector<std::string> notification_keys;
    friend bool operator==(const MessengerUnreadReactions&, const MessengerUnreadReactions&) = default;
};

constexpr auto json_record(json::Tag<MessengerNotificationInput>) {
    using namespace bc::json;
    using R = MessengerNotificationInput;
    return record<R>("MessengerNotificationInput", Unknown::Ignore, field("key", &R::key), field("peerId", &R::peer_id),
                     field("authId", &R::auth_id), field("kind", &R::kind), field("messageId", &R::message_id),
                     field("notification", &R::notification));
}
constexpr auto json_record(json::Tag<MessengerNotificationsDeleted>) {
    using namespace bc::json;
    using R = MessengerNotificationsDeleted;
    return record<R>("MessengerNotificationsDeleted", Unknown::Ignore, field("peerId", &R::peer_id),
                     field("authId", &R::auth_id), field("messageIds", &R::message_ids));
}
constexpr auto json_record(json::Tag<MessengerUnreadReactions>) {
    using namespace bc::json;
    using R = MessengerUnreadReactions;
    return record<R>("MessengerUnreadReactions", Unknown::Ignore, field("authId", &R::auth_id),
                     field("peerId", &R::peer_id), field("messageId", &R::message_id),
                     field("notificationKeys", &R::notification_keys));
}

// The reader's own error texts ("missing field `notification`", "duplicate
// field `key`", "unknown variant `Message`, expected `message` or
// `reaction`"), then the bounds: "`key` has 1025 bytes, at most 1024",
// "`notification` has 32769 bytes, at most 32768", "`messageIds` has 10001
// entries, at most 10000".
Result<MessengerNotificationInput> read_input(const Json& data);
Result<MessengerNotificationsDeleted> read_deleted(const Json& data);
Result<MessengerUnreadReactions> read_unread_reactions(const Json& data);

}  // namespace bc::plugins::notifications::kinds::messenger::types
