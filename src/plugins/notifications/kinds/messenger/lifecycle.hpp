#pragma once

// The messenger kind's intake: page events go into one bounded queue with
// one worker task that publishes, updates and dismisses the chat
// notifications, strictly in the order they were enqueued.
//
// Threads: enqueue from any thread (the browser's UI thread in the
// application); it never blocks and reports nothing. The worker is a task on
// the process runtime, started by the first enqueue; it owns the registry.
// While the worker waits for the database, later events wait in the queue;
// a full queue (10,000 events) drops the new ones.

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/kinds/messenger/target.hpp"
#include "plugins/notifications/kinds/messenger/types.hpp"
#include "plugins/notifications/templates.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::kinds::messenger::lifecycle {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::notifications::kinds::messenger::lifecycle";
inline constexpr std::size_t queue_capacity = 10000;

// One per page event, in this order.
struct Notification {
    types::MessengerNotificationInput input;
};
struct NotificationEdited {
    types::MessengerNotificationInput input;
};
struct UnreadReactions {
    types::MessengerUnreadReactions record;
};
struct NotificationsCancelled {
    types::MessengerNotificationsDeleted record;
};
struct NotificationsDeleted {
    types::MessengerNotificationsDeleted record;
};
using NotificationEvent =
    std::variant<Notification, NotificationEdited, UnreadReactions, NotificationsCancelled, NotificationsDeleted>;

// Hands the event to the worker (started on the first call). A full queue
// drops it; the first drop of a burst warns "[enqueue] notification queue is
// full, dropping events" and the worker, at its next item, "[enqueue]
// dropped {} event(s) while the queue was full".
void enqueue(const platform::shell::AppHandle& app, NotificationEvent event);

// Dismisses the ids in order; nothing for none.
void dismiss(const platform::shell::AppHandle& app, std::span<const envelope::NotificationId> ids);

// The envelope of a page notification for its target: id the page's key,
// context audience, once, discard, a route to the chat. Reads the clock and
// the templates; may log; cannot fail.
envelope::NotificationEnvelope to_envelope(const templates::Templates& texts,
                                           const types::MessengerNotificationInput& input,
                                           const target::NotificationTarget& target);

namespace testing {
// Sees each event that enqueue accepted, on the enqueuing thread; empty to
// remove.
void observe(std::function<void(const NotificationEvent&)> fn);
// Events waiting in the queue now.
std::size_t queued();
// Entries of the worker's registry after the last event it handled.
std::size_t registry_entries();
// Waits (at most `limit`) until every event accepted before the call was
// handled; false when the time ran out.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));
// Stops the worker (events still queued are dropped unhandled) and joins it;
// the next enqueue starts a new one with an empty registry. Removes the
// observer.
void reset();
}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
