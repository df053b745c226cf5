#pragma once

// The database thread "brindlecourt-db" and its bounded queue.
//
// Any thread may send requests through its own clone of the handle's sender;
// sending never waits for room: a full queue (128 waiting) or a closed one
// refuses the request at once. `request` then blocks the calling thread (a
// runtime task, which may block on a one-shot) until the reply comes; after
// 120 s it logs one warning and keeps waiting. Nothing cancels a queued request: a caller that stops waiting
// loses only the reply.
//
// Releasing the handle (destructor) is the shutdown: the reader's queue
// closes (its queued queries unanswered), a statement running there is
// cancelled and the reader joined; then every request queued before it is run
// and answered, the database is closed and the thread joined,
// with no time limit; a watchdog thread "db-shutdown-watchdog" warns once if
// that takes longer than 120 s. The handle is owned by one thread (at exit,
// the main thread).

#include <any>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/worker/request.hpp"
#include "plugins/db/worker/worker.hpp"
#include "runtime/sync_errors.hpp"
#include "runtime/thread_name.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::worker {

inline constexpr std::size_t worker_queue_capacity = 128;
// The reader thread's own queue.
inline constexpr std::size_t reader_queue_capacity = 64;
inline constexpr std::chrono::milliseconds shutdown_warning_after{120000};

struct DbWorkerOptions {
    // Opens the database on the database thread (lazily, at the first request).
    DbOpenFunction open;
    DbWorkerHandlers handlers;
    // When the shutdown watchdog warns.
    std::chrono::milliseconds shutdown_warning_after = worker::shutdown_warning_after;
};

class DbWorkerHandle {
public:
    // Creates the queue and starts the thread; the database is not opened here.
    // Fails with "failed to spawn embedded DB worker" over the system's error.
    static Result<DbWorkerHandle> start(DbWorkerOptions options);

    DbWorkerHandle(DbWorkerHandle&& other) noexcept = default;
    DbWorkerHandle& operator=(DbWorkerHandle&& other) noexcept;
    DbWorkerHandle(const DbWorkerHandle&) = delete;
    DbWorkerHandle& operator=(const DbWorkerHandle&) = delete;
    // The shutdown (a no-op for a moved-from handle).
    ~DbWorkerHandle();

    // A clone of the queue's sending end, for one caller.
    DbWorkerSender sender() const { return m_sender; }
    // The same for the reader thread "db-reader", which runs ReadonlyQuery,
    // ReadonlyQueryText and ActiveContextId requests on the read-only login's connection, so
    // that a slow model query holds up no other request. Any other kind sent
    // there is dropped.
    DbWorkerSender reader_sender() const { return m_reader_sender; }

    // What the threads leave behind for the shutdown to see.
    struct Shared;

private:
    DbWorkerHandle(DbWorkerSender sender, runtime::NamedThread thread, DbWorkerSender reader_sender,
                   runtime::NamedThread reader_thread, std::shared_ptr<Shared> shared,
                   std::chrono::milliseconds shutdown_warning_after);
    void shutdown();

    DbWorkerSender m_sender;
    runtime::NamedThread m_thread;
    DbWorkerSender m_reader_sender;
    runtime::NamedThread m_reader_thread;
    std::shared_ptr<Shared> m_shared;
    std::chrono::milliseconds m_shutdown_warning_after{};
};

namespace detail {
// The failures of `request`, and its one warning.
Failure queue_unavailable(std::string_view label, runtime::SendErrorKind kind);
Failure stopped_before_response(std::string_view label);
void warn_slow_request(std::string_view label, std::chrono::milliseconds limit);
}  // namespace detail

// Sends the request that `build(reply_sender)` makes and waits for its reply.
// The reply's error text comes back unchanged as the failure's message, with
// its code.
// `sender` is the caller's own clone.
template <class Value, class Build>
Result<Value> request(DbWorkerSender& sender, std::string_view label, Build&& build,
                      std::chrono::milliseconds warn_after = slow_request_warning_after) {
    auto [reply_sender, reply_receiver] = runtime::oneshot<DbReply<Value>>();
    {
        auto sent = sender.try_send(DbWorkerRequest(std::forward<Build>(build)(std::move(reply_sender))));
        // A refused request is dropped here, payload and reply sender with it.
        if (!sent) return std::unexpected(detail::queue_unavailable(label, sent.error().kind));
    }
    auto reply = reply_receiver.wait_for(warn_after);
    if (!reply && reply.error() == runtime::RecvError::Timeout) {
        detail::warn_slow_request(label, warn_after);
        reply = reply_receiver.wait();
    }
    if (!reply) return std::unexpected(detail::stopped_before_response(label));
    if (!*reply) return std::unexpected(std::move(reply->error()));
    return std::move(**reply);
}

// `request` for one kind: fills in its reply sender and uses its label.
template <DbRequestKind Kind>
Result<typename Kind::Value> request_kind(DbWorkerSender& sender, Kind kind,
                                          std::chrono::milliseconds warn_after = slow_request_warning_after) {
    return request<typename Kind::Value>(
        sender, Kind::label,
        [&kind](DbReplySender<typename Kind::Value> reply) {
            kind.reply = std::move(reply);
            return std::move(kind);
        },
        warn_after);
}

// The typed requests; each sends its kind and waits for the reply. Built in
// handle.cpp, so that a unit naming them does not build the queue's variant.
Result<DbEmbeddedProbe> request_probe(DbWorkerSender& sender);
Result<connection::Rows> request_readonly_query(DbWorkerSender& sender, std::string sql, connection::Params params);
Result<connection::Rows> request_readonly_statement(DbWorkerSender& sender, std::string sql, connection::Params params);
Result<std::string> request_readonly_query_text(DbWorkerSender& sender, std::string sql, connection::Params params,
                                                std::function<std::string(const connection::ResultCells&)> write);
Result<std::optional<std::string>> request_active_context_id(DbWorkerSender& sender);
Result<std::optional<std::string>> request_current_user_id(DbWorkerSender& sender);
Result<bool> request_execute_mutation(DbWorkerSender& sender, types::mutation::DbMutationInput input);

// Runs `run` on the database thread with its connection and state, and waits
// for its answer; `name` stands in the texts (queue unavailable, stopped
// before its response, slow, failed), as a kind's label does. The plugins
// above the database send their work this way, so the queue names none of
// their types.
template <class T, class Run>
requires std::invocable<Run&, DbWorkerContext&> Result<T> run_on_database_thread(
    DbWorkerSender& sender, std::string_view name, Run run,
    std::chrono::milliseconds warn_after = slow_request_warning_after) {
    auto erased = [run = std::move(run)](DbWorkerContext& context) mutable -> Result<std::any> {
        Result<T> answer = run(context);
        if (!answer) return std::unexpected(std::move(answer).error());
        return std::any(std::make_shared<T>(std::move(*answer)));
    };
    auto reply = request<std::any>(
        sender, name,
        [&](DbReplySender<std::any> reply_sender) {
            return RunOnDatabaseThread{.name = name, .run = std::move(erased), .reply = std::move(reply_sender)};
        },
        warn_after);
    if (!reply) return std::unexpected(std::move(reply).error());
    auto* boxed = std::any_cast<std::shared_ptr<T>>(&*reply);
    if (boxed == nullptr || !*boxed) return fail(fmt::format("{} answered a value of another type", name));
    return std::move(**boxed);
}

}  // namespace bc::plugins::db::worker
