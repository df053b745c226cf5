#include "plugins/db/worker/worker.hpp"

#include <poll.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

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
    } else if constexpr (std::is_same_v<Kind, CurrentUserId>) {
        return handle_current_user_id(context);
    } else {
        return fail(fmt::format("{} is not available in this build", Kind::label));
    }
}

// The handler's outcome as a reply; an exception becomes an error reply.
template <class Kind>
DbReply<typename Kind::Value> worker_guarded(DbWorkerRuntime& runtime, DbWorkerContext& context, Kind& request) {
    try {
        Result<typename Kind::Value> result = worker_dispatch(runtime, context, request);
        if (!result) return std::unexpected(result.error().to_string());
        return std::move(*result);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{} failed: {}", Kind::label, e.what()));
    } catch (...) {
        return std::unexpected(fmt::format("{} failed: unknown exception", Kind::label));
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
    if (!opened) return std::unexpected(opened.error().to_string());
    connection::EmbeddedDbConnection* conn = runtime.connection();
    if (conn == nullptr) return std::unexpected(std::string(worker_not_opened_text));

    DbWorkerContext context{*conn, *opened};
    DbReply<Value> reply = worker_guarded(runtime, context, request);
    worker_end_open_transaction(*conn, Kind::label);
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
    auto opened = m_open();
    if (!opened) return std::unexpected(std::move(opened).error());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    m_opened_in_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    m_connection.emplace(std::move(*opened));
    return m_opened_in_ms;
}

void DbWorkerRuntime::close() {
    std::optional<connection::EmbeddedDbConnection> taken = std::move(m_connection);
    m_connection.reset();
    m_opened_in_ms = 0;
    if (taken) taken->close();
}

void run_worker(DbWorkerRuntime& runtime, DbWorkerReceiver receiver) {
    for (;;) {
        auto next = receiver.recv();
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

Result<connection::Rows> handle_readonly_query(DbWorkerContext& context, const ReadonlyQuery& request) {
    return context.connection.query_rows(request.sql, request.params);
}

Result<std::optional<std::string>> handle_current_user_id(DbWorkerContext& context) {
    auto user = context.connection.query_optional_string(
        "SELECT last_authenticated_user_id::text AS last_authenticated_user_id FROM app_state WHERE id = 1");
    if (!user) return std::unexpected(std::move(user).error().context("failed to query sync SQL"));
    return std::move(*user);
}

}  // namespace bc::plugins::db::worker
