#include "plugins/notifications/kinds/cef/lifecycle.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell/app.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/cef/conversions.hpp"
#include "plugins/notifications/kinds/messenger/target.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_hooks.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::kinds::cef::lifecycle {
namespace {

// One per started worker: reset() raises `stop` and waits for `finished`.
struct WorkerControl {
    std::atomic<bool> stop{false};
    std::shared_future<void> finished;
};

// The process-wide chat queue. The lock covers starting the worker and each
// send, so concurrent publishers keep their own order and share one sender.
struct ChatQueue {
    std::mutex lock;
    std::optional<runtime::Sender<ChatNotification>> sender;
    std::shared_ptr<WorkerControl> control;
    runtime::ShutdownHook shutdown_hook;
    // Items dropped at a full queue since the worker last took one.
    std::atomic<std::size_t> dropped{0};
};

ChatQueue& CHAT_QUEUE() {
    static ChatQueue* queue = new ChatQueue();  // left alive: the worker may outlive static destruction
    return *queue;
}

void publish_to_chat(const platform::shell::AppHandle& app, ChatNotification item) {
    auto target = messenger::target::resolve(app, "External", "", item.tab_id);
    if (!target) {
        log::debug(log_target, "[publish_to_chat] tab {}, has no chat in the user's contexts, dropped", item.tab_id);
        return;
    }
    route::NotificationRoute route{target->context_id, route::RouteTarget(route::Chat{target->chat_db_key})};
    (void)center::publish(app, with_route(std::move(item.envelope), std::move(route)));
}

void report_drops(ChatQueue& queue) {
    if (const std::size_t dropped = queue.dropped.exchange(0); dropped != 0) {
        log::warn(log_target, "[enqueue] dropped {} event(s) while the queue was full", dropped);
    }
}

void run_chat_worker(platform::shell::AppHandle app, runtime::Receiver<ChatNotification> receiver,
                     std::shared_ptr<WorkerControl> control) {
    auto& queue = CHAT_QUEUE();
    for (;;) {
        auto item = receiver.recv();
        if (!item || control->stop.load()) break;
        report_drops(queue);
        try {
            publish_to_chat(app, std::move(*item));
        } catch (const std::exception& e) {
            log::error(log_target, "[process] {}", e.what());
        } catch (...) {
            log::error(log_target, "[process] {}", "unknown exception");
        }
    }
}

// Starts the worker on first use; the caller holds queue.lock.
runtime::Sender<ChatNotification>& chat_sender(ChatQueue& queue, const platform::shell::AppHandle& app) {
    if (!queue.sender) {
        auto [sender, receiver] = runtime::channel<ChatNotification>(chat_queue_capacity);
        auto control = std::make_shared<WorkerControl>();
        auto done = std::make_shared<std::promise<void>>();
        control->finished = done->get_future().share();
        // A task the runtime refuses is destroyed unrun: its receiver goes and
        // every send then reports the stopped worker; `done` breaks its promise.
        auto& runtime = runtime::Runtime::current();
        const bool started = runtime.spawn([app, receiver = std::move(receiver), control, done]() mutable {
            run_chat_worker(app, std::move(receiver), control);
            done->set_value();
        });
        if (started) {
            // The worker waits on its queue for ever; a runtime that shuts
            // down must not wait for it. Woken with an item it never handles,
            // it ends, and later sends meet the stopped worker.
            queue.shutdown_hook = runtime::on_shutdown(runtime, [control, wake = sender]() mutable {
                control->stop = true;
                (void)wake.try_send(ChatNotification{});
            });
        }
        queue.sender.emplace(std::move(sender));
        queue.control = std::move(control);
    }
    return *queue.sender;
}

void enqueue(const platform::shell::AppHandle& app, ChatNotification item) {
    auto& queue = CHAT_QUEUE();
    std::lock_guard lock(queue.lock);
    auto sent = chat_sender(queue, app).try_send(std::move(item));
    if (sent) return;
    if (sent.error().kind == runtime::SendErrorKind::Full) {
        if (queue.dropped.fetch_add(1) == 0) {
            log::warn(log_target, "[enqueue] chat queue is full, dropping notifications");
        }
        return;
    }
    log::warn(log_target, "[enqueue] chat worker stopped");
}

}  // namespace

void publish(const platform::shell::AppHandle& app, types::CefNotification notification) {
    if (notification.notification_id.size() > max_key_part_bytes || notification.page_origin.size() > max_key_part_bytes) {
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

void reset() {
    auto& queue = CHAT_QUEUE();
    std::shared_ptr<WorkerControl> control;
    {
        std::lock_guard lock(queue.lock);
        control = std::exchange(queue.control, nullptr);
        (void)queue.shutdown_hook.remove();  // with the hook's sender
        queue.sender.reset();  // the last sender: an idle worker wakes up disconnected
        queue.dropped = 0;
    }
    if (!control) return;
    control->stop = true;
    control->finished.wait();
}

}  // namespace testing

}  // namespace bc::plugins::notifications::kinds::cef::lifecycle
