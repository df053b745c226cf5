#include "plugins/notifications/kinds/cef/lifecycle.hpp"

#include <optional>
#include <utility>

#include "platform/shell/app.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "plugins/notifications/kinds/messenger/target.hpp"
#include "plugins/notifications/serial_worker.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::cef::lifecycle {
namespace {

struct ChatItem {
    platform::shell::AppHandle app;
    ChatNotification notification;
};

void publish_to_chat(const platform::shell::AppHandle& app, ChatNotification item) {
    auto target = messenger::target::resolve(app, "External", "", item.tab_id);
    if (!target) {
        log::debug(log_target, "[publish_to_chat] tab {}, has no chat in the user's contexts, dropped", item.tab_id);
        return;
    }
    route::NotificationRoute route{target->context_id, route::RouteTarget(route::Chat{target->chat_db_key})};
    (void)center::publish(app, with_route(std::move(item.envelope), std::move(route)));
}

// The process-wide chat worker, started on the runtime of the first
// messenger-tab notification. Left alive at exit: the worker may outlive
// static destruction.
serial_worker::SerialWorker<ChatItem>& CHAT_WORKER() {
    static auto* worker = new serial_worker::SerialWorker<ChatItem>(
        chat_queue_capacity,
        {log_target, "[enqueue] chat queue is full, dropping notifications", "[enqueue] chat worker stopped"},
        &runtime::Runtime::current,
        [](std::monostate&, ChatItem& item) { publish_to_chat(item.app, std::move(item.notification)); });
    return *worker;
}

void enqueue(const platform::shell::AppHandle& app, ChatNotification item) {
    (void)CHAT_WORKER().enqueue(ChatItem{app, std::move(item)});
}

}  // namespace

void publish(const platform::shell::AppHandle& app, types::CefNotification notification) {
    if (notification.notification_id.size() > max_key_part_bytes ||
        notification.page_origin.size() > max_key_part_bytes) {
        log::warn(log_target, "[publish] web notification id or origin over {} bytes, dropped", max_key_part_bytes);
        return;
    }
    if (notification.page_owner) {
        if (const auto* owner = std::get_if<types::InContext>(&*notification.page_owner);
            owner && owner->tab_id && owner->tab_id->starts_with(agent_read_tab_prefix)) {
            log::debug(log_target, "[publish] tab {} is a temporary agent tab, dropped", *owner->tab_id);
            return;
        }
    }
    auto envelope = conversions::to_envelope(notification);
    if (notification.page_owner) {
        if (auto* owner = std::get_if<types::MessengerTab>(&*notification.page_owner)) {
            enqueue(app, ChatNotification{std::move(envelope), std::move(owner->tab_id)});
            return;
        }
    }
    (void)center::publish(app, std::move(envelope));
}

envelope::NotificationEnvelope with_route(envelope::NotificationEnvelope envelope, route::NotificationRoute route) {
    if (route.context_id) envelope.audience = envelope::Audience::context(*route.context_id);
    envelope.route = std::move(route);
    return envelope;
}

namespace testing {

void reset() { CHAT_WORKER().reset(); }

}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::cef::lifecycle
