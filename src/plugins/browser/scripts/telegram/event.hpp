#pragma once

// One message of the messenger page on the "telegram" channel, read into
// its event: {"event": name, "data": content} or [name, content]. Events
// for the front end keep their data as it came; notifications and agent
// answers are read into their records. Pure; any thread.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "plugins/agent_bridge/types.hpp"
#include "plugins/notifications/kinds/messenger/types.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::scripts::telegram {

enum class TelegramEventName : std::uint8_t {
    Ready,
    ResponseMe,
    ResponseAllChats,
    ResponseChats,
    ResponseAvatar,
    UpdateMe,
    UpdateSelectChat,
    UpdateSignedIn,
    UpdateSignedOut,
    UpdateUserStatus,
    UpdateTypingStatus,
    UpdateChats,
    UpdateChatsRemoved,
    UpdateAvatar,
    UpdateConnection,
    UpdateNotification,
    UpdateNotificationEdited,
    UpdateNotificationsCancelled,
    UpdateNotificationsDeleted,
    UpdateUnreadReactions,
    UpdateReset,
    AgentResponse,
};

inline constexpr std::size_t telegram_event_count = 22;

// The page's names, by TelegramEventName.
extern const std::array<std::string_view, telegram_event_count> telegram_event_names;

// The front-end event of a page event; empty for those that go to the
// notification queue or the agent bridge.
std::string_view frontend_event_name(TelegramEventName name);

// Whether the event carries no data (a missing "data" or null is read).
bool is_unit_event(TelegramEventName name);

namespace notification_types = notifications::kinds::messenger::types;

struct TelegramEvent {
    TelegramEventName name = TelegramEventName::Ready;
    // The content for the front end (null for unit events); moved out of
    // the message, never looked into.
    Json data;
    std::variant<std::monostate, notification_types::MessengerNotificationInput,
                 notification_types::MessengerNotificationsDeleted, notification_types::MessengerUnreadReactions,
                 agent::bridge::TelegramAgentResponse>
        record;
};

// Reads a payload parsed with repeated keys kept. Failures are the reader's
// texts: "missing field `data`", "duplicate field `event`", "unknown variant
// `x`, expected one of `ready`, ...", "invalid type: string \"a\", expected
// adjacently tagged enum TelegramEvent", and the records' own.
Result<TelegramEvent> read_telegram_event(Json payload);

}  // namespace bc::plugins::browser::scripts::telegram
