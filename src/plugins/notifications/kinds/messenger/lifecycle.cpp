#include "plugins/notifications/kinds/messenger/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell/app.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/services.hpp"
#include "plugins/notifications/kinds/messenger/registry.hpp"
#include "plugins/notifications/serial_worker.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

struct Item {
    platform::shell::AppHandle app;
    NotificationEvent event;
};

using Observer = std::function<void(const NotificationEvent&)>;

std::optional<target::NotificationTarget> resolve_for(const platform::shell::AppHandle& app,
                                                      const types::MessengerNotificationInput& input) {
    return target::resolve(app, "Telegram", input.auth_id, input.peer_id);
}

void publish_step(const platform::shell::AppHandle& app, const types::MessengerNotificationInput& input,
                  registry::NotificationRegistry& registry) {
    // A known key costs no query; dismissed entries count as known.
    if (center::is_known(app, input.key)) return;
    const auto target = resolve_for(app, input);
    if (!target) return;
    if (center::publish(app, to_envelope(services_of(app).templates, input, *target)) ==
        center::PublishOutcome::Published) {
        registry.register_input(input);
    }
}

void edit_step(const platform::shell::AppHandle& app, const types::MessengerNotificationInput& input,
               registry::NotificationRegistry& registry) {
    if (!registry.edit(input)) return;
    const auto target = resolve_for(app, input);
    if (!target) return;
    center::update(app, to_envelope(services_of(app).templates, input, *target));
}

void process(const platform::shell::AppHandle& app, const NotificationEvent& event,
             registry::NotificationRegistry& registry) {
    if (const auto* e = std::get_if<Notification>(&event)) {
        publish_step(app, e->input, registry);
    } else if (const auto* e = std::get_if<NotificationEdited>(&event)) {
        edit_step(app, e->input, registry);
    } else if (const auto* e = std::get_if<UnreadReactions>(&event)) {
        dismiss(app, registry.reconcile_reactions(e->record));
    } else if (const auto* e = std::get_if<NotificationsCancelled>(&event)) {
        dismiss(app, registry.take_messages(e->record));
    } else if (const auto* e = std::get_if<NotificationsDeleted>(&event)) {
        dismiss(app, registry.delete_messages(e->record));
    }
}

std::atomic<std::size_t> g_registry_entries{0};

// The one process-wide worker; its state is the registry. Left alive at
// exit: the worker may outlive static destruction.
serial_worker::SerialWorker<Item, registry::NotificationRegistry>& worker() {
    static auto* value = new serial_worker::SerialWorker<Item, registry::NotificationRegistry>(
        queue_capacity,
        {log_target, "[enqueue] notification queue is full, dropping events", "[enqueue] notification worker stopped"},
        &runtime::Runtime::global,
        [](registry::NotificationRegistry& registry, Item& item) { process(item.app, item.event, registry); },
        [](registry::NotificationRegistry& registry) {
            g_registry_entries.store(registry.entry_count(), std::memory_order_relaxed);
        });
    return *value;
}

std::mutex g_observer_mutex;
std::shared_ptr<const Observer> g_observer;

}  // namespace

void enqueue(const platform::shell::AppHandle& app, NotificationEvent event) {
    std::shared_ptr<const Observer> observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    std::optional<NotificationEvent> seen;
    if (observer) seen = event;
    if (worker().enqueue(Item{app, std::move(event)}) && observer) (*observer)(*seen);
}

void dismiss(const platform::shell::AppHandle& app, std::span<const envelope::NotificationId> ids) {
    if (ids.empty()) return;
    (void)center::dismiss(app, ids);
}

namespace testing {

void observe(std::function<void(const NotificationEvent&)> fn) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = fn ? std::make_shared<const Observer>(std::move(fn)) : nullptr;
}

std::size_t queued() { return worker().queued(); }

std::size_t registry_entries() { return g_registry_entries.load(); }

bool flush(std::chrono::milliseconds limit) { return worker().flush(limit); }

void reset() {
    worker().reset();
    {
        std::lock_guard lock(g_observer_mutex);
        g_observer.reset();
    }
    g_registry_entries.store(0);
}

}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
