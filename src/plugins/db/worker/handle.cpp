/*
 * Starts and stops two threads that serve database requests, and gives callers blocking functions
 * that post one request and wait for its answer. The database thread runs the worker loop, while
 * the reader thread answers read-only queries on a connection of its own and asks the database
 * thread for the login. Both threads share one state object with the handle, through which they
 * learn of a shutdown or report a failure. Because the reader depends on the database thread, it
 * is started second and stopped first.
 */
#include "plugins/db/worker/handle.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "runtime/channel.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::worker {

struct DbWorkerHandle::Shared {
    std::atomic<bool> panicked{false};
    // The reader's: set at shutdown, after which queued queries are dropped.
    std::atomic<bool> reader_stopping{false};
    std::shared_ptr<ReaderCancel> reader_cancel = std::make_shared<ReaderCancel>();
};

namespace {

// Rendered with its unit, as "12.345ms" or "2.001s".
std::string handle_elapsed_text(std::chrono::steady_clock::duration elapsed) {
    // The unit is chosen before rounding, so 0.9999996 s is below one second and comes out as
    // "1000.000ms", not "1.000s".
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds < 1.0) return fmt::format("{:.3f}ms", seconds * 1000.0);
    return fmt::format("{:.3f}s", seconds);
}

// The watchdog waits for the done channel to close; it is never joined, so it
// owns everything it uses.
void handle_start_watchdog(runtime::Receiver<std::monostate> done, std::chrono::milliseconds limit) {
    auto spawned = runtime::spawn_named_thread("db-shutdown-watchdog", [done = std::move(done), limit]() mutable {
        // Nothing is ever sent on this channel: the wait ends either because shutdown dropped the
        // sending end, which is silent, or because the limit ran out.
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

// One request of the reader thread answered with `run`'s outcome, unless the
// shutdown cancelled it meanwhile (the caller then hears that the reader
// stopped).
template <class Kind, class Run>
void handle_answer(Kind& request, const DbWorkerHandle::Shared& shared, Run&& run) {
    DbReply<typename Kind::Value> reply;
    // Exceptions from the query become this request's failure, so one bad query does not end the
    // reader loop and the queries behind it still run.
    try {
        auto outcome = run();
        if (outcome) {
            reply = std::move(*outcome);
        } else {
            reply = std::unexpected(reply_failure(outcome.error()));
        }
    } catch (const std::exception& e) {
        reply = std::unexpected(Failure(fmt::format("{} failed: {}", Kind::label, e.what())));
    } catch (...) {
        reply = std::unexpected(Failure(fmt::format("{} failed: unknown exception", Kind::label)));
    }
    // Checked after the query has run: a statement cancelled by the shutdown would otherwise be
    // answered with its cancellation error. Returning leaves the reply sender in the request,
    // which the loop destroys, and that wakes the waiting caller with the "stopped before"
    // failure.
    if (shared.reader_stopping.load(std::memory_order_acquire)) return;
    (void)std::move(request.reply).send(std::move(reply));
}

// The reader thread: one read-only query at a time on its own connection,
// whose login it asks of the database thread.
void handle_run_reader(DbWorkerReceiver receiver, DbWorkerSender db, std::shared_ptr<DbWorkerHandle::Shared> shared,
                       std::shared_ptr<ReaderCancel> cancel) {
    DbReaderConnection reader(std::move(cancel));
    // The call blocks the reader until the database thread replies, which is why shutdown joins
    // the reader while the database thread is still taking requests. `db` is captured by reference
    // and lives as long as this function.
    const DbReaderConnection::LoginSource login = [&db]() { return request_kind(db, PrepareReaderLogin{}); };
    for (;;) {
        auto next = receiver.recv();
        if (!next || std::holds_alternative<Shutdown>(*next)) break;
        // Skipping instead of leaving the loop drains the queue up to the Shutdown message, and
        // each skipped request loses its reply sender when `next` goes out of scope.
        if (shared->reader_stopping.load(std::memory_order_acquire)) continue;
        // A request of another kind matches no branch and is dropped with its reply sender, so its
        // caller gets an error and does not wait forever.
        if (auto* query = std::get_if<ReadonlyQuery>(&*next)) {
            handle_answer(*query, *shared, [&] { return run_readonly_query(reader, login, *query); });
        } else if (auto* text = std::get_if<ReadonlyQueryText>(&*next)) {
            handle_answer(*text, *shared, [&] { return run_readonly_query_text(reader, login, *text); });
        } else if (auto* active = std::get_if<ActiveContextId>(&*next)) {
            handle_answer(*active, *shared, [&] { return run_active_context_id(reader, login); });
        }
    }
    reader.close();
}

}  // namespace

namespace detail {

Failure queue_unavailable(std::string_view label, runtime::SendErrorKind kind) {
    Failure failure(kind == runtime::SendErrorKind::Full ? "sending on a full channel" : "sending on a closed channel");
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
    auto spawned =
        runtime::spawn_named_thread("brindlecourt-db", [receiver = std::move(receiver), open = std::move(options.open),
                                                        handlers = std::move(options.handlers), shared]() mutable {
            // An exception that left a thread function would end the process, so the loop's
            // failures stop here and are kept as a flag for shutdown to log.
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
    auto [reader_sender, reader_receiver] = runtime::channel<DbWorkerRequest>(reader_queue_capacity);
    auto reader = runtime::spawn_named_thread("db-reader", [receiver = std::move(reader_receiver), db = sender, shared,
                                                            cancel = shared->reader_cancel]() mutable {
        handle_run_reader(std::move(receiver), std::move(db), std::move(shared), std::move(cancel));
    });
    if (!reader) {
        // Ends the database thread again.
        DbWorkerHandle started(std::move(sender), std::move(*spawned), {}, {}, std::move(shared),
                               options.shutdown_warning_after);
        // The error is built before `started` is destroyed; its destructor then sends Shutdown and
        // joins the database thread, and skips the reader part because the empty thread is not
        // joinable.
        return std::unexpected(std::move(reader).error().context("failed to spawn embedded DB worker"));
    }
    return DbWorkerHandle(std::move(sender), std::move(*spawned), std::move(reader_sender), std::move(*reader),
                          std::move(shared), options.shutdown_warning_after);
}

DbWorkerHandle::DbWorkerHandle(DbWorkerSender sender, runtime::NamedThread thread, DbWorkerSender reader_sender,
                               runtime::NamedThread reader_thread, std::shared_ptr<Shared> shared,
                               std::chrono::milliseconds shutdown_warning_after)
    : m_sender(std::move(sender)), m_thread(std::move(thread)), m_reader_sender(std::move(reader_sender)),
      m_reader_thread(std::move(reader_thread)), m_shared(std::move(shared)),
      m_shutdown_warning_after(shutdown_warning_after) {}

// The threads held so far are stopped and joined before their members are overwritten, so an
// assignment can block as long as a shutdown does. Self-assignment must not reach that call, or
// the handle would stop its own threads and keep nothing.
DbWorkerHandle& DbWorkerHandle::operator=(DbWorkerHandle&& other) noexcept {
    if (this != &other) {
        shutdown();
        m_sender = std::move(other.m_sender);
        m_thread = std::move(other.m_thread);
        m_reader_sender = std::move(other.m_reader_sender);
        m_reader_thread = std::move(other.m_reader_thread);
        m_shared = std::move(other.m_shared);
        m_shutdown_warning_after = other.m_shutdown_warning_after;
    }
    return *this;
}

DbWorkerHandle::~DbWorkerHandle() { shutdown(); }

void DbWorkerHandle::shutdown() {
    // A handle that was moved from, or already shut down, has no joinable thread, so a second call
    // does nothing.
    if (!m_thread.joinable()) return;
    const auto started = std::chrono::steady_clock::now();
    auto [done_sender, done_receiver] = runtime::channel<std::monostate>(1);
    handle_start_watchdog(std::move(done_receiver), m_shutdown_warning_after);

    // The reader first: it may wait on this thread, and its connection must
    // close before the server does.
    if (m_reader_thread.joinable()) {
        // The flag goes first: the cancelled query then finds it set and is not answered, and the
        // reader skips the queries behind it rather than starting them.
        m_shared->reader_stopping.store(true, std::memory_order_release);
        m_shared->reader_cancel->cancel_running();
        (void)m_reader_sender.send(DbWorkerRequest(Shutdown{}));
        m_reader_sender = DbWorkerSender();
        m_reader_thread.join();
    }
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

// Needs the database thread's sender: the reader loop has no branch for Probe and would drop it,
// which comes back as the "stopped before" failure.
Result<DbEmbeddedProbe> request_probe(DbWorkerSender& sender) { return request_kind(sender, Probe{}); }

Result<connection::Rows> request_readonly_query(DbWorkerSender& sender, std::string sql, connection::Params params) {
    return request_kind(sender, ReadonlyQuery{.sql = std::move(sql), .params = std::move(params), .reply = {}});
}

Result<connection::Rows> request_readonly_statement(DbWorkerSender& sender, std::string sql,
                                                    connection::Params params) {
    return request_kind(
        sender, ReadonlyQuery{.sql = std::move(sql), .params = std::move(params), .own_statement = true, .reply = {}});
}

Result<std::string> request_readonly_query_text(DbWorkerSender& sender, std::string sql, connection::Params params,
                                                std::function<std::string(const connection::ResultCells&)> write) {
    return request_kind(
        sender,
        ReadonlyQueryText{.sql = std::move(sql), .params = std::move(params), .write = std::move(write), .reply = {}});
}

Result<std::optional<std::string>> request_active_context_id(DbWorkerSender& sender) {
    return request_kind(sender, ActiveContextId{});
}

Result<std::optional<std::string>> request_current_user_id(DbWorkerSender& sender) {
    return request_kind(sender, CurrentUserId{});
}

// The bool is run_write_frame's answer to whether the write has changes to sync, not whether it
// succeeded; a failed write comes back as the error.
Result<bool> request_execute_mutation(DbWorkerSender& sender, types::mutation::DbMutationInput input) {
    return request_kind(sender, ExecuteMutation{.input = std::move(input), .reply = {}});
}

}  // namespace bc::plugins::db::worker
