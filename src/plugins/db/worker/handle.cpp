#include "plugins/db/worker/handle.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "runtime/channel.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::worker {

// What the database thread leaves behind for the shutdown to see.
struct DbWorkerHandle::Shared {
    std::atomic<bool> panicked{false};
};

namespace {

// Rendered with its unit, as "12.345ms" or "2.001s".
std::string handle_elapsed_text(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds < 1.0) return fmt::format("{:.3f}ms", seconds * 1000.0);
    return fmt::format("{:.3f}s", seconds);
}

// The watchdog waits for the done channel to close; it is never joined, so it
// owns everything it uses.
void handle_start_watchdog(runtime::Receiver<std::monostate> done, std::chrono::milliseconds limit) {
    auto spawned = runtime::spawn_named_thread(
        "db-shutdown-watchdog", [done = std::move(done), limit]() mutable {
            auto outcome = done.recv_for(limit);
            if (!outcome && outcome.error() == runtime::RecvError::Timeout) {
                log::warn(log_target, "[db] shutdown is still waiting for queued operations after {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
            }
        });
    if (!spawned) {
        log::warn(log_target, "[db] failed to start shutdown timer: {}", spawned.error().to_string());
        return;
    }
    spawned->detach();
}

}  // namespace

namespace detail {

Failure queue_unavailable(std::string_view label, runtime::SendErrorKind kind) {
    Failure failure(kind == runtime::SendErrorKind::Full ? "sending on a full channel"
                                                         : "sending on a closed channel");
    failure.context(fmt::format("embedded DB worker queue is unavailable for {}", label));
    return failure;
}

Failure stopped_before_response(std::string_view label) {
    Failure failure("channel closed");
    failure.context(fmt::format("embedded DB worker stopped before {} response", label));
    return failure;
}

void warn_slow_request(std::string_view label, std::chrono::milliseconds limit) {
    log::warn(log_target, "[db] embedded DB worker {} has not completed after {} seconds", label,
              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace detail

Result<DbWorkerHandle> DbWorkerHandle::start(DbWorkerOptions options) {
    auto [sender, receiver] = runtime::channel<DbWorkerRequest>(worker_queue_capacity);
    auto shared = std::make_shared<Shared>();
    auto spawned = runtime::spawn_named_thread(
        "brindlecourt-db",
        [receiver = std::move(receiver), open = std::move(options.open), handlers = std::move(options.handlers),
         shared]() mutable {
            try {
                DbWorkerRuntime runtime(std::move(open), std::move(handlers));
                run_worker(runtime, std::move(receiver));
            } catch (...) {
                // The queue closes with the thread; the shutdown reports it.
                shared->panicked.store(true, std::memory_order_release);
            }
        });
    if (!spawned) {
        return std::unexpected(std::move(spawned).error().context("failed to spawn embedded DB worker"));
    }
    return DbWorkerHandle(std::move(sender), std::move(*spawned), std::move(shared), options.shutdown_warning_after);
}

DbWorkerHandle::DbWorkerHandle(DbWorkerSender sender, runtime::NamedThread thread, std::shared_ptr<Shared> shared,
                               std::chrono::milliseconds shutdown_warning_after)
    : m_sender(std::move(sender)),
      m_thread(std::move(thread)),
      m_shared(std::move(shared)),
      m_shutdown_warning_after(shutdown_warning_after) {}

DbWorkerHandle& DbWorkerHandle::operator=(DbWorkerHandle&& other) noexcept {
    if (this != &other) {
        shutdown();
        m_sender = std::move(other.m_sender);
        m_thread = std::move(other.m_thread);
        m_shared = std::move(other.m_shared);
        m_shutdown_warning_after = other.m_shutdown_warning_after;
    }
    return *this;
}

DbWorkerHandle::~DbWorkerHandle() { shutdown(); }

void DbWorkerHandle::shutdown() {
    if (!m_thread.joinable()) return;
    const auto started = std::chrono::steady_clock::now();
    auto [done_sender, done_receiver] = runtime::channel<std::monostate>(1);
    handle_start_watchdog(std::move(done_receiver), m_shutdown_warning_after);

    // The only blocking send: waits for room. A closed queue drops it.
    (void)m_sender.send(DbWorkerRequest(Shutdown{}));  // closed: the worker is already gone
    m_sender = DbWorkerSender();
    m_thread.join();
    if (m_shared && m_shared->panicked.load(std::memory_order_acquire)) {
        log::write(log::Level::Warn, log_target, "[db] embedded DB worker thread panicked during shutdown");
    }
    { auto ends_watchdog = std::move(done_sender); }
    log::debug(log_target, "[db] worker shutdown completed in {}",
               handle_elapsed_text(std::chrono::steady_clock::now() - started));
}

}  // namespace bc::plugins::db::worker
