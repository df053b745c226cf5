#pragma once

// The open database connection (one libpq connection) and its transactions.
//
// Threads: an EmbeddedDbConnection, and every transaction made from it, is used
// by one thread only (the database thread); nothing here is thread-safe.
//
// The session runs with TimeZone=UTC, DateStyle=ISO and shortest exact float
// output. Notifications are drained after every statement, and the callbacks
// listening on their channel are called right there, on the calling thread,
// with (channel, payload). Callbacks must not use the connection.
//
// Statements are prepared on the server under names of their own, kept per
// SQL text in a small LRU with their parameter types as the server described
// them, so that a repeated statement needs one round trip and no parsing; any
// statement other than SELECT/INSERT/UPDATE/DELETE/MERGE, and every batch,
// forgets them all (schema or search_path may have changed), and a statement
// that fails is prepared afresh next time.

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/engine/engine.hpp"

struct pg_conn;

namespace bc::plugins::db::connection {

class EmbeddedDbSession;
class EmbeddedDbTransaction;

using NotificationCallback = std::function<void(std::string_view channel, std::string_view payload)>;

// What the server reported about a failed statement of query_once.
struct DbServerError {
    // The SQLSTATE ("42601" ...); empty when the failure did not come from the server.
    std::string sqlstate;
    // 1-based character position in the statement's text; 0 when none was given.
    std::size_t position = 0;
};

class EmbeddedDbConnection final : public DbExecutor {
public:
    // Connects with a libpq connection string and sets up the session. Fails with
    // libpq's or the server's message.
    static Result<EmbeddedDbConnection> connect(const std::string& conninfo);
    // Opens the engine (engine::Engine::open), connects to its default database,
    // makes sure pg_trgm (in pg_catalog) and, when a module folder is given, the
    // vector type exist. The connection then owns the engine and stops it last.
    static Result<EmbeddedDbConnection> open(engine::EngineOptions options);

    EmbeddedDbConnection(EmbeddedDbConnection&&) noexcept;
    EmbeddedDbConnection& operator=(EmbeddedDbConnection&&) noexcept;
    EmbeddedDbConnection(const EmbeddedDbConnection&) = delete;
    EmbeddedDbConnection& operator=(const EmbeddedDbConnection&) = delete;
    ~EmbeddedDbConnection() override;

    // Whether the connection is open and its server reachable (no round trip:
    // libpq's view of the socket).
    bool is_ready() const;
    // Closes the connection (and stops an owned engine); later use fails with
    // "the database connection is closed".
    void close();

    // BEGIN. Fails when not ready, when another transaction is open ("the
    // database connection is in use by an open transaction"), or with BEGIN's
    // error. While the transaction is open, the connection's own operations
    // are refused with that same text. The transaction must not outlive the
    // connection.
    Result<EmbeddedDbTransaction> begin();
    // BEGIN with transaction-local settings (set_config(name, value, true))
    // sent in the same round trip; values are quoted as SQL literals.
    using LocalSettings = std::span<const std::pair<std::string_view, std::string_view>>;
    Result<EmbeddedDbTransaction> begin(LocalSettings settings);

    // Runs `fn(transaction)` inside one transaction: commits when it succeeds,
    // rolls back when it fails (unless `fn` finished the transaction itself). A
    // failed rollback's error replaces the function's error; a failed commit's
    // error replaces its result.
    template <class F>
    requires std::invocable<F&, EmbeddedDbTransaction&>
    auto transaction(F&& fn) -> std::invoke_result_t<F&, EmbeddedDbTransaction&> {
        return transaction(LocalSettings{}, std::forward<F>(fn));
    }
    // The same, beginning with begin(settings).
    template <class F>
    requires std::invocable<F&, EmbeddedDbTransaction&>
    auto transaction(LocalSettings settings, F&& fn) -> std::invoke_result_t<F&, EmbeddedDbTransaction&>;

    // Calls `callback` for each notification on `channel` (sends LISTEN the
    // first time the channel is asked for). Refused inside a transaction.
    Result<void> listen(std::string_view channel, NotificationCallback callback);

    // One statement as an unnamed prepared statement, kept in no cache: for
    // text run once. Runs inside a BEGIN sent by execute_batch as well. On a
    // failure `error` gets the server's SQLSTATE and position.
    Result<Rows> query_once(std::string_view sql, const Params& params, DbServerError& error);

