#include "plugins/db/worker/worker.hpp"

#include <poll.h>

#include <array>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "plugins/db/engine/engine.hpp"
#include "util/failure.hpp"
#include "util/heap_release.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::worker {
namespace {

constexpr std::string_view worker_not_opened_text = "embedded DB was not opened after initialization";

// Whether the server behind the connection is still there. libpq only learns
// of a closed socket when it reads, so pending input (an EOF, or the server's
// goodbye message) is read here without a round trip.
bool worker_connection_alive(const connection::EmbeddedDbConnection& conn) {
    if (!conn.is_ready()) return false;
    pg_conn* native = conn.native_handle();
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::PQsocket(native);
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        if (::PQconsumeInput(native) == 0) return false;
    }
    return ::PQstatus(native) == CONNECTION_OK;
}

// No transaction stays open between two requests, whatever the handler did.
void worker_end_open_transaction(connection::EmbeddedDbConnection& conn, std::string_view label) {
    pg_conn* native = conn.native_handle();
    if (native == nullptr) return;
    const PGTransactionStatusType status = ::PQtransactionStatus(native);
    if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) return;
    auto rolled_back = conn.execute_batch("ROLLBACK");
    if (!rolled_back) {
        log::warn(log_target, "[db] failed to roll back the transaction left open by {}: {}", label,
                  rolled_back.error().to_string());
    }
}

template <class Kind>
Result<typename Kind::Value> worker_dispatch(DbWorkerRuntime& runtime, DbWorkerContext& context, Kind& request) {
    if (auto& handler = runtime.handlers().get<Kind>()) return handler(context, request);
    if constexpr (std::is_same_v<Kind, Probe>) {
        return handle_probe(context);
    } else if constexpr (std::is_same_v<Kind, ReadonlyQuery>) {
        return handle_readonly_query(context, request);
    } else if constexpr (std::is_same_v<Kind, ReadonlyQueryText>) {
        return handle_readonly_query_text(context, request);
    } else if constexpr (std::is_same_v<Kind, ActiveContextId>) {
        if (context.reader == nullptr) return fail(std::string("the read-only query has no connection of its own"));
        return run_active_context_id(*context.reader, [&] { return prepare_reader_login(context.connection); });
    } else if constexpr (std::is_same_v<Kind, CurrentUserId>) {
        return handle_current_user_id(context);
    } else if constexpr (std::is_same_v<Kind, RunOnDatabaseThread>) {
        if (!request.run) return fail(fmt::format("{} has nothing to run", request.name));
        return request.run(context);
    } else if constexpr (std::is_same_v<Kind, PrepareReaderLogin>) {
        return prepare_reader_login(context.connection);
    } else {
        return fail(fmt::format("{} is not available in this build", request_label(request)));
    }
}

// The handler's outcome as a reply; an exception becomes an error reply.
template <class Kind>
DbReply<typename Kind::Value> worker_guarded(DbWorkerRuntime& runtime, DbWorkerContext& context, Kind& request) {
    try {
        Result<typename Kind::Value> result = worker_dispatch(runtime, context, request);
        if (!result) return std::unexpected(reply_failure(result.error()));
        return std::move(*result);
    } catch (const std::exception& e) {
        return std::unexpected(Failure(fmt::format("{} failed: {}", request_label(request), e.what())));
    } catch (...) {
        return std::unexpected(Failure(fmt::format("{} failed: unknown exception", request_label(request))));
    }
}

template <class Kind>
DbReply<typename Kind::Value> worker_run_one(DbWorkerRuntime& runtime, Kind& request) {
    using Value = typename Kind::Value;
    Result<std::uint64_t> opened = [&]() -> Result<std::uint64_t> {
        try {
            return runtime.ensure_open();
        } catch (const std::exception& e) {
            return fail(fmt::format("failed to open embedded DB: {}", e.what()));
        } catch (...) {
            return fail(std::string("failed to open embedded DB: unknown exception"));
        }
    }();
    if (!opened) return std::unexpected(reply_failure(opened.error()));
    connection::EmbeddedDbConnection* conn = runtime.connection();
    if (conn == nullptr) return std::unexpected(Failure(std::string(worker_not_opened_text)));

    DbWorkerContext context{*conn, *opened, &runtime.reader()};
    DbReply<Value> reply = worker_guarded(runtime, context, request);
    worker_end_open_transaction(*conn, request_label(request));
    return reply;
}

}  // namespace

