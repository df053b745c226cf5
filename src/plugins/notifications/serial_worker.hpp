#pragma once

// One bounded queue with one worker task, for the notification kinds whose
// pages send bursts: items are handled one at a time, strictly in the order
// they were accepted, each with the worker's own state (made when the worker
// starts). A full queue drops new items: the first drop of a burst warns,
// and the worker, at its next item, "[enqueue] dropped {} event(s) while the
// queue was full". An exception of one item is logged "[process] {}" and the
// worker goes on with the next.
//
// Threads: enqueue from any thread; it holds the lock only for try_send and
// never waits. The worker starts on the first enqueue, on the runtime the
// owner names; when that runtime shuts down the idle worker ends (it never
// holds the shutdown), and later items meet the stopped worker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_hooks.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::serial_worker {

// The owner's log target and its two warnings.
struct Texts {
    std::string_view log_target;
    // The first item dropped at a full queue.
    std::string_view queue_full;
    // Each item offered once the worker has stopped.
    std::string_view stopped;
};

template <class Item, class State = std::monostate>
class SerialWorker {
public:
    using Handler = std::function<void(State&, Item&)>;
    // Called after each handled item, also one whose handler threw.
    using After = std::function<void(State&)>;

    SerialWorker(std::size_t capacity, Texts texts, runtime::Runtime& (*runtime)(), Handler handle, After after = {})
        : m_capacity(capacity), m_runtime(runtime),
          m_shared(std::make_shared<Shared>(texts, std::move(handle), std::move(after))) {}
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    // Stops the worker without waiting for it: the owner may be let go by
    // the item the worker is handling, on the worker's own thread. The
    // worker ends after that item; queued items are dropped unhandled.
    ~SerialWorker() { (void)stop(); }

    // True when the worker took the item; false when it was dropped (logged).
    bool enqueue(Item item) {
        Shared& shared = *m_shared;
        runtime::SendErrorKind failure{};
        {
            std::lock_guard lock(m_mutex);
            if (!m_sender) start_locked();
            shared.queued.fetch_add(1, std::memory_order_relaxed);
            auto outcome = m_sender->try_send(std::optional<Item>(std::move(item)));
            if (outcome) {
                shared.accepted.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            shared.queued.fetch_sub(1, std::memory_order_relaxed);
            failure = outcome.error().kind;
        }
        if (failure == runtime::SendErrorKind::Full) {
            if (shared.dropped.fetch_add(1) == 0) log::warn(shared.texts.log_target, "{}", shared.texts.queue_full);
        } else {
            log::warn(shared.texts.log_target, "{}", shared.texts.stopped);
        }
        return false;
    }

    // Items waiting now.
    std::size_t queued() const { return m_shared->queued.load(); }

    // Waits (at most `limit`) until every item accepted before the call was
    // handled; false when the time ran out.
    bool flush(std::chrono::milliseconds limit) const {
        const Shared& shared = *m_shared;
        const std::uint64_t target = shared.accepted.load();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (shared.finished.load(std::memory_order_acquire) < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Stops the worker (after the item it is handling; queued items are
    // dropped unhandled) and joins it; the next enqueue starts a new one
    // with a fresh state. Never from the worker's own items.
    void reset() {
        std::future<void> ended = stop();
        if (ended.valid()) ended.wait();
        Shared& shared = *m_shared;
        shared.dropped.store(0);
        shared.queued.store(0);
        shared.finished.store(shared.accepted.load());
    }

private:
    // What the worker's task reads: it may run on after the owner is gone.
    struct Shared {
        Shared(Texts texts_, Handler handle_, After after_)
            : texts(texts_), handle(std::move(handle_)), after(std::move(after_)) {}
        const Texts texts;
        const Handler handle;
        const After after;
        // Items dropped since the worker last took one; the first of a burst warns.
        std::atomic<std::size_t> dropped{0};
        std::atomic<std::size_t> queued{0};
        // Items accepted, and items taken and finished (for flush).
        std::atomic<std::uint64_t> accepted{0};
        std::atomic<std::uint64_t> finished{0};
    };
    // What one worker shares with the slot that started it.
    struct Control {
        std::atomic<bool> stop{false};
        std::promise<void> ended;
    };

    // Tells the worker to stop and lets its queue go; the future is ready
    // once it has ended (invalid when none was started).
    std::future<void> stop() {
        std::optional<runtime::Sender<std::optional<Item>>> sender;
        std::future<void> ended;
        {
            std::lock_guard lock(m_mutex);
            if (m_control) m_control->stop.store(true, std::memory_order_release);
            m_control.reset();
            (void)m_hook.remove();  // with the hook's sender
            sender = std::move(m_sender);
            m_sender.reset();
            ended = std::move(m_ended);
        }
        // The last sender goes: an idle worker wakes up disconnected.
        sender.reset();
        return ended;
    }

    // The caller holds m_mutex.
    void start_locked() {
        auto [sender, receiver] = runtime::channel<std::optional<Item>>(m_capacity);
        auto control = std::make_shared<Control>();
        m_ended = control->ended.get_future();
        m_control = control;
        auto& runtime = m_runtime();
        // A task the runtime refuses is destroyed unrun: its receiver goes
        // with it and every send then meets the stopped worker.
        const bool spawned = runtime.spawn([shared = m_shared, receiver = std::move(receiver), control]() mutable {
            run(*shared, std::move(receiver), *control);
        });
        if (spawned) {
            // Woken with an empty item it never handles, the worker ends.
            m_hook = runtime::on_shutdown(runtime, [control, wake = sender]() mutable {
                control->stop.store(true, std::memory_order_release);
                (void)wake.try_send(std::nullopt);
            });
        } else {
            control->ended.set_value();
        }
        m_sender.emplace(std::move(sender));
    }

    static void run(Shared& shared, runtime::Receiver<std::optional<Item>> receiver, Control& control) {
        {
            State state;
            for (;;) {
                auto item = receiver.recv();
                if (!item || control.stop.load(std::memory_order_acquire)) break;
                if (!*item) continue;
                shared.queued.fetch_sub(1, std::memory_order_relaxed);
                if (const std::size_t dropped = shared.dropped.exchange(0); dropped != 0) {
                    log::warn(shared.texts.log_target, "[enqueue] dropped {} event(s) while the queue was full",
                              dropped);
                }
                // One item's fault must not end the worker: every later item
                // would be lost for the rest of the run.
                try {
                    shared.handle(state, **item);
                } catch (const std::exception& e) {
                    log::error(shared.texts.log_target, "[process] {}", e.what());
                } catch (...) {
                    log::error(shared.texts.log_target, "[process] {}", "unknown exception");
                }
                if (shared.after) shared.after(state);
                shared.finished.fetch_add(1, std::memory_order_release);
            }
        }
        control.ended.set_value();
    }

    const std::size_t m_capacity;
    runtime::Runtime& (*const m_runtime)();
    const std::shared_ptr<Shared> m_shared;

    // Covers the sender (one handle, used by one thread at a time), the
    // worker's control and the shutdown hook.
    std::mutex m_mutex;
    std::optional<runtime::Sender<std::optional<Item>>> m_sender;
    std::shared_ptr<Control> m_control;
    std::future<void> m_ended;
    runtime::ShutdownHook m_hook;
};

}  // namespace bc::plugins::notifications::serial_worker
