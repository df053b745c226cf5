#include "plugins/notifications/kinds/messenger/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell/app.hpp"
#include "platform/shell/service_state.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/services.hpp"
#include "plugins/notifications/kinds/messenger/registry.hpp"
#include "plugins/notifications/serial_worker.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

// The intake belongs to the application: a strong handle here would keep
// the application alive while events wait.
struct Item {
    platform::shell::WeakAppHandle app;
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

// The intake of one application: its queue, worker and registry.
class MessengerIntake {
public:
    MessengerIntake()
        : m_registry_entries(std::make_shared<std::atomic<std::size_t>>(0)),
          m_worker(
              queue_capacity,
              {log_target, "[enqueue] notification queue is full, dropping events",
               "[enqueue] notification worker stopped"},
              &runtime::Runtime::global,
              [](registry::NotificationRegistry& registry, Item& item) {
                  if (auto app = item.app.lock()) process(*app, item.event, registry);
              },
              // The worker may run on after the intake is gone: the count is shared.
              [entries = m_registry_entries](registry::NotificationRegistry& registry) {
                  entries->store(registry.entry_count(), std::memory_order_relaxed);
              }) {}

    void enqueue(const platform::shell::AppHandle& app, NotificationEvent event) {
        std::shared_ptr<const Observer> observer;
        {
            std::lock_guard lock(m_observer_mutex);
            observer = m_observer;
        }
        std::optional<NotificationEvent> seen;
        if (observer) seen = event;
        if (m_worker.enqueue(Item{app.downgrade(), std::move(event)}) && observer) (*observer)(*seen);
    }

    void observe(std::function<void(const NotificationEvent&)> fn) {
        auto next = fn ? std::make_shared<const Observer>(std::move(fn)) : nullptr;
        std::lock_guard lock(m_observer_mutex);
        m_observer = std::move(next);
    }
    std::size_t queued() const { return m_worker.queued(); }
    std::size_t registry_entries() const { return m_registry_entries->load(); }
    bool flush(std::chrono::milliseconds limit) const { return m_worker.flush(limit); }
    void reset() {
        m_worker.reset();
        observe({});
        m_registry_entries->store(0);
    }

private:
    const std::shared_ptr<std::atomic<std::size_t>> m_registry_entries;
    serial_worker::SerialWorker<Item, registry::NotificationRegistry> m_worker;
    std::mutex m_observer_mutex;
    std::shared_ptr<const Observer> m_observer;
};

MessengerIntake& intake_of(const platform::shell::AppHandle& app) {
    return platform::shell::service_of<MessengerIntake>(app);
}

}  // namespace

void install(platform::shell::Builder& builder) {
    platform::shell::give_service(builder, std::make_shared<MessengerIntake>());
}

void enqueue(const platform::shell::AppHandle& app, NotificationEvent event) {
    intake_of(app).enqueue(app, std::move(event));
}

void dismiss(const platform::shell::AppHandle& app, std::span<const envelope::NotificationId> ids) {
    if (ids.empty()) return;
    (void)center::dismiss(app, ids);
}

namespace testing {

void observe(const platform::shell::AppHandle& app, std::function<void(const NotificationEvent&)> fn) {
    intake_of(app).observe(std::move(fn));
}

std::size_t queued(const platform::shell::AppHandle& app) { return intake_of(app).queued(); }

std::size_t registry_entries(const platform::shell::AppHandle& app) { return intake_of(app).registry_entries(); }

bool flush(const platform::shell::AppHandle& app, std::chrono::milliseconds limit) {
    return intake_of(app).flush(limit);
}

void reset(const platform::shell::AppHandle& app) { intake_of(app).reset(); }

}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
