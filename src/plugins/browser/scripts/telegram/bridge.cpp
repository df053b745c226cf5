#include "plugins/browser/scripts/telegram/bridge.hpp"

#include "plugins/agent_bridge/bridge.hpp"

#include "plugins/browser/scripts/telegram/event.hpp"
#include "plugins/browser/scripts/telegram/page_warnings.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::scripts::telegram {
namespace {

namespace lifecycle = notifications::kinds::messenger::lifecycle;

std::optional<lifecycle::NotificationEvent> notification_of(TelegramEvent& event) {
    switch (event.name) {
        case TelegramEventName::UpdateNotification:
            return lifecycle::Notification{
                std::get<notification_types::MessengerNotificationInput>(std::move(event.record))};
        case TelegramEventName::UpdateNotificationEdited:
            return lifecycle::NotificationEdited{
                std::get<notification_types::MessengerNotificationInput>(std::move(event.record))};
        case TelegramEventName::UpdateUnreadReactions:
            return lifecycle::UnreadReactions{
                std::get<notification_types::MessengerUnreadReactions>(std::move(event.record))};
        case TelegramEventName::UpdateNotificationsCancelled:
            return lifecycle::NotificationsCancelled{
                std::get<notification_types::MessengerNotificationsDeleted>(std::move(event.record))};
        case TelegramEventName::UpdateNotificationsDeleted:
            return lifecycle::NotificationsDeleted{
                std::get<notification_types::MessengerNotificationsDeleted>(std::move(event.record))};
        default: return std::nullopt;
    }
}

}  // namespace

void handle_page_event(const std::optional<platform::shell::AppHandle>& app, std::string_view tab_id, Json payload) {
    auto event = read_telegram_event(std::move(payload));
    if (!event) {
        if (PageWarnings::channel().admit(tab_id, "malformed event")) {
            log::warn(log_target, "telegram::handle_page_event: tab '{}': malformed event: {}",
                      util::text::log_excerpt(tab_id), util::text::log_excerpt(event.error().message()));
        }
        return;
    }
    if (!app) {
        if (PageWarnings::channel().admit(tab_id, "no app handle")) {
            log::warn(log_target, "telegram::handle_page_event: APP_HANDLE is not set");
        }
        return;
    }
    if (auto notification = notification_of(*event)) {
        lifecycle::enqueue(*app, std::move(*notification));
        return;
    }
    if (event->name == TelegramEventName::AgentResponse) {
        auto* bridge = app->try_state<agent::bridge::AgentBridge>();
        if (!bridge) {
            log::error(log_target, "telegram::handle_page_event: the agent bridge is not registered");
            return;
        }
        bridge->resolve_telegram(std::get<agent::bridge::TelegramAgentResponse>(std::move(event->record)));
        return;
    }
    const auto name = frontend_event_name(event->name);
    if (auto sent = app->emit_to(overlay_label, name, event->data); !sent) {
        if (PageWarnings::channel().admit(tab_id, "emit failed")) {
            log::warn(log_target, "telegram::handle_page_event: failed to emit '{}': {}", util::text::log_excerpt(name),
                      sent.error().message());
        }
    }
}

}  // namespace bc::plugins::browser::scripts::telegram