    // Statements run once (as query_once) in one libpq pipeline, and then
    // `cleanup` (texts without parameters) behind a sync of their own, so that
    // it runs whatever failed before it. A failed statement skips the rest
    // (statement_not_run_text); `error` describes the failed one. When a
    // statement takes parameters, the ones before it and its description go
    // one round trip ahead, so that its values are rendered by its types; only
    // one statement may take parameters. When nothing could be sent (a NUL in
    // a text, the connection not ready), nothing needs cleaning up: the
    // cleanup results are successes. With `last_cells`, the last statement's
    // result, when it succeeds, is handed to it in place and its rows are
    // left empty.
    struct Pipelined {
        std::vector<Result<Rows>> statements;
        std::vector<Result<void>> cleanup;
    };
    Pipelined query_once_pipelined(std::span<const Statement> statements, std::span<const std::string_view> cleanup,
                                   DbServerError& error, const CellReader* last_cells = nullptr);

    // The libpq handle, for the engine's own set-up calls and measurements.
    pg_conn* native_handle() const;

protected:
    Result<Rows> do_query_rows(std::string_view sql, const Params& params) override;
    Result<void> do_execute_batch(std::string_view sql) override;
    // The server's result itself, without JSON rows.
    Result<void> do_query_cells(std::string_view sql, const Params& params, const CellReader& read) override;
    // Outside a transaction statements go one by one: sent together they
    // would share one implicit transaction.

private:
    explicit EmbeddedDbConnection(std::unique_ptr<EmbeddedDbSession> session);

    std::unique_ptr<EmbeddedDbSession> m_session;
};

// One open BEGIN block on a connection. After commit() or rollback() every use
// fails with "the transaction is already finished". Destroyed unfinished, it
// rolls back (errors of that rollback have nowhere to go and are dropped).
class EmbeddedDbTransaction final : public DbExecutor {
public:
    EmbeddedDbTransaction(EmbeddedDbTransaction&& other) noexcept;
    EmbeddedDbTransaction& operator=(EmbeddedDbTransaction&&) = delete;
    EmbeddedDbTransaction(const EmbeddedDbTransaction&) = delete;
    EmbeddedDbTransaction& operator=(const EmbeddedDbTransaction&) = delete;
    ~EmbeddedDbTransaction() override;

    bool is_finished() const { return m_session == nullptr; }
    // COMMIT. A transaction in which a statement failed is rolled back by the
    // server instead; that fails with "the transaction was rolled back because
    // a statement in it failed". Either way the transaction is finished.
    Result<void> commit();
    // commit(), with `then_sql` (one statement without parameters) sent in the
    // same round trip to run right after the COMMIT, outside the transaction.
    // Its outcome goes to `then_outcome`; it is not run when COMMIT fails.
    Result<void> commit_then(std::string_view then_sql, Result<void>& then_outcome);
    // ROLLBACK; the transaction is finished even when it fails.
    Result<void> rollback();

protected:
    Result<Rows> do_query_rows(std::string_view sql, const Params& params) override;
    Result<void> do_execute_batch(std::string_view sql) override;
    Result<void> do_query_cells(std::string_view sql, const Params& params, const CellReader& read) override;
    // In one round trip once every statement is prepared.
    std::vector<Result<Rows>> do_query_rows_together(std::span<const Statement> statements) override;
    // Left running on the server until taken or until any other use.
    Result<void> do_send_together(std::span<const Statement> statements) override;
    std::vector<Result<Rows>> do_take_together() override;

private:
    friend class EmbeddedDbConnection;
    explicit EmbeddedDbTransaction(EmbeddedDbSession* session) : m_session(session) {}

    EmbeddedDbSession* m_session;  // null once finished
};

template <class F>
requires std::invocable<F&, EmbeddedDbTransaction&>
auto EmbeddedDbConnection::transaction(LocalSettings settings, F&& fn)
    -> std::invoke_result_t<F&, EmbeddedDbTransaction&> {
    auto tx = BC_TRY(begin(settings));
    auto result = fn(tx);
    if (!result.has_value()) {
        if (!tx.is_finished()) BC_TRY(tx.rollback());
        return result;
    }
    if (!tx.is_finished()) BC_TRY(tx.commit());
    return result;
}

}  // namespace bc::plugins::db::connection