DbWorkerRuntime::DbWorkerRuntime(DbOpenFunction open, DbWorkerHandlers handlers)
    : m_open(std::move(open)), m_handlers(std::move(handlers)) {}

Result<std::uint64_t> DbWorkerRuntime::ensure_open() {
    if (m_connection && !worker_connection_alive(*m_connection)) {
        log::write(log::Level::Warn, log_target, "[db] embedded DB connection was lost; reopening");
        close();
    }
    if (m_connection) return m_opened_in_ms;
    if (!m_open) return fail(std::string("failed to open embedded DB: no opener configured"));

    const auto started = std::chrono::steady_clock::now();
    auto opened = BC_TRY(m_open());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    m_opened_in_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    m_connection.emplace(std::move(opened));
    return m_opened_in_ms;
}

void DbWorkerRuntime::close() {
    // The reader first: the main connection may own its server.
    m_reader.close();
    std::optional<connection::EmbeddedDbConnection> taken = std::move(m_connection);
    m_connection.reset();
    m_opened_in_ms = 0;
    if (taken) taken->close();
}

void run_worker(DbWorkerRuntime& runtime, DbWorkerReceiver receiver) {
    for (;;) {
        auto next = receiver.recv_for(util::heap::idle_pause);
        if (!next && next.error() == runtime::RecvError::Timeout) {
            // Idle: what a large answer left behind goes back before the wait.
            util::heap::release_if_grown();
            next = receiver.recv();
        }
        if (!next) break;  // every sender is gone: stop as for Shutdown
        DbWorkerRequest& request = *next;
        if (std::holds_alternative<Shutdown>(request)) break;
        std::visit(
            [&runtime]<class Kind>(Kind& kind) {
                if constexpr (!std::is_same_v<Kind, Shutdown>) {
                    auto reply = worker_run_one(runtime, kind);
                    // A caller that stopped waiting loses only the reply.
                    (void)std::move(kind.reply).send(std::move(reply));
                }
            },
            request);
    }
    runtime.close();
    // Requests still queued are dropped with the receiver: their callers learn
    // that the worker stopped.
}

Result<DbEmbeddedProbe> handle_probe(DbWorkerContext& context) {
    DbEmbeddedProbe probe;
    auto version = context.connection.query_rows("SELECT version() AS version");
    if (!version) return std::unexpected(std::move(version).error().context("failed to read embedded DB version"));
    if (!version->empty()) {
        const Json& row = version->front();
        if (auto it = row.find("version"); it != row.end() && it->is_string()) probe.version = it->get<std::string>();
    }
    auto count = context.connection.query_rows(
        "SELECT count(*)::int8 AS count FROM information_schema.tables WHERE table_schema IN ('public', 'meta')");
    if (!count) return std::unexpected(std::move(count).error().context("failed to count embedded DB tables"));
    if (!count->empty()) {
        const Json& row = count->front();
        if (auto it = row.find("count"); it != row.end() && it->is_number_integer()) {
            probe.table_count = it->get<std::int64_t>();
        }
    }
    probe.opened_in_ms = context.opened_in_ms;
    return probe;
}

