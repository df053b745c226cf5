/*
 * Reads page records in two stages: json::read settles structure and types, then the size bounds
 * are checked on the finished record. BC_TRY returns the first error at once, so a record with
 * several faults reports just one, and a caller gets either a record within all bounds or a text
 * saying why not.
 */
#include "plugins/notifications/kinds/messenger/types.hpp"

#include <string_view>

#include <fmt/format.h>

namespace bc::plugins::notifications::kinds::messenger::types {
namespace {

constexpr json::ReadOptions as_written{json::KeyOrder::AsWritten};

// The name is the JSON member's, as the page wrote it, not the C++ one. The bound is inclusive:
// 1024 bytes pass, 1025 fail.
Result<void> check_id(std::string_view name, const std::string& value) {
    if (value.size() > max_id_bytes) return fail("`{}` has {} bytes, at most {}", name, value.size(), max_id_bytes);
    return {};
}

template <class List>
Result<void> check_list(std::string_view name, const List& list) {
    if (list.size() > max_list_entries) {
        return fail("`{}` has {} entries, at most {}", name, list.size(), max_list_entries);
    }
    return {};
}

}  // namespace

Result<MessengerNotificationInput> read_input(const Json& data) {
    auto input = BC_TRY(json::read<MessengerNotificationInput>(data, as_written));
    BC_TRY(check_id("key", input.key));
    BC_TRY(check_id("peerId", input.peer_id));
    BC_TRY(check_id("authId", input.auth_id));
    // Deep values can hold repeated keys: dump writes every member it holds.
    const std::size_t bytes = json::dump(input.notification).size();
    if (bytes > max_notification_bytes) {
        return fail("`notification` has {} bytes, at most {}", bytes, max_notification_bytes);
    }
    return input;
}

Result<MessengerNotificationsDeleted> read_deleted(const Json& data) {
    auto record = BC_TRY(json::read<MessengerNotificationsDeleted>(data, as_written));
    BC_TRY(check_id("peerId", record.peer_id));
    BC_TRY(check_id("authId", record.auth_id));
    BC_TRY(check_list("messageIds", record.message_ids));
    return record;
}

Result<MessengerUnreadReactions> read_unread_reactions(const Json& data) {
    auto record = BC_TRY(json::read<MessengerUnreadReactions>(data, as_written));
    BC_TRY(check_id("authId", record.auth_id));
    BC_TRY(check_id("peerId", record.peer_id));
    BC_TRY(check_list("notificationKeys", record.notification_keys));
    // The count was checked first, so this loop sees at most 10000 keys. The error gives the size,
    // not the oversized key itself.
    for (const auto& key : record.notification_keys) {
        if (key.size() > max_id_bytes) {
            return fail("a key of `notificationKeys` has {} bytes, at most {}", key.size(), max_id_bytes);
        }
    }
    return record;
}

}  // namespace bc::plugins::notifications::kinds::messenger::types
