#pragma once

// The body of the database thread: takes one request at a time from the
// queue, in arrival order, opens the database on first need, runs the kind's
// handler and sends its one reply.
//
// Threads: DbWorkerRuntime, its connection and every handler run on the
// database thread only; nothing here is shared with other threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/worker/request.hpp"
#include "runtime/channel.hpp"
#include "util/failure.hpp"

struct pg_cancel;

namespace bc::plugins::db::worker {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::db::worker";

using DbWorkerReceiver = runtime::Receiver<DbWorkerRequest>;

// Opens the database (engine, session, schema). Runs on the database thread,
// which must outlive the server it starts.
using DbOpenFunction = std::function<Result<connection::EmbeddedDbConnection>()>;

// The longest a read-only query may run, and the most rows it may return.
inline constexpr std::chrono::milliseconds readonly_query_timeout{5000};
inline constexpr std::size_t readonly_query_row_cap = 10000;

// Error texts of the read-only query, each followed by the server's text.
inline constexpr std::string_view readonly_not_a_read_text =
    "the read-only query must be one statement that only reads (SELECT, WITH, VALUES or TABLE)";
inline constexpr std::string_view readonly_refused_text = "the read-only query was refused";

// Gives engine::reader_user its access on the database of `admin`, a
// superuser session: a login without any power of its own and a member of no
// role, read-only by default, SELECT on the tables of `public` except the
// sync bookkeeping tables, nothing in other schemas, no temporary tables, and
// no signalling of other sessions. Idempotent; run before every connection
// the reader makes, so tables added by a migration are covered.
Result<void> grant_reader_access(connection::DbExecutor& admin);

// Grants the reader its access through `admin` and says how it logs in to
// the same database.
Result<ReaderLogin> prepare_reader_login(connection::EmbeddedDbConnection& admin);

// Cancels the statement running on a reader connection from another thread.
class ReaderCancel {
public:
    ReaderCancel() = default;
    ReaderCancel(const ReaderCancel&) = delete;
    ReaderCancel& operator=(const ReaderCancel&) = delete;
    ~ReaderCancel() { set(nullptr); }
    // The connection to cancel on; nullptr: none.
    void set(connection::EmbeddedDbConnection* connection);
    void cancel_running();

private:
    std::mutex m_mutex;
    pg_cancel* m_cancel = nullptr;
};

// The connection on which the read-only query runs: logged in as
// engine::reader_user, so the text can do no more than that role may, even
// when it tries to become someone else. Opened on first use after the main
// connection, reopened when it died, closed with its owner.
class DbReaderConnection {
public:
    using LoginSource = std::function<Result<ReaderLogin>()>;
    explicit DbReaderConnection(std::shared_ptr<ReaderCancel> cancel = std::make_shared<ReaderCancel>())
        : m_cancel(std::move(cancel)) {}
    ~DbReaderConnection() { close(); }
    DbReaderConnection(const DbReaderConnection&) = delete;
    DbReaderConnection& operator=(const DbReaderConnection&) = delete;