namespace {

// SQLSTATE XX000: how the server reports two catalog writes meeting on one row.
constexpr std::string_view reader_grant_race_sqlstate = "XX000";
constexpr std::string_view readonly_cursor_prefix = "DECLARE bc_readonly_query NO SCROLL CURSOR FOR ";

// The reader's access, from nothing or from any earlier state: the role is
// made once and then corrected, every privilege it may hold is taken back and
// only SELECT on the workspace tables given. PUBLIC loses temporary tables
// and the signalling functions, which a plain role could otherwise use.
constexpr std::string_view readonly_grant_sql = R"sql(
DO $bc_reader$
DECLARE
    reader CONSTANT text := %READER%;
    item record;
BEGIN
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = reader) THEN
        BEGIN
            EXECUTE format('CREATE ROLE %I LOGIN', reader);
        EXCEPTION WHEN duplicate_object OR unique_violation THEN
            NULL;
        END;
    END IF;
    -- The role is the cluster's, shared by every database of the server: it
    -- is changed only when it differs, so that sessions of two databases
    -- that prepare it at once do not update the same catalog rows.
    IF EXISTS (SELECT FROM pg_catalog.pg_authid a WHERE a.rolname = reader
               AND (NOT a.rolcanlogin OR a.rolsuper OR a.rolcreatedb OR a.rolcreaterole OR a.rolreplication
                    OR a.rolbypassrls OR a.rolinherit OR a.rolconnlimit <> -1 OR a.rolpassword IS NOT NULL)) THEN
        EXECUTE format('ALTER ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS NOINHERIT '
                       'CONNECTION LIMIT -1 PASSWORD NULL', reader);
    END IF;
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_db_role_setting s JOIN pg_catalog.pg_roles r ON r.oid = s.setrole
                   WHERE r.rolname = reader AND s.setdatabase = 0
                     AND 'default_transaction_read_only=on' = ANY (s.setconfig)) THEN
        EXECUTE format('ALTER ROLE %I SET default_transaction_read_only = on', reader);
    END IF;
    IF NOT EXISTS (SELECT FROM pg_catalog.pg_db_role_setting s JOIN pg_catalog.pg_roles r ON r.oid = s.setrole
                   WHERE r.rolname = reader AND s.setdatabase = 0
                     AND 'statement_timeout=' || %TIMEOUT% = ANY (s.setconfig)) THEN
        EXECUTE format('ALTER ROLE %I SET statement_timeout = %s', reader, %TIMEOUT%);
    END IF;
    FOR item IN
        SELECT g.rolname FROM pg_catalog.pg_auth_members m
        JOIN pg_catalog.pg_roles g ON g.oid = m.roleid
        JOIN pg_catalog.pg_roles r ON r.oid = m.member
        WHERE r.rolname = reader
    LOOP
        EXECUTE format('REVOKE %I FROM %I', item.rolname, reader);
    END LOOP;
    EXECUTE format('REVOKE ALL ON DATABASE %I FROM %I', current_database(), reader);
    EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO %I', current_database(), reader);
    FOR item IN
        SELECT nspname FROM pg_catalog.pg_namespace
        WHERE nspname NOT LIKE 'pg\_%' AND nspname <> 'information_schema'
    LOOP
        EXECUTE format('REVOKE ALL ON ALL TABLES IN SCHEMA %I FROM %I', item.nspname, reader);
        EXECUTE format('REVOKE ALL ON ALL SEQUENCES IN SCHEMA %I FROM %I', item.nspname, reader);
        EXECUTE format('REVOKE ALL ON SCHEMA %I FROM %I', item.nspname, reader);
    END LOOP;
    IF EXISTS (SELECT FROM pg_catalog.pg_namespace WHERE nspname = 'public') THEN
        EXECUTE format('GRANT USAGE ON SCHEMA public TO %I', reader);
        FOR item IN
            SELECT c.oid::regclass AS rel FROM pg_catalog.pg_class c
            JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm')
              AND c.relname NOT IN ('sync_shape_state', 'sync_shape_membership_row', 'sync_outbox_batch',
                                  'sync_outbox_mutation')
        LOOP
            EXECUTE format('GRANT SELECT ON %s TO %I', item.rel, reader);
        END LOOP;
    END IF;
    REVOKE EXECUTE ON FUNCTION pg_catalog.pg_terminate_backend(integer, bigint) FROM PUBLIC;
    REVOKE EXECUTE ON FUNCTION pg_catalog.pg_cancel_backend(integer) FROM PUBLIC;
END
$bc_reader$
)sql";

std::string readonly_grant_text() {
    std::string sql(readonly_grant_sql);
    auto put = [&sql](std::string_view key, const std::string& value) {
        for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key, at + value.size())) {
            sql.replace(at, key.size(), value);
        }
    };
    // Both are constants of ours, not input.
    put("%READER%", fmt::format("'{}'", engine::reader_user));
    put("%TIMEOUT%", fmt::format("'{}'", readonly_query_timeout.count()));
    return sql;
}

