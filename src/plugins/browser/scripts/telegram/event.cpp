#include "plugins/browser/scripts/telegram/event.hpp"

#include "util/failure.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::scripts::telegram {
namespace {

constexpr std::string_view k_expected = "adjacently tagged enum TelegramEvent";

struct Row {
    std::string_view page;
    std::string_view frontend;
    bool unit;
};

// By TelegramEventName.
constexpr std::array<Row, telegram_event_count> k_rows = {{
    {"ready", "telegram://ready", true},
    {"responseMe", "telegram-response://me", false},
    {"responseAllChats", "telegram-response://all-chats", false},
    {"responseChats", "telegram-response://chats", false},
    {"responseAvatar", "telegram-response://avatar", false},
    {"updateMe", "telegram-update://me", false},
    {"updateSelectChat", "telegram-update://select-chat", false},
    {"updateSignedIn", "telegram-update://signed-in", true},
    {"updateSignedOut", "telegram-update://signed-out", true},
    {"updateUserStatus", "telegram-update://user-status", false},
    {"updateTypingStatus", "telegram-update://typing-status", false},
    {"updateChats", "telegram-update://chats", false},
    {"updateChatsRemoved", "telegram-update://chats-removed", false},
    {"updateAvatar", "telegram-update://avatar", false},
    {"updateConnection", "telegram-update://connection", false},
    {"updateNotification", "", false},
    {"updateNotificationEdited", "", false},
    {"updateNotificationsCancelled", "", false},
    {"updateNotificationsDeleted", "", false},
    {"updateUnreadReactions", "", false},
    {"updateReset", "telegram-update://reset", true},
    {"agentResponse", "", false},
}};

Result<TelegramEventName> read_name(const Json& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "variant identifier"));
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < k_rows.size(); ++i) {
        if (k_rows[i].page == text) return static_cast<TelegramEventName>(i);
    }
    return std::unexpected(json::unknown_variant(text, telegram_event_names.data(), telegram_event_names.size()));
}

template <class R>
Result<void> read_record_into(const Json& data, TelegramEvent& event) {
    R record{};
    BC_TRY(json::read_into(data, record, {json::KeyOrder::AsWritten}));
    event.record = std::move(record);
    return {};
}

// `data` is present (possibly null) unless the event is a unit one.
Result<TelegramEvent> read_content(TelegramEventName name, Json* data) {
    TelegramEvent event;
    event.name = name;
    if (is_unit_event(name)) {
        if (data && !data->is_null()) return std::unexpected(json::invalid_type(*data, "unit variant"));
        return event;
    }
    if (!data) return std::unexpected(json::missing_field("data"));
    const auto take = [&event](auto record) -> Result<TelegramEvent> {
        if (!record) return std::unexpected(std::move(record).error());
        event.record = std::move(*record);
        return std::move(event);
    };
    switch (name) {
        case TelegramEventName::UpdateNotification:
        case TelegramEventName::UpdateNotificationEdited: return take(notification_types::read_input(*data));
        case TelegramEventName::UpdateNotificationsCancelled:
        case TelegramEventName::UpdateNotificationsDeleted: return take(notification_types::read_deleted(*data));
        case TelegramEventName::UpdateUnreadReactions: return take(notification_types::read_unread_reactions(*data));
        case TelegramEventName::AgentResponse:
            BC_TRY(read_record_into<agent::bridge::TelegramAgentResponse>(*data, event));
            return event;
        default: event.data = std::move(*data); return event;
    }
}

}  // namespace

const std::array<std::string_view, telegram_event_count> telegram_event_names = [] {
    std::array<std::string_view, telegram_event_count> names{};
    for (std::size_t i = 0; i < k_rows.size(); ++i) names[i] = k_rows[i].page;
    return names;
}();

std::string_view frontend_event_name(TelegramEventName name) { return k_rows[static_cast<std::size_t>(name)].frontend; }

bool is_unit_event(TelegramEventName name) { return k_rows[static_cast<std::size_t>(name)].unit; }

Result<TelegramEvent> read_telegram_event(Json payload) {
    if (payload.is_array()) {
        auto& items = payload.get_ref<Json::array_t&>();
        if (items.empty()) return std::unexpected(json::invalid_length(0, k_expected));
        const auto name = BC_TRY(read_name(items[0]));
        if (items.size() > 2) return std::unexpected(json::invalid_length(items.size(), "fewer elements in array"));
        if (items.size() < 2) {
            if (is_unit_event(name)) return read_content(name, nullptr);
            return std::unexpected(json::invalid_length(1, k_expected));
        }
        return read_content(name, &items[1]);
    }
    if (!payload.is_object()) return std::unexpected(json::invalid_type(payload, k_expected));
    auto& members = payload.get_ref<Json::object_t&>();
    const Json* name_value = nullptr;
    Json* data = nullptr;
    for (auto& [key, value] : members) {
        if (key == "event") {
            if (name_value) return std::unexpected(json::duplicate_field("event"));
            name_value = &value;
        } else if (key == "data") {
            if (data) return std::unexpected(json::duplicate_field("data"));
            data = &value;
        }
    }
    if (!name_value) return std::unexpected(json::missing_field("event"));
    const auto name = BC_TRY(read_name(*name_value));
    return read_content(name, data);
}

}  // namespace bc::plugins::browser::scripts::telegram
