#include "plugins/notifications/kinds/messenger/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell/app.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/messenger/registry.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

struct Item {
    platform::shell::AppHandle app;
    NotificationEvent event;
};

using Observer = std::function<void(const NotificationEvent&)>;

// What one worker shares with the slot that started it.
struct WorkerControl {
    std::atomic<bool> stopping{false};
    std::promise<void> ended;
};

// The one process-wide worker. The lock covers the sender (one handle,
// used by one thread at a time) and the observer; enqueue holds it only for
// try_send, which never waits.
struct WorkerSlot {
    std::mutex mutex;
    std::optional<runtime::Sender<Item>> sender;
    std::shared_ptr<WorkerControl> control;
    std::future<void> ended;
    std::shared_ptr<const Observer> observer;
    // Events dropped since the worker last took one; the first of a burst warns.
    std::atomic<std::size_t> dropped{0};
    std::atomic<std::size_t> queued{0};
    // For testing::flush: events accepted, and events taken and finished.
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::size_t> registry_entries{0};
};

WorkerSlot& slot() {
    static WorkerSlot value;
    return value;
}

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
    if (center::publish(app, to_envelope(input, *target)) == center::PublishOutcome::Published) {
        registry.register_input(input);
    }
}

void edit_step(const platform::shell::AppHandle& app, const types::MessengerNotificationInput& input,
               registry::NotificationRegistry& registry) {
    if (!registry.edit(input)) return;
    const auto target = resolve_for(app, input);
    if (!target) return;
    center::update(app, to_envelope(input, *target));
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

void run_worker(runtime::Receiver<Item> receiver, std::shared_ptr<WorkerControl> control) {
    {
        registry::NotificationRegistry registry;
        auto& s = slot();
        for (;;) {
            auto item = receiver.recv();
            if (!item) break;
            s.queued.fetch_sub(1, std::memory_order_relaxed);
            if (control->stopping.load(std::memory_order_acquire)) {
                s.finished.fetch_add(1, std::memory_order_release);
                continue;
            }
            if (const std::size_t dropped = s.dropped.exchange(0); dropped != 0) {
                log::warn(log_target, "[enqueue] dropped {} event(s) while the queue was full", dropped);
            }
            // One event's fault must not end the worker: every later event
            // would be lost for the rest of the run.
            try {
                process(item->app, item->event, registry);
            } catch (const std::exception& e) {
                log::error(log_target, "[process] {}", e.what());
            } catch (...) {
                log::error(log_target, "[process] {}", "unknown exception");
            }
            s.registry_entries.store(registry.entry_count(), std::memory_order_relaxed);
            s.finished.fetch_add(1, std::memory_order_release);
        }
    }
    control->ended.set_value();
}

}  // namespace

void enqueue(const platform::shell::AppHandle& app, NotificationEvent event) {
    auto& s = slot();
    std::shared_ptr<const Observer> observer;
    std::optional<NotificationEvent> seen;
    runtime::SendErrorKind failure{};
    bool sent = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.sender) {
            auto [sender, receiver] = runtime::channel<Item>(queue_capacity);
            auto control = std::make_shared<WorkerControl>();
            s.ended = control->ended.get_future();
            s.control = control;
            s.sender.emplace(std::move(sender));
            // Refused only after the runtime shut down: the receiver then
            // goes with the task and sends fail as Closed.
            const bool spawned = runtime::Runtime::global().spawn(
                [receiver = std::move(receiver), control]() mutable { run_worker(std::move(receiver), control); });
            if (!spawned) control->ended.set_value();
        }
        observer = s.observer;
        if (observer) seen = event;
        s.queued.fetch_add(1, std::memory_order_relaxed);
        auto outcome = s.sender->try_send(Item{app, std::move(event)});
        sent = outcome.has_value();
        if (sent) s.accepted.fetch_add(1, std::memory_order_relaxed);
        if (!sent) {
            s.queued.fetch_sub(1, std::memory_order_relaxed);
            failure = outcome.error().kind;
        }
    }
    if (!sent) {
        if (failure == runtime::SendErrorKind::Full) {
            if (s.dropped.fetch_add(1) == 0) log::warn(log_target, "[enqueue] notification queue is full, dropping events");
        } else {
            log::warn(log_target, "[enqueue] notification worker stopped");
        }
        return;
    }
    if (observer) (*observer)(*seen);
}

void dismiss(const platform::shell::AppHandle& app, std::span<const envelope::NotificationId> ids) {
    if (ids.empty()) return;
    (void)center::dismiss(app, ids);
}

namespace testing {

void observe(std::function<void(const NotificationEvent&)> fn) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.observer = fn ? std::make_shared<const Observer>(std::move(fn)) : nullptr;
}

std::size_t queued() { return slot().queued.load(); }

std::size_t registry_entries() { return slot().registry_entries.load(); }

bool flush(std::chrono::milliseconds limit) {
    auto& s = slot();
    const std::uint64_t target = s.accepted.load();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (s.finished.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void reset() {
    auto& s = slot();
    std::optional<runtime::Sender<Item>> sender;
    std::future<void> ended;
    {
        std::lock_guard lock(s.mutex);
        if (s.control) s.control->stopping.store(true, std::memory_order_release);
        sender = std::move(s.sender);
        s.sender.reset();
        ended = std::move(s.ended);
        s.control.reset();
        s.observer.reset();
    }
    // The last sender goes: the worker skips what is queued and ends.
    sender.reset();
    if (ended.valid()) ended.wait();
    s.dropped.store(0);
    s.queued.store(0);
    s.finished.store(s.accepted.load());
    s.registry_entries.store(0);
}

}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
