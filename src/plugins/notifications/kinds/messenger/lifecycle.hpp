#pragma once

// The messenger kind's intake: page events go into one bounded queue with
// one worker task that publishes, updates and dismisses the chat
// notifications, strictly in the order they were enqueued.
//
// Threads: enqueue from any thread (the browser's UI thread in the
// application); it never blocks and reports nothing. Each application has
// one intake (made by the composition root, or at its first use); its worker
// is a task on the process runtime, started by the first enqueue, and owns
// the registry. Queued events do not keep the application alive, and the
// worker ends after its item when the application goes. While the worker
// waits for the database, later events wait in the queue; a full queue
// (10,000 events) drops the new ones.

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
class Builder;
}  // namespace bc::platform::shell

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

// Gives the application being built its intake: its queue, worker and
// registry (the composition root).
void install(platform::shell::Builder& builder);

// Hands the event to the application's worker (started on the first call). A full queue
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
// Sees each event that enqueue accepted for `app`, on the enqueuing thread;
// empty to remove.
void observe(const platform::shell::AppHandle& app, std::function<void(const NotificationEvent&)> fn);
// Events waiting in the queue now.
std::size_t queued(const platform::shell::AppHandle& app);
// Entries of the worker's registry after the last event it handled.
std::size_t registry_entries(const platform::shell::AppHandle& app);
// Waits (at most `limit`) until every event accepted before the call was
// handled; false when the time ran out.
bool flush(const platform::shell::AppHandle& app, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Stops the application's worker (events still queued are dropped
// unhandled) and joins it; the next enqueue starts a new one with an empty
// registry. Removes the observer.
void reset(const platform::shell::AppHandle& app);
}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
