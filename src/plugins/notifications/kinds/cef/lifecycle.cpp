/*
 * Sorts each web notification by its owner. publish filters it, turns it into an envelope, and
 * then either hands it straight to the centre or queues it for the chat worker. The worker locks
 * the item's weak application handle and runs publish_to_chat, which resolves the tab to a chat
 * and attaches route and audience before the same call to the centre. The worker is a service of
 * the application, so publishing and the test reset reach the same instance.
 */
#include "plugins/notifications/kinds/cef/lifecycle.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "platform/shell/app.hpp"
#include "platform/shell/service_state.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "plugins/notifications/kinds/messenger/target.hpp"
#include "plugins/notifications/serial_worker.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::cef::lifecycle {
namespace {

// The worker belongs to the application: a strong handle here would keep
// the application alive while notifications wait.
struct ChatItem {
    platform::shell::WeakAppHandle app;
    ChatNotification notification;
};

// Runs on the chat worker, since resolving the tab may wait for the database. The envelope arrives
// here without an audience, so one whose tab has no chat is dropped instead of being published
// unaddressed.
void publish_to_chat(const platform::shell::AppHandle& app, ChatNotification item) {
    auto target = messenger::target::resolve(app, "External", "", item.tab_id);
    if (!target) {
        log::debug(log_target, "[publish_to_chat] tab {}, has no chat in the user's contexts, dropped", item.tab_id);
        return;
    }
    route::NotificationRoute route{target->context_id, route::RouteTarget(route::Chat{target->chat_db_key})};
    (void)center::publish(app, with_route(std::move(item.envelope), std::move(route)));
}

// The chat worker of one application, started on the runtime of its first
// messenger-tab notification.
struct CefChatWorker {
    // Runtime::current is passed as a function and not called here, so the service can be
    // constructed by install before a runtime is needed. The worker keeps nothing between items,
    // hence the empty std::monostate.
    serial_worker::SerialWorker<ChatItem> worker{chat_queue_capacity,
                                                 {log_target, "[enqueue] chat queue is full, dropping notifications",
                                                  "[enqueue] chat worker stopped"},
                                                 &runtime::Runtime::current,
                                                 [](std::monostate&, ChatItem& item) {
                                                     // The lock fails once the application has gone, and
                                                     // the item is then discarded. The strong handle
                                                     // lasts for this one item only.
                                                     if (auto app = item.app.lock())
                                                         publish_to_chat(*app, std::move(item.notification));
                                                 }};
};

serial_worker::SerialWorker<ChatItem>& chat_worker_of(const platform::shell::AppHandle& app) {
    return platform::shell::service_of<CefChatWorker>(app).worker;
}

void enqueue(const platform::shell::AppHandle& app, ChatNotification item) {
    (void)chat_worker_of(app).enqueue(ChatItem{app.downgrade(), std::move(item)});
}

}  // namespace

void install(platform::shell::Builder& builder) {
    platform::shell::give_service(builder, std::make_shared<CefChatWorker>());
}

void publish(const platform::shell::AppHandle& app, types::CefNotification notification) {
    // Checked before the conversion, which builds the envelope id from both strings. The limit is
    // in bytes and inclusive: 2,048 passes, 2,049 is dropped.
    if (notification.notification_id.size() > max_key_part_bytes ||
        notification.page_origin.size() > max_key_part_bytes) {
        log::warn(log_target, "[publish] web notification id or origin over {} bytes, dropped", max_key_part_bytes);
        return;
    }
    if (notification.page_owner) {
        // An owner without a tab id has no prefix to test and passes on.
        if (const auto* owner = std::get_if<types::InContext>(&*notification.page_owner);
            owner && owner->tab_id && owner->tab_id->starts_with(agent_read_tab_prefix)) {
            log::debug(log_target, "[publish] tab {} is a temporary agent tab, dropped", *owner->tab_id);
            return;
        }
    }
    // Must come before the branch below, which moves the tab id out of the notification.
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
    // The audience is set first because the next statement moves the route away. A route without a
    // context leaves the envelope's audience as it was.
    if (route.context_id) envelope.audience = envelope::Audience::context(*route.context_id);
    envelope.route = std::move(route);
    return envelope;
}

namespace testing {

void reset(const platform::shell::AppHandle& app) { chat_worker_of(app).reset(); }

}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::cef::lifecycle