// The characters (not bytes) before the first token of `text`, past blanks
// and comments; the length of the text when it has none.
std::size_t readonly_first_token(std::string_view text) {
    std::size_t at = 0;
    std::size_t chars = 0;
    auto step = [&] {
        // UTF-8 continuation bytes do not start a character.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++chars;
        ++at;
    };
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            step();
        } else if (text.substr(at, 2) == "--") {
            while (at < text.size() && text[at] != '\n') step();
        } else if (text.substr(at, 2) == "/*") {
            // Block comments nest.
            int depth = 0;
            do {
                if (text.substr(at, 2) == "/*") {
                    ++depth;
                    step();
                    step();
                } else if (text.substr(at, 2) == "*/") {
                    --depth;
                    step();
                    step();
                } else {
                    step();
                }
            } while (depth > 0 && at < text.size());
        } else {
            return chars;
        }
    }
    return chars;
}

// The server's refusal in the words of the read-only query. Only a cursor
// over one query is accepted, so a syntax error at the text's first token
// means the text is no query at all.
Failure readonly_refusal(Failure failure, const connection::DbServerError& error, std::string_view text,
                         bool declaring) {
    const std::string& state = error.sqlstate;
    const std::string& message = failure.message();
    bool not_a_read = state == "25006" || (state == "0A000" && message.find("data-modifying") != std::string::npos);
    if (declaring && state == "42601") {
        const std::size_t prefix = readonly_cursor_prefix.size();
        // SELECT ... INTO would make a table.
        not_a_read = not_a_read || message.find("multiple commands") != std::string::npos ||
                     message.starts_with("SELECT ... INTO") ||
                     (error.position > prefix && error.position - 1 - prefix <= readonly_first_token(text));
    }
    if (not_a_read) return std::move(failure).context(std::string(readonly_not_a_read_text));
    if (state == "57014") {
        return std::move(failure).context(
            fmt::format("the read-only query took longer than {} ms and was stopped", readonly_query_timeout.count()));
    }
    if (state == "42501") return std::move(failure).context(std::string(readonly_refused_text));
    return failure;
}

// The sandbox's statements, in their order in the pipeline.
enum ReadonlyStep : std::size_t { ReadonlyBegin, ReadonlyTimeout, ReadonlyDeclare, ReadonlyFetch, ReadonlySteps };

// Always behind the query, whatever failed: the rollback undoes whatever the
// text set, and session locks it took are let go.
constexpr std::array<std::string_view, 2> readonly_cleanup = {"ROLLBACK", "SELECT pg_catalog.pg_advisory_unlock_all()"};

// Set-up, cursor and tear-down in one round trip (two when the text takes
// parameters: their types are asked for first).
connection::EmbeddedDbConnection::Pipelined readonly_send(connection::EmbeddedDbConnection& reader,
                                                          std::string_view sql, const connection::Params& params,
                                                          connection::DbServerError& error,
                                                          const connection::CellReader* cells) {
    static const std::string timeout_sql =
        fmt::format("SET LOCAL statement_timeout = {}", readonly_query_timeout.count());
    // One more than the cap tells a full answer from a cut one.
    static const std::string fetch_sql =
        fmt::format("FETCH FORWARD {} FROM bc_readonly_query", readonly_query_row_cap + 1);
    const std::string declare_sql = std::string(readonly_cursor_prefix) + std::string(sql);
    const std::array<connection::Statement, ReadonlySteps> steps = {
        connection::Statement{"BEGIN READ ONLY", {}},
        connection::Statement{timeout_sql, {}},
        connection::Statement{declare_sql, params},
        connection::Statement{fetch_sql, {}},
    };
    return reader.query_once_pipelined(steps, readonly_cleanup, error, cells);
}

// The first failure of the pipeline in the read-only query's words, or the rows.
Result<connection::Rows> readonly_outcome(connection::EmbeddedDbConnection::Pipelined& sent,
                                          const connection::DbServerError& error, std::string_view sql, bool over_cap) {
    for (std::size_t step = 0; step < ReadonlySteps; ++step) {
        auto& result = sent.statements[step];
        if (result) continue;
        if (result.error().message() == connection::statement_not_run_text) continue;
        if (step < ReadonlyDeclare) {
            return std::unexpected(std::move(result).error().context("failed to begin the read-only query"));
        }
        return std::unexpected(readonly_refusal(std::move(result).error(), error, sql, step == ReadonlyDeclare));
    }
    auto& rows = sent.statements[ReadonlyFetch];
    if (!rows) return std::unexpected(std::move(rows).error());
    if (over_cap || rows->size() > readonly_query_row_cap) {
        return fail("the read-only query returned more than {} rows", readonly_query_row_cap);
    }
    return std::move(*rows);
}

}  // namespace