    // The open connection; asks `login` for the access and connects when
    // there is none.
    Result<connection::EmbeddedDbConnection*> get(const LoginSource& login);
    bool is_open() const { return m_connection.has_value(); }
    // Closes a connection found dead, saying so in the log.
    void drop_lost();
    void close();

private:
    std::optional<connection::EmbeddedDbConnection> m_connection;
    std::shared_ptr<ReaderCancel> m_cancel;
};

// The read-only query (below) on a reader connection of its own.
Result<connection::Rows> run_readonly_query(DbReaderConnection& reader, const DbReaderConnection::LoginSource& login,
                                            const ReadonlyQuery& request);
Result<std::string> run_readonly_query_text(DbReaderConnection& reader, const DbReaderConnection::LoginSource& login,
                                            const ReadonlyQueryText& request);

// "SELECT active_context_id FROM app_state WHERE id = 1" on the reader's
// connection, prepared once per connection: the id as text, none when there
// is no row or no active context.
Result<std::optional<std::string>> run_active_context_id(DbReaderConnection& reader,
                                                         const DbReaderConnection::LoginSource& login);

// What a handler works with: the open connection, how long the first
// opening took, and the reader's connection.
struct DbWorkerContext {
    connection::EmbeddedDbConnection& connection;
    std::uint64_t opened_in_ms = 0;
    DbReaderConnection* reader = nullptr;
};

template <class Kind>
using DbHandler = std::function<Result<typename Kind::Value>(DbWorkerContext&, Kind&)>;

// One handler per request kind. An empty slot means the built-in handler:
// Probe, ReadonlyQuery, CurrentUserId, RunOnDatabaseThread (which runs its
// callable) and PrepareReaderLogin are built in; every other kind
// answers "{label} is not available in this build" until its subsystem
// installs a handler. A handler begins and ends its own transactions and must
// not touch the kind's reply sender (the loop replies).
class DbWorkerHandlers {
public:
    template <DbRequestKind Kind>
    DbHandler<Kind>& get() {
        return std::get<DbHandler<Kind>>(m_handlers);
    }
    template <DbRequestKind Kind>
    DbWorkerHandlers& set(DbHandler<Kind> handler) {
        get<Kind>() = std::move(handler);
        return *this;
    }

private:
    std::tuple<DbHandler<Probe>, DbHandler<ReadonlyQuery>, DbHandler<ReadonlyQueryText>, DbHandler<ActiveContextId>,
               DbHandler<CanvasAppPreviewsByContext>, DbHandler<FileBrowserSortPreferences>, DbHandler<GlobalSearch>,
               DbHandler<LastSearchHistoryEntries>, DbHandler<CanvasAppUsageStats>, DbHandler<SubscribePoolSnapshot>,
               DbHandler<SubscribePoolChanges>, DbHandler<ExecuteMutation>, DbHandler<CaptureCanvasClipboard>,
               DbHandler<CanvasClipboardPaste>, DbHandler<CurrentUserId>, DbHandler<RunOnDatabaseThread>,
               DbHandler<PrepareReaderLogin>>
        m_handlers;
};

// The database thread's state: the connection (absent until the first
// successful opening) and the opening's duration.
class DbWorkerRuntime {
public:
    DbWorkerRuntime(DbOpenFunction open, DbWorkerHandlers handlers);

    // Opens the database unless it is open; returns the opening's duration in
    // milliseconds. A connection whose server has gone away is dropped first
    // and opened again. On failure the runtime stays closed and the next call
    // tries again from the start.
    Result<std::uint64_t> ensure_open();

    // The connection, if open.
    connection::EmbeddedDbConnection* connection() { return m_connection ? &*m_connection : nullptr; }
    DbReaderConnection& reader() { return m_reader; }
    DbWorkerHandlers& handlers() { return m_handlers; }

    // Closes the reader's connection and the connection, if any (and the
    // server it owns).
    void close();

private:
    DbOpenFunction m_open;
    DbWorkerHandlers m_handlers;
    std::optional<connection::EmbeddedDbConnection> m_connection;
    std::uint64_t m_opened_in_ms = 0;
    // Declared after the connection: it goes first.
    DbReaderConnection m_reader;
};

// Runs requests until Shutdown or until every sender is gone, then closes the
// database and drops the receiver (requests still queued are dropped
// unanswered). A handler's failure or exception becomes that request's error
// reply, any transaction it left open is rolled back, and the loop goes on.
void run_worker(DbWorkerRuntime& runtime, DbWorkerReceiver receiver);

// The built-in handlers.
Result<DbEmbeddedProbe> handle_probe(DbWorkerContext& context);
// Runs the text on the reader's connection inside BEGIN READ ONLY with
// readonly_query_timeout, as a cursor fetching at most the row cap (more
// rows fail the query), and always rolls back, which also undoes any setting
// the text made. Refusals: readonly_not_a_read_text (not one reading
// statement, or it tried to write), readonly_refused_text (no privilege),
// "the read-only query took longer than {} ms and was stopped", "the
// read-only query returned more than {} rows"; other server errors as they
// are.
Result<connection::Rows> handle_readonly_query(DbWorkerContext& context, const ReadonlyQuery& request);
Result<std::string> handle_readonly_query_text(DbWorkerContext& context, const ReadonlyQueryText& request);
Result<std::optional<std::string>> handle_current_user_id(DbWorkerContext& context);
}  // namespace bc::plugins::db::worker