Result<void> grant_reader_access(connection::DbExecutor& admin) {
    static const std::string sql = readonly_grant_text();
    // Two databases of one server that prepare the role at the same moment
    // can still meet on its catalog row ("tuple concurrently updated", which
    // the server reports as an internal error); the next try finds it prepared.
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto done = admin.execute_batch(sql);
        if (done || attempt == attempts || done.error().code() != reader_grant_race_sqlstate) {
            return done;
        }
    }
}

Result<ReaderLogin> prepare_reader_login(connection::EmbeddedDbConnection& admin) {
    BC_TRY(grant_reader_access(admin).context("failed to prepare the read-only query's role"));
    pg_conn* native = admin.native_handle();
    if (native == nullptr) return fail(std::string("the database connection is closed"));
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    ReaderLogin login;
    login.conninfo = engine::socket_conninfo(text(::PQhost(native)), text(::PQport(native)), text(::PQdb(native)),
                                             engine::reader_user);
    // The same word-similarity threshold as the main session, so that %> reads
    // match there and here.
    auto threshold =
        admin.query_optional_string("SELECT current_setting('pg_trgm.word_similarity_threshold', true) AS threshold");
    if (threshold && *threshold && !(*threshold)->empty()) login.word_similarity_threshold = **threshold;
    return login;
}

void ReaderCancel::set(connection::EmbeddedDbConnection* connection) {
    pg_cancel* made = nullptr;
    if (connection != nullptr && connection->native_handle() != nullptr)
        made = ::PQgetCancel(connection->native_handle());
    std::lock_guard lock(m_mutex);
    if (m_cancel != nullptr) ::PQfreeCancel(m_cancel);
    m_cancel = made;
}

void ReaderCancel::cancel_running() {
    std::lock_guard lock(m_mutex);
    if (m_cancel == nullptr) return;
    std::array<char, 256> error{};
    (void)::PQcancel(m_cancel, error.data(), static_cast<int>(error.size()));
}

Result<connection::EmbeddedDbConnection*> DbReaderConnection::get(const LoginSource& login) {
    if (m_connection && !worker_connection_alive(*m_connection)) drop_lost();
    if (m_connection) return &*m_connection;

    const ReaderLogin access = BC_TRY(login());
    auto conn = connection::EmbeddedDbConnection::connect(access.conninfo);
    if (!conn) return std::unexpected(std::move(conn).error().context("failed to connect for the read-only query"));
    if (access.word_similarity_threshold) {
        connection::DbServerError ignored;
        auto set = conn->query_once("SELECT set_config('pg_trgm.word_similarity_threshold', $1, false) AS v",
                                    {Json(*access.word_similarity_threshold)}, ignored);
        if (!set)
            return std::unexpected(std::move(set).error().context("failed to set up the read-only query's session"));
    }
    m_connection.emplace(std::move(*conn));
    m_cancel->set(&*m_connection);
    return &*m_connection;
}

void DbReaderConnection::drop_lost() {
    log::warn(log_target, "[db] the read-only query's connection was lost; reconnecting");
    close();
}

void DbReaderConnection::close() {
    m_cancel->set(nullptr);
    std::optional<connection::EmbeddedDbConnection> taken = std::move(m_connection);
    m_connection.reset();
    if (taken) taken->close();
}

namespace {

// The sandbox's run on the reader's connection. With `cells`, the fetched
// result goes there in place (when it is within the cap) and the rows are
// empty.
Result<connection::Rows> run_readonly(DbReaderConnection& reader_connection,
                                      const DbReaderConnection::LoginSource& login, std::string_view sql,
                                      const connection::Params& params, const connection::CellReader* cells) {
    bool over_cap = false;
    const connection::CellReader capped = [&](const connection::ResultCells& result) {
        // The cap is checked before anything is written.
        if (result.row_count() > readonly_query_row_cap) {
            over_cap = true;
            return;
        }
        (*cells)(result);
    };
    const connection::CellReader* read = cells != nullptr ? &capped : nullptr;
    connection::EmbeddedDbConnection* reader = BC_TRY(reader_connection.get(login));
    connection::DbServerError error;
    auto sent = readonly_send(*reader, sql, params, error, read);
    if (!sent.statements[ReadonlyBegin] && !reader->is_ready()) {
        // It died since the last look, before the text ran: once more on a
        // new connection.
        reader_connection.drop_lost();
        reader = BC_TRY(reader_connection.get(login));
        sent = readonly_send(*reader, sql, params, error, read);
    }
    Result<connection::Rows> rows = readonly_outcome(sent, error, sql, over_cap);
    for (auto& ended : sent.cleanup) {
        if (ended) continue;
        // A session in an unknown state is not used again.
        if (worker_connection_alive(*reader)) {
            reader_connection.close();
        } else {
            reader_connection.drop_lost();
        }
        if (rows) return std::unexpected(std::move(ended).error().context("failed to end the read-only query"));
        break;
    }
    return rows;
}

}  // namespace

Result<connection::Rows> run_readonly_query(DbReaderConnection& reader_connection,
                                            const DbReaderConnection::LoginSource& login,
                                            const ReadonlyQuery& request) {
    if (request.own_statement) {
        connection::EmbeddedDbConnection* reader = BC_TRY(reader_connection.get(login));
        auto rows = reader->query_rows(request.sql, request.params);
        if (rows && rows->size() > readonly_query_row_cap) {
            return fail("the read-only query returned more than {} rows", readonly_query_row_cap);
        }
        if (rows) return rows;
        // A failure (a lost connection included) is answered as the sandbox
        // words it: the statement, which only reads, runs there once more.
    }
    return run_readonly(reader_connection, login, request.sql, request.params, nullptr);
}

Result<std::string> run_readonly_query_text(DbReaderConnection& reader_connection,
                                            const DbReaderConnection::LoginSource& login,
                                            const ReadonlyQueryText& request) {
    std::string text;
    const connection::CellReader write = [&](const connection::ResultCells& result) { text = request.write(result); };
    BC_TRY(run_readonly(reader_connection, login, request.sql, request.params, &write));
    return text;
}

Result<std::optional<std::string>> run_active_context_id(DbReaderConnection& reader_connection,
                                                         const DbReaderConnection::LoginSource& login) {
    static constexpr std::string_view sql =
        "SELECT active_context_id::text AS active_context_id FROM app_state WHERE id = 1";
    connection::EmbeddedDbConnection* reader = BC_TRY(reader_connection.get(login));
    auto id = reader->query_optional_string(sql);
    if (!id && !reader->is_ready()) {
        // It died since the last look: once more on a new connection.
        reader_connection.drop_lost();
        reader = BC_TRY(reader_connection.get(login));
        id = reader->query_optional_string(sql);
    }
    if (!id) return std::unexpected(std::move(id).error().context("failed to read the active context"));
    return std::move(*id);
}

Result<connection::Rows> handle_readonly_query(DbWorkerContext& context, const ReadonlyQuery& request) {
    if (context.reader == nullptr) return fail(std::string("the read-only query has no connection of its own"));
    return run_readonly_query(
        *context.reader, [&] { return prepare_reader_login(context.connection); }, request);
}

Result<std::string> handle_readonly_query_text(DbWorkerContext& context, const ReadonlyQueryText& request) {
    if (context.reader == nullptr) return fail(std::string("the read-only query has no connection of its own"));
    return run_readonly_query_text(
        *context.reader, [&] { return prepare_reader_login(context.connection); }, request);
}

Result<std::optional<std::string>> handle_current_user_id(DbWorkerContext& context) {
    auto user = context.connection.query_optional_string(
        "SELECT last_authenticated_user_id::text AS last_authenticated_user_id FROM app_state WHERE id = 1");
    if (!user) return std::unexpected(std::move(user).error().context("failed to query sync SQL"));
    return std::move(*user);
}

}  // namespace bc::plugins::db::worker
