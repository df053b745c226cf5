/*
 * Runs SQL over one libpq connection and turns the results into JSON rows or borrowed cell views.
 * The connection and transaction classes check that the session may be used, then hand the work to
 * EmbeddedDbSession, which holds the PGconn, the optional engine, the statement and type caches
 * and the listeners. A parameterised text is found or prepared, described, bound by its server
 * types, executed and checked, and its columns are then read by type. While a transaction is open,
 * the connection's own statement methods refuse, and the transaction reaches the session through a
 * raw pointer. Statements a transaction sent ahead leave libpq in pipeline mode, so they must be
 * settled before a synchronous call.
 */
#include "plugins/db/connection/connection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include "plugins/db/connection/pg_values.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::connection {
namespace {

constexpr std::string_view connection_closed_text = "the database connection is closed";
constexpr std::string_view connection_busy_text = "the database connection is in use by an open transaction";
constexpr std::string_view connection_finished_text = "the transaction is already finished";
// Counts distinct SQL texts, prepared or merely remembered. Remembering a 129th evicts the least
// recently used one.
constexpr std::size_t connection_cache_capacity = 128;

using ConnectionResult = engine::PgResult;

// Null becomes an empty string. Only the end is stripped, because libpq ends its messages with a
// newline.
std::string connection_trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// The server's primary message, coded with its SQLSTATE; libpq's own text
// when the server sent none (connection lost, out of memory).
Failure connection_error(PGconn* conn, const PGresult* r) {
    const char* primary = r != nullptr ? ::PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary != nullptr) {
        const char* state = ::PQresultErrorField(r, PG_DIAG_SQLSTATE);
        return Failure(primary).with_code(state != nullptr ? state : "");
    }
    // The connection's message is tried first, then the result's, then a fixed text, so this
    // fallback path does not return an empty failure.
    std::string text = connection_trimmed(::PQerrorMessage(conn));
    if (text.empty() && r != nullptr) text = connection_trimmed(::PQresultErrorMessage(r));
    if (text.empty()) text = "the database returned no result";
    return Failure(std::move(text));
}

// A null result counts as a failure, an empty query string as a success. PGRES_PIPELINE_ABORTED is
// not in the list either, so a caller that must tell a skipped statement from a failed one has to
// test for that status first.
bool connection_result_ok(const PGresult* r) {
    if (r == nullptr) return false;
    ExecStatusType s = ::PQresultStatus(r);
    return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK || s == PGRES_EMPTY_QUERY;
}

// Statements that cannot change how later SQL texts are described.
bool connection_keeps_statements(const PGresult* r) {
    // libpq declares the parameter non-const; the result is only read.
    const char* tag = ::PQcmdStatus(const_cast<PGresult*>(r));
    if (tag == nullptr) return false;
    std::string_view t(tag);
    for (std::string_view keep : {"SELECT", "INSERT", "UPDATE", "DELETE", "MERGE"}) {
        // The word must be the whole tag or be followed by a space. For "DELETE 3" the six letters
        // match and the next character is a space, so the cache is kept; "ALTER TABLE" matches
        // none of the words.
        if (t.starts_with(keep) && (t.size() == keep.size() || t[keep.size()] == ' ')) return true;
    }
    return false;
}

// libpq takes SQL as NUL-terminated text, so a NUL inside would silently cut the statement short.
// Texts are therefore refused before they are sent.
bool connection_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// The connection's state, kept at a stable address so that transactions may
// point at it while the connection object is moved.
class EmbeddedDbSession {
public:
    ~EmbeddedDbSession() { close(); }

    // May run more than once: each part is cleared as it is released, and ready() reports the
    // connection as closed from then on.
    void close() {
        // The client goes before its server: the connection is finished while the engine still
        // runs, and only then is the engine stopped.
        if (m_conn != nullptr) {
            ::PQfinish(m_conn);
            m_conn = nullptr;
        }
        if (m_engine) {
            (void)m_engine->stop();  // closing anyway; a server left behind is cleared at the next open
            m_engine.reset();
        }
        // A transaction object may still point at this session. With its sent statements dropped
        // and m_conn null, its next query gets the closed text from ready() and does not touch a
        // dead connection.
        m_in_transaction = false;
        m_in_flight.reset();
        m_answered.reset();
        // The server's prepared statements went with the connection.
        forget_statements();
        // forget_statements() may just have raised this flag, but no server session is left on
        // which DEALLOCATE ALL could run.
        m_deallocate_all = false;
        m_listeners.clear();
    }

    // Goes by the state libpq last saw and sends nothing, so a connection the server has dropped
    // can still pass here until a statement on it fails.
    Result<void> ready() const {
        if (m_conn == nullptr || ::PQstatus(m_conn) != CONNECTION_OK) return fail(std::string(connection_closed_text));
        return {};
    }

    // The check for the connection's own methods. The transaction's methods call ready() instead,
    // since for them the flag is rightly set.
    Result<void> ready_outside_transaction() const {
        BC_TRY(ready());
        if (m_in_transaction) return fail(std::string(connection_busy_text));
        return {};
    }

    // The methods that run SQL take m_conn as usable: the connection and transaction wrappers call
    // ready() or ready_outside_transaction() before them. listen() is the exception and checks for
    // itself.
    Result<Rows> query_rows(std::string_view sql, const Params& params);
    Result<void> query_cells(std::string_view sql, const Params& params, const CellReader& read);
    std::vector<Result<Rows>> query_rows_together(std::span<const Statement> statements);
    // query_rows_together left running: the outcomes are read by
    // settle_sent (which every other use of a transaction calls first) and
    // kept for take_together.
    Result<void> send_together(std::span<const Statement> statements);
    void settle_sent();
    std::vector<Result<Rows>> take_together();
    // Outcomes of a transaction's sent statements it never took.
    void drop_sent() {
        settle_sent();
        m_answered.reset();
    }
    // COMMIT and then `then_sql` (no parameters, outside the transaction) in
    // one round trip; the follow-up is not run when COMMIT fails.
    Result<ConnectionResult> commit_then(std::string_view then_sql, Result<void>& then_outcome);
    Result<void> execute_batch(std::string_view sql);
    // A statement of our own (BEGIN, COMMIT, LISTEN ...); returns its result.
    Result<ConnectionResult> exec(const std::string& sql);
    Result<void> listen(std::string_view channel, NotificationCallback callback);
    Result<Rows> query_once(std::string_view sql, const Params& params, DbServerError& error);
    EmbeddedDbConnection::Pipelined query_once_pipelined(std::span<const Statement> statements,
                                                         std::span<const std::string_view> cleanup,
                                                         DbServerError& error, const CellReader* last_cells);

    // Owned by the session: connection_session() puts it here and close() finishes it.
    PGconn* m_conn = nullptr;
    // Null for a connection made by connect(), which has no server of its own to stop.
    std::unique_ptr<engine::Engine> m_engine;
    // Raised by begin() once BEGIN and its settings have succeeded, and lowered before COMMIT or
    // ROLLBACK is sent, so a failing end does not leave the connection marked as busy.
    bool m_in_transaction = false;

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // A statement seen before: its parameter types as the server described
    // them and the name it is prepared under (empty for a statement without
    // parameters that ran once unprepared: it is prepared when it comes back).
    struct Prepared {
        // Owns the characters that the index key points at, so it must not change while the entry
        // is indexed.
        std::string sql;
        std::string name;
        std::vector<PgOid> param_types;
    };

    Prepared* find_statement(std::string_view sql);
    Prepared* remember_statement(std::string_view sql, std::string name, std::vector<PgOid> types);
    void forget_statement(std::string_view sql);
    // For use after a statement that may change how other texts are described. The types go too,
    // so references from type_of() are dead afterwards and column types must be looked up after
    // this call, not before. Nothing is sent now: the flag makes the next
    // release_stale_statements() drop the names in one go, the stale ones included.
    void forget_statements() {
        if (!m_statements.empty() || !m_stale_names.empty()) m_deallocate_all = true;
        m_statements.clear();
        m_statement_index.clear();
        m_stale_names.clear();
        m_types.clear();
    }
    void release_stale_statements();
    // A prepared statement's values rendered by its parameter types.
    struct Bound {
        // Empty selects the server's unnamed statement, as query_once() uses it.
        std::string name;
        // The rendered values one after another, each ended by a NUL. The texts "7" and "ab" are
        // stored as 7, NUL, a, b, NUL, with offsets 0 and 2.
        std::string buffer;
        // Offsets and not pointers, because the buffer may reallocate while it grows and its
        // characters may change address when a Bound is moved.
        std::vector<std::size_t> offsets;
        std::vector<bool> nulls;
        std::vector<const char*> values() const;
    };
    Result<Bound> bind(const Prepared& statement, const Params& params);
    // One statement through the cache; its successful result.
    Result<ConnectionResult> run(std::string_view sql, const Params& params);
    // What a prepared statement's result means for the cache; the error if it failed.
    Result<void> check(const std::string& sql, const PGresult* r);
    // check, then the rows.
    Result<Rows> finish(const std::string& sql, const PGresult* r) {
        BC_TRY(check(sql, r));
        return rows_of(r);
    }
    Result<std::string> prepare(const std::string& sql);
    Result<std::vector<PgOid>> describe(const std::string& name);
    const PgType& type_of(PgOid oid);
    bool lookup_type(PgOid oid, PgType& out, int depth);
    Rows rows_of(const PGresult* r);
    std::vector<const PgType*> column_types(const PGresult* r);
    void drain_notifications();
    // One pipelined run's answers so far (the steps of query_once_pipelined).
    struct PipelineRun {
        EmbeddedDbConnection::Pipelined& out;
        DbServerError& error;
        const CellReader* last_cells;
        // Set by the first error. Later results are then ignored, which leaves the "not run"
        // outcome they were given at the start.
        bool failed = false;
    };
    void settle_pipelined(PipelineRun& run, std::size_t i, const PGresult* r);
    void prepare_pipelined(PipelineRun& run, std::span<const Statement> statements,
                           const std::vector<std::string>& texts, std::size_t described, std::optional<Bound>& bound,
                           bool& lost);
    std::size_t send_pipelined(const std::vector<std::string>& texts, std::size_t next, std::size_t described,
                               const std::optional<Bound>& bound);
    // Statements of query_rows_together on their way: their texts, how many
    // were sent and whether the sync that ends them was.
    struct SentTogether {
        // Holds the unsent texts as well, so that answer_pipeline() can give each statement an
        // outcome.
        std::vector<std::string> sql;
        std::size_t sent = 0;
        bool synced = false;
    };
    // Sent in one pipeline when every statement is prepared already (its
    // types known); none when they must go one by one.
    std::optional<SentTogether> send_pipeline(std::span<const Statement> statements);
    std::vector<Result<Rows>> answer_pipeline(const SentTogether& sent);

    // At most one of these two is set: a batch whose results are still to be read, or outcomes
    // waiting for take_together(). settle_sent() turns the first into the second, and
    // send_together() refuses while either is set.
    std::optional<SentTogether> m_in_flight;
    std::optional<std::vector<Result<Rows>>> m_answered;

    // Most recently used first.
    std::list<Prepared> m_statements;
    // The keys are views of the sql inside the list nodes they lead to. Moving a node within the
    // list keeps its address, so the views stay valid; a node that is erased must have left the
    // index first.
    std::unordered_map<std::string_view, std::list<Prepared>::iterator, StringHash, std::equal_to<>> m_statement_index;
    // Prepared names no longer in use, deallocated before the next prepare
    // (not at once: a failed transaction refuses DEALLOCATE).
    std::vector<std::string> m_stale_names;
    bool m_deallocate_all = false;
    // Only ever counts up, so a statement name is not used twice in a session, even if an older
    // one was never deallocated.
    std::uint64_t m_next_statement = 0;
    // References to the values survive later insertions, which column_types() relies on when it
    // collects pointers while adding types. They end when forget_statements() clears the map.
    std::unordered_map<PgOid, PgType> m_types;
    // Callbacks by channel name. They are shared so that a delivery can copy the list cheaply and
    // keep each callback alive while it runs.
    std::map<std::string, std::vector<std::shared_ptr<const NotificationCallback>>, std::less<>> m_listeners;
};

// Also marks the entry as the most recently used. The splice relinks the node without moving it,
// so the index stays right. The pointer holds until the entry is forgotten or evicted.
EmbeddedDbSession::Prepared* EmbeddedDbSession::find_statement(std::string_view sql) {
    auto it = m_statement_index.find(sql);
    if (it == m_statement_index.end()) return nullptr;
    m_statements.splice(m_statements.begin(), m_statements, it->second);
    return &*it->second;
}

// `sql` must not be a view into the cache itself, because the entry with that text is erased
// before the new copy is made.
EmbeddedDbSession::Prepared* EmbeddedDbSession::remember_statement(std::string_view sql, std::string name,
                                                                   std::vector<PgOid> types) {
    // An older entry must go first: the index would keep its old key and two nodes would share one
    // text. This happens when commit_then() prepares a text that an earlier unprepared run
    // remembered without a name.
    forget_statement(sql);
    if (m_statements.size() >= connection_cache_capacity) {
        Prepared& last = m_statements.back();
        // The order matters: the name is saved for DEALLOCATE, then the index entry goes, whose
        // key points into last.sql, and the node goes last.
        if (!last.name.empty()) m_stale_names.push_back(std::move(last.name));
        m_statement_index.erase(std::string_view(last.sql));
        m_statements.pop_back();
    }
    m_statements.push_front(Prepared{std::string(sql), std::move(name), std::move(types)});
    // The key views the node's own copy, since the argument's text need not outlive the call.
    m_statement_index.emplace(std::string_view(m_statements.front().sql), m_statements.begin());
    return &m_statements.front();
}

// Does nothing for an unknown text. The list iterator is copied out first because erasing the
// index element destroys it, and a prepared name is queued so that the server can release it
// later.
void EmbeddedDbSession::forget_statement(std::string_view sql) {
    auto it = m_statement_index.find(sql);
    if (it == m_statement_index.end()) return;
    auto entry = it->second;
    if (!entry->name.empty()) m_stale_names.push_back(std::move(entry->name));
    m_statement_index.erase(it);
    m_statements.erase(entry);
}

void EmbeddedDbSession::release_stale_statements() {
    if (!m_deallocate_all && m_stale_names.empty()) return;
    // In a failed transaction nothing is sent and the names stay queued, so a later prepare tries
    // again.
    if (::PQtransactionStatus(m_conn) == PQTRANS_INERROR) return;
    std::string sql;
    // This cannot hit a name that is still cached: a named entry comes only from prepare(), which
    // calls here before it makes its name, and the cache was emptied when the flag was raised.
    if (m_deallocate_all) {
        sql = "DEALLOCATE ALL";
    } else {
        for (const auto& name : m_stale_names) sql += "DEALLOCATE " + name + ";";
    }
    // A name the server no longer knows is no reason to fail the statement.
    ConnectionResult r(::PQexec(m_conn, sql.c_str()));
    drain_notifications();
    // Cleared whatever the outcome, so a refused DEALLOCATE is not repeated before each later
    // prepare.
    m_deallocate_all = false;
    m_stale_names.clear();
}

Result<std::string> EmbeddedDbSession::prepare(const std::string& sql) {
    release_stale_statements();
    std::string name = "bc_s" + std::to_string(m_next_statement++);
    // No parameter types are passed: the server infers them, and describe() reads back what it
    // chose.
    ConnectionResult prepared(::PQprepare(m_conn, name.c_str(), sql.c_str(), 0, nullptr));
    drain_notifications();
    if (!connection_result_ok(prepared.get())) return fail(connection_error(m_conn, prepared.get()));
    return name;
}

// Returns one type OID per parameter, with $1 at index 0. The caller needs them before it can
// render a value.
Result<std::vector<PgOid>> EmbeddedDbSession::describe(const std::string& name) {
    ConnectionResult described(::PQdescribePrepared(m_conn, name.c_str()));
    drain_notifications();
    if (!connection_result_ok(described.get())) return fail(connection_error(m_conn, described.get()));
    int n = ::PQnparams(described.get());
    std::vector<PgOid> types(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) types[static_cast<std::size_t>(i)] = ::PQparamtype(described.get(), i);
    return types;
}

// Answers built-in types without the server and reads pg_type for the rest. A domain over int4
// comes out as int4, an array of an enum as Array with element kind Enum. False leaves the type
// unknown, and type_of() then treats it as text.
bool EmbeddedDbSession::lookup_type(PgOid oid, PgType& out, int depth) {
    if (pg_builtin_type(oid, out)) return true;
    // Bounds chains of domains and arrays: depths 0 to 4 may ask the server. Built-in types were
    // tested above, so one found at depth 5 still counts.
    if (depth > 4) return false;
    std::string oid_text = std::to_string(oid);
    const char* values[] = {oid_text.c_str()};
    // Sent directly and not through run(), because run() would change the statement cache in the
    // middle of another statement's work, and reading its rows would need type lookups again.
    ConnectionResult r(::PQexecParams(
        m_conn,
        "SELECT typtype, typcategory, typelem, typbasetype, typname FROM pg_catalog.pg_type WHERE oid = $1::oid", 1,
        nullptr, values, nullptr, nullptr, 0));
    drain_notifications();
    if (!r || ::PQresultStatus(r.get()) != PGRES_TUPLES_OK || ::PQntuples(r.get()) != 1) return false;
    std::string_view typtype = ::PQgetvalue(r.get(), 0, 0);
    std::string_view category = ::PQgetvalue(r.get(), 0, 1);
    PgOid elem = static_cast<PgOid>(std::strtoul(::PQgetvalue(r.get(), 0, 2), nullptr, 10));
    PgOid base = static_cast<PgOid>(std::strtoul(::PQgetvalue(r.get(), 0, 3), nullptr, 10));
    std::string name = ::PQgetvalue(r.get(), 0, 4);
    if (typtype == "d") {
        // A domain reads and writes as its base type.
        return lookup_type(base, out, depth + 1);
    }
    if (category == "A" && elem != 0) {
        PgType element;
        // PgType has room for one element kind, so an array whose element turns out to be an
        // array, for instance through a domain, is refused. An element named "mood" gives the name
        // "mood[]".
        if (!lookup_type(elem, element, depth + 1) || element.kind == PgKind::Array) return false;
        out = PgType{PgKind::Array, element.kind, element.name + "[]"};
        return true;
    }
    // A type created inside the database has no OID known beforehand, so vector is recognised by
    // its name and enums by typtype. Whatever is left is read and written as text.
    const PgKind kind = typtype == "e" ? PgKind::Enum : name == "vector" ? PgKind::Vector : PgKind::Text;
    out = PgType{kind, PgKind::Text, std::move(name)};
    return true;
}

// The reference is good until forget_statements() clears the types. Failed lookups are not stored:
// a lookup fails inside an aborted transaction, for example, and storing that would keep a known
// type as text after the transaction has ended.
const PgType& EmbeddedDbSession::type_of(PgOid oid) {
    auto it = m_types.find(oid);
    if (it != m_types.end()) return it->second;
    PgType type;
    if (!lookup_type(oid, type, 0)) {
        // Unknown here (or the lookup failed): plain text both ways, not remembered.
        static const PgType unknown{PgKind::Text, PgKind::Text, "unknown"};
        return unknown;
    }
    return m_types.emplace(oid, std::move(type)).first->second;
}

// May query the server for types not seen yet while `r` is held. That does no harm to `r`, since a
// PGresult does not depend on what the connection does next.
std::vector<const PgType*> EmbeddedDbSession::column_types(const PGresult* r) {
    std::vector<const PgType*> types(static_cast<std::size_t>(::PQnfields(r)));
    for (std::size_t c = 0; c < types.size(); ++c) types[c] = &type_of(::PQftype(r, static_cast<int>(c)));
    return types;
}

Rows EmbeddedDbSession::rows_of(const PGresult* r) {
    Rows rows;
    int ncols = ::PQnfields(r);
    int nrows = ::PQntuples(r);
    std::vector<int> order(static_cast<std::size_t>(ncols));
    const std::vector<const PgType*> types = column_types(r);
    for (int c = 0; c < ncols; ++c) order[static_cast<std::size_t>(c)] = c;
    // Members are appended in name order, so the columns are sorted once per result. With columns
    // b, a, b the order is 1, 0, 2, the names are a, b, b and only the last one repeats: two
    // members are reserved, and b ends up with the value of column 2.
    std::stable_sort(order.begin(), order.end(),
                     [r](int a, int b) { return std::strcmp(::PQfname(r, a), ::PQfname(r, b)) < 0; });
    // The names once per result. Equal names are neighbours after the stable
    // sort, so the last column of a name replaces the value in place.
    std::vector<std::string> names(order.size());
    std::vector<char> repeats(order.size(), 0);
    std::size_t distinct = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        names[k] = ::PQfname(r, order[k]);
        repeats[k] = k > 0 && names[k] == names[k - 1];
        if (!repeats[k]) ++distinct;
    }
    rows.reserve(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
        Json& row = rows.emplace_back(Json::value_t::object);
        auto& members = row.get_ref<Json::object_t&>();
        members.reserve(distinct);
        for (std::size_t k = 0; k < order.size(); ++k) {
            const int c = order[k];
            // A new Json is null, which is what an SQL NULL stays.
            Json value;
            if (!::PQgetisnull(r, i, c)) {
                std::string_view text(::PQgetvalue(r, i, c), static_cast<std::size_t>(::PQgetlength(r, i, c)));
                value = pg_column_value(text, *types[static_cast<std::size_t>(c)]);
            }
            if (repeats[k]) {
                members.back().second = std::move(value);
            } else {
                members.emplace_back(names[k], std::move(value));
            }
        }
    }
    return rows;
}

// Delivers the notifications libpq has picked up while reading from the server, which is why it
// follows the round trips. A notification for a channel without a listener is dropped.
void EmbeddedDbSession::drain_notifications() {
    if (m_conn == nullptr) return;
    // Notices that arrived while idle are still on the socket.
    if (!m_listeners.empty()) ::PQconsumeInput(m_conn);
    // All are collected before the first callback runs. A callback that calls listen() comes back
    // here through exec(), and must not find a queue that is only half read.
    std::vector<std::pair<std::string, std::string>> pending;
    while (PGnotify* n = ::PQnotifies(m_conn)) {
        pending.emplace_back(n->relname != nullptr ? n->relname : "", n->extra != nullptr ? n->extra : "");
        ::PQfreemem(n);
    }
    for (const auto& [channel, payload] : pending) {
        auto it = m_listeners.find(channel);
        if (it == m_listeners.end()) continue;
        // A copy: a callback may add listeners.
        auto callbacks = it->second;
        for (const auto& callback : callbacks) (*callback)(channel, payload);
    }
}

// Executes one statement through the cache. Take "SELECT 1" run three times: the first run goes
// unprepared and is remembered without a name, the second prepares it and executes it by name, the
// third only executes it. A text with parameters is prepared on its first run, as its types are
// needed to render the values.
Result<ConnectionResult> EmbeddedDbSession::run(std::string_view sql_view, const Params& params) {
    if (connection_has_nul(sql_view)) return fail("the SQL text contains a NUL character");
    std::string sql(sql_view);
    Prepared* statement = find_statement(sql);
    // PQexecParams accepts a single command, so a text holding several fails here; those belong in
    // execute_batch().
    if (statement == nullptr && params.empty()) {
        // Run once unprepared: it may be a statement that must not be kept.
        ConnectionResult r(::PQexecParams(m_conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
        drain_notifications();
        if (!connection_result_ok(r.get())) return fail(connection_error(m_conn, r.get()));
        if (connection_keeps_statements(r.get())) {
            remember_statement(sql, std::string(), {});
        } else {
            // A statement such as ALTER TABLE is not remembered, and the cached statements and
            // types may be out of date after it, so they are dropped.
            forget_statements();
        }
        return r;
    }
    if (statement == nullptr) {
        std::string name = BC_TRY(prepare(sql));
        auto types = describe(name);
        if (!types) {
            // The name exists on the server but no cache entry will hold it, so it is queued for
            // release here.
            m_stale_names.push_back(std::move(name));
            return std::unexpected(std::move(types).error());
        }
        statement = remember_statement(sql, std::move(name), std::move(*types));
    } else if (statement->name.empty()) {
        // No describe() is needed: the text has already run without values, so it takes no
        // parameters. If values are given now, bind() reports the mismatch in number.
        auto name = prepare(sql);
        if (!name) {
            forget_statement(sql);
            return std::unexpected(std::move(name).error());
        }
        statement->name = std::move(*name);
    }
    Bound bound = BC_TRY(bind(*statement, params));
    // These pointers lead into bound.buffer, so `bound` must stay in place until the statement has
    // been executed.
    const auto values = bound.values();
    ConnectionResult r(::PQexecPrepared(m_conn, bound.name.c_str(), static_cast<int>(values.size()), values.data(),
                                        nullptr, nullptr, 0));
    drain_notifications();
    // On failure this drops the cache entry, so the next run prepares the text anew.
    BC_TRY(check(sql, r.get()));
    return r;
}

Result<Rows> EmbeddedDbSession::query_rows(std::string_view sql, const Params& params) {
    ConnectionResult r = BC_TRY(run(sql, params));
    return rows_of(r.get());
}

namespace {
// A held result as cells, with the session's types of its columns.
class ConnectionCells final : public ResultCells {
public:
    // Borrows both the result and the types. The object is valid only while the result is held and
    // the session's type map has not been cleared, which is why it is handed to a reader and not
    // returned.
    ConnectionCells(const PGresult* r, std::vector<const PgType*> types) : m_result(r), m_types(std::move(types)) {}

    std::size_t row_count() const override { return static_cast<std::size_t>(::PQntuples(m_result)); }
    std::size_t column_count() const override { return m_types.size(); }
    std::string_view column_name(std::size_t column) const override {
        return ::PQfname(m_result, static_cast<int>(column));
    }
    Kind column_kind(std::size_t column) const override {
        const PgType& type = *m_types[column];
        switch (type.kind) {
            case PgKind::Bool: return Kind::Bool;
            // The three widths share one kind because integer_value() reads them all into 64 bits.
            case PgKind::Int2:
            case PgKind::Int4:
            case PgKind::Int8: return Kind::Integer;
            case PgKind::Float4:
            case PgKind::Float8: return Kind::Float;
            default: return pg_column_is_string(type) ? Kind::String : Kind::Other;
        }
    }
    bool is_null(std::size_t row, std::size_t column) const override {
        return ::PQgetisnull(m_result, static_cast<int>(row), static_cast<int>(column)) != 0;
    }
    // The typed getters do not test for NULL, for which libpq returns an empty text. Callers ask
    // is_null() first; otherwise a NULL reads as false from bool_value() and as 0 from
    // integer_value().
    std::string string_value(std::size_t row, std::size_t column) const override {
        return pg_column_string(text(row, column), *m_types[column]);
    }
    std::string_view string_text(std::size_t row, std::size_t column, std::string& scratch) const override {
        return pg_column_string_text(text(row, column), *m_types[column], scratch);
    }
    bool bool_value(std::size_t row, std::size_t column) const override {
        const std::string_view t = text(row, column);
        return t == "t" || t == "true";
    }
    std::int64_t integer_value(std::size_t row, std::size_t column) const override {
        const std::string_view t = text(row, column);
        std::int64_t v = 0;
        // On text that is no number `v` keeps its 0. The largest integer kind, Int8, fits the 64
        // bits exactly.
        std::from_chars(t.data(), t.data() + t.size(), v);
        return v;
    }
    std::optional<double> float_value(std::size_t row, std::size_t column) const override {
        const std::string_view t = text(row, column);
        double d = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        // The whole text must be a finite number. The server's NaN and Infinity do parse, but JSON
        // cannot express them, so they come back as nullopt.
        if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    Json value(std::size_t row, std::size_t column) const override {
        if (is_null(row, column)) return nullptr;
        return pg_column_value(text(row, column), *m_types[column]);
    }
    // Gives the server's own text for json and jsonb, without parsing it. For other types and for
    // NULL it returns nullopt, and value() still works.
    std::optional<std::string_view> json_text(std::size_t row, std::size_t column) const override {
        const PgKind kind = m_types[column]->kind;
        if ((kind != PgKind::Json && kind != PgKind::Jsonb) || is_null(row, column)) return std::nullopt;
        return text(row, column);
    }

private:
    std::string_view text(std::size_t row, std::size_t column) const {
        const int r = static_cast<int>(row);
        const int c = static_cast<int>(column);
        return {::PQgetvalue(m_result, r, c), static_cast<std::size_t>(::PQgetlength(m_result, r, c))};
    }

    const PGresult* m_result;
    std::vector<const PgType*> m_types;
};
}  // namespace

// The reader runs here, while the result is alive, and is not called when the statement fails.
// Views it obtains must not be kept after it returns.
Result<void> EmbeddedDbSession::query_cells(std::string_view sql, const Params& params, const CellReader& read) {
    ConnectionResult r = BC_TRY(run(sql, params));
    read(ConnectionCells(r.get(), column_types(r.get())));
    return {};
}

// To be called after the last append. The pointers end when the Bound is moved or changed. A NULL
// parameter must become a null pointer here: its offset was left at 0 and would otherwise pass the
// text of the first value.
std::vector<const char*> EmbeddedDbSession::Bound::values() const {
    std::vector<const char*> out(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) out[i] = nulls[i] ? nullptr : buffer.data() + offsets[i];
    return out;
}

Result<EmbeddedDbSession::Bound> EmbeddedDbSession::bind(const Prepared& statement, const Params& params) {
    // Copied: rendering may look up types, which must not touch the entry.
    Bound bound{statement.name, {}, std::vector<std::size_t>(params.size()), std::vector<bool>(params.size())};
    const std::vector<PgOid> types = statement.param_types;
    // A wrong number of values is caught before anything is executed. For three values of which
    // the second is null and the others render as "ab" and "5", the offsets are 0, 0 and 3, and
    // only the null mark tells the second from the first.
    if (types.size() != params.size()) {
        return fail("the statement takes {} parameters, but {} were given", types.size(), params.size());
    }
    // Every value is rendered into one buffer; offsets become pointers after.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Json& value = params[i];
        if (value.is_null()) {
            bound.nulls[i] = true;
            continue;
        }
        const PgType& type = type_of(types[i]);
        bound.offsets[i] = bound.buffer.size();
        // The position is passed as 1 for the first value, as SQL counts from $1.
        BC_TRY(pg_render_param(value, type, static_cast<int>(i + 1), bound.buffer));
        // libpq reads text parameters as C strings, so each one needs its own end.
        bound.buffer += '\0';
    }
    return bound;
}

// Must run before the result's column types are looked up, because a statement that changes the
// schema clears the type map here.
Result<void> EmbeddedDbSession::check(const std::string& sql, const PGresult* r) {
    if (!connection_result_ok(r)) {
        // Prepared afresh next time (the schema may have changed under it).
        forget_statement(sql);
        return fail(connection_error(m_conn, r));
    }
    if (!connection_keeps_statements(r)) forget_statements();
    return {};
}

namespace {
// Collects one segment of a pipeline: one result per statement sent, then
// its sync. A statement skipped after an earlier failure gives
// PGRES_PIPELINE_ABORTED.
std::vector<ConnectionResult> connection_pipeline_segment(PGconn* conn, std::size_t count) {
    std::vector<ConnectionResult> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ConnectionResult r(::PQgetResult(conn));
        // Each statement's result is followed by a null.
        while (PGresult* extra = ::PQgetResult(conn)) ::PQclear(extra);
        out.push_back(std::move(r));
    }
    // Stops right at the sync, so that the results of a following segment stay unread for the next
    // call. A null ends the loop too, when no sync is to come.
    while (PGresult* sync = ::PQgetResult(conn)) {
        const bool done = ::PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        ::PQclear(sync);
        if (done) break;
    }
    return out;
}

// A pipeline of one segment, collected and left.
std::vector<ConnectionResult> connection_pipeline_results(PGconn* conn, std::size_t count) {
    // The results come first because libpq refuses to leave pipeline mode while some are unread.
    auto out = connection_pipeline_segment(conn, count);
    ::PQexitPipelineMode(conn);
    return out;
}
}  // namespace

// A nullopt means that none of the statements was sent, so the caller may run them one by one
// without running one twice. After pipeline mode has been entered there is no way back to nullopt.
std::optional<EmbeddedDbSession::SentTogether> EmbeddedDbSession::send_pipeline(std::span<const Statement> statements) {
    if (statements.size() <= 1 || ::PQpipelineStatus(m_conn) != PQ_PIPELINE_OFF) return std::nullopt;
    std::vector<Bound> bound;
    bound.reserve(statements.size());
    for (const auto& statement : statements) {
        Prepared* known = find_statement(statement.sql);
        // A statement with parameters has a name after its first good run, one without after its
        // second, so the first rounds of a new batch go one by one.
        if (known == nullptr || known->name.empty()) return std::nullopt;
        // Binding comes before pipeline mode is entered, because it may look up a type and libpq
        // refuses synchronous queries in a pipeline.
        auto b = bind(*known, statement.params);
        // The error is not lost: running the statements one by one meets it again and reports it
        // at its own statement.
        if (!b) return std::nullopt;
        bound.push_back(std::move(*b));
    }
    if (::PQenterPipelineMode(m_conn) != 1) return std::nullopt;
    SentTogether out;
    out.sql.reserve(statements.size());
    for (const auto& statement : statements) out.sql.emplace_back(statement.sql);
    for (const auto& b : bound) {
        // Local pointers are enough, as libpq copies the values into its output buffer during the
        // send.
        const auto values = b.values();
        if (::PQsendQueryPrepared(m_conn, b.name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                  nullptr, 0) != 1) {
            break;
        }
        ++out.sent;
    }
    // All of it on the wire now, so that the server works while we do.
    out.synced = ::PQpipelineSync(m_conn) == 1 && ::PQflush(m_conn) == 0;
    return out;
}

// Gives one outcome per text. If the second of three statements fails, the first has its rows, the
// second its error and the third the "not run" text, whatever the server returned for it.
std::vector<Result<Rows>> EmbeddedDbSession::answer_pipeline(const SentTogether& sent) {
    // Without a sync no answers are awaited; the first statement then gets libpq's connection
    // error and the rest count as not run.
    auto results = connection_pipeline_results(m_conn, sent.synced ? sent.sent : 0);
    // Only after the pipeline has been left: a callback may call listen(), which needs a
    // synchronous LISTEN.
    drain_notifications();
    std::vector<Result<Rows>> out;
    out.reserve(sent.sql.size());
    bool failed = false;
    for (std::size_t i = 0; i < sent.sql.size(); ++i) {
        if (failed) {
            out.emplace_back(fail(std::string(statement_not_run_text)));
            continue;
        }
        if (i >= results.size()) {
            // Never sent: the connection refused it.
            out.emplace_back(fail(connection_error(m_conn, nullptr)));
            failed = true;
            continue;
        }
        out.push_back(finish(sent.sql[i], results[i].get()));
        failed = !out.back().has_value();
    }
    return out;
}

std::vector<Result<Rows>> EmbeddedDbSession::query_rows_together(std::span<const Statement> statements) {
    if (auto sent = send_pipeline(statements)) return answer_pipeline(*sent);
    return query_rows_one_by_one(statements, [this](std::string_view sql, const Params& params) {
        return query_rows(sql, params);
    });
}

Result<void> EmbeddedDbSession::send_together(std::span<const Statement> statements) {
    // One batch at a time: a second would overwrite outcomes that nobody has read.
    if (m_in_flight || m_answered) return fail(std::string(sent_not_taken_text));
    if (auto sent = send_pipeline(statements)) {
        m_in_flight = std::move(*sent);
    } else {
        // When the batch cannot be pipelined it runs here and now. Success of this method
        // therefore says nothing about the statements; their failures show up in take_together().
        m_answered = query_rows_one_by_one(statements, [this](std::string_view sql, const Params& params) {
            return query_rows(sql, params);
        });
    }
    return {};
}

// Reads the results and leaves pipeline mode, after which synchronous statements work again. It
// does nothing when no batch is on its way, so callers need not ask first.
void EmbeddedDbSession::settle_sent() {
    if (!m_in_flight) return;
    const SentTogether sent = std::move(*std::exchange(m_in_flight, std::nullopt));
    m_answered = answer_pipeline(sent);
}

// Empties the stored outcomes, which allows the next send_together(). Without a sent batch the
// list is empty.
std::vector<Result<Rows>> EmbeddedDbSession::take_together() {
    settle_sent();
    return std::exchange(m_answered, std::nullopt).value_or(std::vector<Result<Rows>>{});
}

Result<ConnectionResult> EmbeddedDbSession::commit_then(std::string_view then_sql, Result<void>& then_outcome) {
    // Set in advance, so that an early return on a failed COMMIT already leaves the right outcome.
    then_outcome = fail(std::string(statement_not_run_text));
    const std::string sql(then_sql);
    // Sent by name once prepared. It is prepared after its first good run,
    // outside the transaction: a failed prepare inside would abort it.
    std::string then_name;
    // It is sent with no values, so only a text known to take none may go by name.
    if (Prepared* known = find_statement(sql); known != nullptr && !known->name.empty() && known->param_types.empty()) {
        then_name = known->name;
    }
    if (::PQenterPipelineMode(m_conn) != 1) {
        ConnectionResult r = BC_TRY(exec("COMMIT"));
        // The server answers COMMIT of a failed transaction with the tag ROLLBACK, and the
        // follow-up is then left out on this slower path of two round trips.
        if (std::string_view(::PQcmdStatus(r.get())) == "COMMIT") {
            auto done = query_rows(sql, {});
            then_outcome = done ? Result<void>{} : Result<void>(std::unexpected(std::move(done).error()));
        }
        return r;
    }
    bool sent = ::PQsendQueryParams(m_conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    const bool then_sent =
        sent &&
        (then_name.empty() ? ::PQsendQueryParams(m_conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                           : ::PQsendQueryPrepared(m_conn, then_name.c_str(), 0, nullptr, nullptr, nullptr, 0)) == 1;
    const bool synced = ::PQpipelineSync(m_conn) == 1;
    // Waits for exactly as many results as were sent: two, one or none. Without a sync there would
    // be no end to read up to, so none are awaited.
    auto results = connection_pipeline_results(m_conn, synced ? (then_sent ? 2 : (sent ? 1 : 0)) : 0);
    drain_notifications();
    if (results.empty() || !connection_result_ok(results[0].get())) {
        return fail(connection_error(m_conn, results.empty() ? nullptr : results[0].get()));
    }
    if (results.size() > 1 && ::PQresultStatus(results[1].get()) != PGRES_PIPELINE_ABORTED) {
        if (connection_result_ok(results[1].get())) {
            then_outcome = {};
            if (then_name.empty() && connection_keeps_statements(results[1].get())) {
                // A failed prepare is ignored, since the follow-up itself has succeeded; the text
                // then goes unprepared again next time.
                if (auto name = prepare(sql); name) remember_statement(sql, std::move(*name), {});
            }
        } else {
            then_outcome = fail(connection_error(m_conn, results[1].get()));
            forget_statement(sql);
        }
    }
    // The tag is left to the caller, which tells a real COMMIT from a ROLLBACK by it.
    return std::move(results[0]);
}

// PQexec takes several statements in one text but no parameters, and returns the result of the
// last one it ran.
Result<void> EmbeddedDbSession::execute_batch(std::string_view sql) {
    if (connection_has_nul(sql)) return fail("the SQL text contains a NUL character");
    ConnectionResult r(::PQexec(m_conn, std::string(sql).c_str()));
    drain_notifications();
    // The one result cannot tell what the other statements of the batch did, so the cache is
    // dropped after each batch, a failed one included.
    forget_statements();
    if (!connection_result_ok(r.get())) return fail(connection_error(m_conn, r.get()));
    return {};
}

// Leaves the statement cache alone, so it suits statements that do not change how cached texts are
// described.
Result<ConnectionResult> EmbeddedDbSession::exec(const std::string& sql) {
    ConnectionResult r(::PQexec(m_conn, sql.c_str()));
    drain_notifications();
    if (!connection_result_ok(r.get())) return fail(connection_error(m_conn, r.get()));
    return r;
}

Result<void> EmbeddedDbSession::listen(std::string_view channel, NotificationCallback callback) {
    // A LISTEN takes effect at commit. Inside a transaction that is rolled back it would be
    // undone, while m_listeners still counted the channel as subscribed.
    BC_TRY(ready_outside_transaction());
    if (connection_has_nul(channel)) return fail("the channel name contains a NUL character");
    auto it = m_listeners.find(channel);
    if (it == m_listeners.end()) {
        // Quoting keeps upper and lower case as given, so the name in a notification matches the
        // key in m_listeners. Later callbacks on the same channel need no second LISTEN.
        char* quoted = ::PQescapeIdentifier(m_conn, channel.data(), channel.size());
        if (quoted == nullptr) return fail(connection_error(m_conn, nullptr));
        std::string sql = std::string("LISTEN ") + quoted;
        ::PQfreemem(quoted);
        // Sent before the channel is entered, so that after a failure no entry remains and the
        // next call tries LISTEN again.
        BC_TRY(exec(sql));
        it =
            m_listeners.emplace(std::string(channel), std::vector<std::shared_ptr<const NotificationCallback>>{}).first;
    }
    it->second.push_back(std::make_shared<const NotificationCallback>(std::move(callback)));
    return {};
}

// Runs a text without adding it to the cache, using the server's unnamed statement. `error`
// receives the SQLSTATE and position of a server failure; refusals made here, such as a wrong
// number of values, leave it untouched.
Result<Rows> EmbeddedDbSession::query_once(std::string_view sql_view, const Params& params, DbServerError& error) {
    if (connection_has_nul(sql_view)) return fail("the SQL text contains a NUL character");
    const std::string sql(sql_view);
    auto failed = [&](const PGresult* r) {
        if (r != nullptr) {
            const char* state = ::PQresultErrorField(r, PG_DIAG_SQLSTATE);
            const char* position = ::PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION);
            error.sqlstate = state != nullptr ? state : "";
            // The server counts characters from 1, so 0 means that no position was given.
            error.position = position != nullptr ? std::strtoul(position, nullptr, 10) : 0;
        }
        return fail(connection_error(m_conn, r));
    };
    // Cursor statements describe nothing differently afterwards.
    auto finished = [&](const PGresult* r) -> Result<Rows> {
        if (!connection_result_ok(r)) return failed(r);
        const std::string_view tag = ::PQcmdStatus(const_cast<PGresult*>(r));
        const bool cursor = tag.starts_with("DECLARE") || tag.starts_with("FETCH") || tag.starts_with("CLOSE") ||
                            tag.starts_with("MOVE");
        if (!cursor && !connection_keeps_statements(r)) forget_statements();
        return rows_of(r);
    };
    // The test is deliberately coarse. SELECT '$5' takes no parameter but goes the longer way with
    // parse, description and execution in turn, which gives the same rows. A real $1 without a
    // value ends in bind()'s count failure.
    if (params.empty() && sql.find('$') == std::string::npos) {
        // No parameter can be in it: parse, bind and run in one round trip.
        ConnectionResult r(::PQexecParams(m_conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
        drain_notifications();
        return finished(r.get());
    }
    ConnectionResult prepared(::PQprepare(m_conn, "", sql.c_str(), 0, nullptr));
    drain_notifications();
    if (!connection_result_ok(prepared.get())) return failed(prepared.get());
    ConnectionResult described(::PQdescribePrepared(m_conn, ""));
    drain_notifications();
    if (!connection_result_ok(described.get())) return failed(described.get());
    // A local entry that does not reach the cache; it only carries the types to bind().
    Prepared statement{sql, "", std::vector<PgOid>(static_cast<std::size_t>(::PQnparams(described.get())))};
    for (std::size_t i = 0; i < statement.param_types.size(); ++i) {
        statement.param_types[i] = ::PQparamtype(described.get(), static_cast<int>(i));
    }
    Bound bound = BC_TRY(bind(statement, params));
    const auto values = bound.values();
    ConnectionResult r(
        ::PQexecPrepared(m_conn, "", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
    drain_notifications();
    return finished(r.get());
}

namespace {

// The one statement of a pipeline that may take parameters (statements.size()
// when none does); nullopt, with the refusal in `out`, when a text is unusable.
// A statement may hold parameters when it has values or a '$' (as query_once).
std::optional<std::size_t> connection_pipeline_described(std::span<const Statement> statements,
                                                         EmbeddedDbConnection::Pipelined& out) {
    // The index one past the end stands for "none". With three statements of which only the second
    // has values, the result is 1.
    std::size_t described = statements.size();
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const auto& statement = statements[i];
        if (connection_has_nul(statement.sql)) {
            out.statements[i] = fail("the SQL text contains a NUL character");
            return std::nullopt;
        }
        if (statement.params.empty() && statement.sql.find('$') == std::string_view::npos) continue;
        if (described != statements.size()) {
            // The refusal goes to the second such statement; the others keep their "not run" text,
            // and nothing has been sent yet.
            out.statements[i] = fail(std::string("only one statement of a pipeline may take parameters"));
            return std::nullopt;
        }
        described = i;
    }
    return described;
}

bool connection_send_text(PGconn* conn, const std::string& sql) {
    return ::PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

}  // namespace

// Each result in query_once's terms; nothing more once a statement failed.
void EmbeddedDbSession::settle_pipelined(PipelineRun& run, std::size_t i, const PGresult* r) {
    if (run.failed) return;
    // Skipped by the server after an earlier error: the outcome keeps its "not run" text, and
    // `failed` is left for the statement that really failed.
    if (r != nullptr && ::PQresultStatus(r) == PGRES_PIPELINE_ABORTED) return;
    if (!connection_result_ok(r)) {
        if (r != nullptr) {
            const char* state = ::PQresultErrorField(r, PG_DIAG_SQLSTATE);
            const char* position = ::PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION);
            run.error.sqlstate = state != nullptr ? state : "";
            run.error.position = position != nullptr ? std::strtoul(position, nullptr, 10) : 0;
        }
        run.out.statements[i] = fail(connection_error(m_conn, r));
        run.failed = true;
        return;
    }
    const std::string_view tag = ::PQcmdStatus(const_cast<PGresult*>(r));
    const bool cursor =
        tag.starts_with("DECLARE") || tag.starts_with("FETCH") || tag.starts_with("CLOSE") || tag.starts_with("MOVE");
    // Comes before the column types are read below, because it clears the type map they point
    // into.
    if (!cursor && !connection_keeps_statements(r)) forget_statements();
    // The reader gets the last statement's cells directly, and an empty Rows then only marks
    // success.
    if (run.last_cells != nullptr && i + 1 == run.out.statements.size()) {
        (*run.last_cells)(ConnectionCells(r, column_types(r)));
        run.out.statements[i] = Rows{};
    } else {
        run.out.statements[i] = rows_of(r);
    }
}

// Ahead of the rest: the statements before the one with parameters, then its
// parse and description in a segment of their own, and its values bound.
void EmbeddedDbSession::prepare_pipelined(PipelineRun& run, std::span<const Statement> statements,
                                          const std::vector<std::string>& texts, std::size_t described,
                                          std::optional<Bound>& bound, bool& lost) {
    // Types must have come back before the values can be rendered, so this part costs a round trip
    // of its own, shared with the statements that come earlier.
    std::size_t sent = 0;
    for (; sent < described && connection_send_text(m_conn, texts[sent]); ++sent) {}
    const bool parsing = sent == described && ::PQsendPrepare(m_conn, "", texts[described].c_str(), 0, nullptr) == 1 &&
                         ::PQsendDescribePrepared(m_conn, "") == 1;
    lost = !parsing || ::PQpipelineSync(m_conn) != 1;
    // The two extra results are the parse and the description. With `described` at 1 they are
    // results 1 and 2, after the one earlier statement.
    auto results = connection_pipeline_segment(m_conn, lost ? 0 : sent + 2);
    for (std::size_t i = 0; i < results.size() && i < described; ++i) settle_pipelined(run, i, results[i].get());
    if (!lost && !run.failed) {
        const PGresult* parsed = results[described].get();
        const PGresult* description = results[described + 1].get();
        if (!connection_result_ok(parsed) || !connection_result_ok(description)) {
            // Reports whichever of the two failed; the description counts only when the parse went
            // well.
            settle_pipelined(run, described, connection_result_ok(parsed) ? description : parsed);
        } else {
            Prepared statement{texts[described], "",
                               std::vector<PgOid>(static_cast<std::size_t>(::PQnparams(description)))};
            for (std::size_t p = 0; p < statement.param_types.size(); ++p) {
                statement.param_types[p] = ::PQparamtype(description, static_cast<int>(p));
            }
            auto b = bind(statement, statements[described].params);
            if (!b) {
                // A failure on this side, without a server error to record. It still counts as the
                // run's failure, so the remaining statements are not sent.
                run.out.statements[described] = std::unexpected(std::move(b).error());
                run.failed = true;
            } else {
                bound = std::move(*b);
            }
        }
    }
    if (lost && !run.failed) {
        // The first statement that did not go out gets the connection's error. When the parse
        // itself was refused, `sent` equals `described` and the error lands there.
        run.out.statements[std::min(sent, described)] = fail(connection_error(m_conn, nullptr));
        run.failed = true;
    }
}

// Sends the statements from `next` on (the bound one as prepared); how many went.
std::size_t EmbeddedDbSession::send_pipelined(const std::vector<std::string>& texts, std::size_t next,
                                              std::size_t described, const std::optional<Bound>& bound) {
    // Counts from `next`, not from the start. A return value below texts.size() - next means that
    // the statement at next + sent was refused.
    std::size_t sent = 0;
    for (std::size_t i = next; i < texts.size(); ++i, ++sent) {
        const bool ok = bound && i == described
                            ? [&] {
                                  const auto values = bound->values();
                                  return ::PQsendQueryPrepared(m_conn, "", static_cast<int>(values.size()),
                                                               values.data(), nullptr, nullptr, 0) == 1;
                              }()
                            : connection_send_text(m_conn, texts[i]);
        if (!ok) break;
    }
    return sent;
}

EmbeddedDbConnection::Pipelined EmbeddedDbSession::query_once_pipelined(std::span<const Statement> statements,
                                                                        std::span<const std::string_view> cleanup,
                                                                        DbServerError& error,
                                                                        const CellReader* last_cells) {
    EmbeddedDbConnection::Pipelined out;
    // In advance each statement counts as not run and each cleanup as successful, so a return
    // before anything is sent leaves no failed cleanup behind.
    out.statements.assign(statements.size(), fail(std::string(statement_not_run_text)));
    out.cleanup.assign(cleanup.size(), Result<void>{});
    const auto found = connection_pipeline_described(statements, out);
    if (!found) return out;
    const std::size_t described = *found;
    // Nothing is sent when any text is unusable, so nothing needs cleaning up.
    const bool cleanup_has_nul = std::ranges::any_of(cleanup, connection_has_nul);
    // A refusal here goes to the first statement. With no statements at all the cleanup is not run
    // either.
    if (statements.empty() || cleanup_has_nul || ::PQpipelineStatus(m_conn) != PQ_PIPELINE_OFF ||
        ::PQenterPipelineMode(m_conn) != 1) {
        if (!statements.empty()) {
            out.statements.front() = cleanup_has_nul ? fail("the SQL text contains a NUL character")
                                                     : fail(connection_error(m_conn, nullptr));
        }
        return out;
    }
    std::vector<std::string> texts;
    texts.reserve(statements.size());
    // Copies, because the statements hold views and libpq needs NUL-terminated texts.
    for (const Statement& statement : statements) texts.emplace_back(statement.sql);
    PipelineRun run{out, error, last_cells};

    std::size_t next = 0;
    std::optional<Bound> bound;
    bool lost = false;
    if (described < statements.size()) {
        prepare_pipelined(run, statements, texts, described, bound, lost);
        // The statements before it are done. The bound one is now the first to be sent, and has to
        // be: each plain text sent after it parses into the unnamed statement and replaces it.
        next = described;
    }

    // The rest of the statements, unless one failed already; then the cleanup.
    const std::size_t sent = run.failed ? 0 : send_pipelined(texts, next, described, bound);
    // Ends the statements' segment, even an empty one. After an error the server skips everything
    // up to the next sync, so the cleanup needs its own segment to run when a statement has
    // failed.
    lost = lost || ::PQpipelineSync(m_conn) != 1;
    std::size_t cleanup_sent = 0;
    std::vector<std::string> cleanup_texts(cleanup.begin(), cleanup.end());
    for (; !lost && cleanup_sent < cleanup_texts.size() && connection_send_text(m_conn, cleanup_texts[cleanup_sent]);
         ++cleanup_sent) {}
    const bool cleanup_synced = !lost && ::PQpipelineSync(m_conn) == 1;
    // Results are read only now, after the cleanup has gone out, so both segments share one round
    // trip.
    auto results = connection_pipeline_segment(m_conn, lost ? 0 : sent);
    for (std::size_t i = 0; i < results.size(); ++i) settle_pipelined(run, next + i, results[i].get());
    // With four statements, `next` at 1 and two sent, 2 is less than 3 and the statement at index
    // 3 gets the connection's error.
    if (!run.failed && sent < statements.size() - next) {
        out.statements[next + sent] = fail(connection_error(m_conn, nullptr));
    }
    auto ended = connection_pipeline_segment(m_conn, cleanup_synced ? cleanup_sent : 0);
    ::PQexitPipelineMode(m_conn);
    drain_notifications();
    // A cleanup statement that was not sent, or was skipped after an earlier cleanup failed,
    // counts as failed here. This loop does not touch the statements' own outcomes.
    for (std::size_t i = 0; i < cleanup.size(); ++i) {
        const PGresult* r = i < ended.size() ? ended[i].get() : nullptr;
        if (!connection_result_ok(r)) {
            out.cleanup[i] = fail(connection_error(m_conn, r));
        } else if (!connection_keeps_statements(r)) {
            forget_statements();
        }
    }
    return out;
}

// ---- EmbeddedDbConnection

namespace {
// libpq calls this for each notice. The message ends with a newline, which is trimmed for the log.
void connection_log_notice(void*, const char* message) {
    log::write(log::Level::Warn, "brindlecourt_lib::plugins::db::connection",
               fmt::format("[db] {}", connection_trimmed(message)));
}
}  // namespace

EmbeddedDbConnection::EmbeddedDbConnection(std::unique_ptr<EmbeddedDbSession> session)
    : m_session(std::move(session)) {}
// Defaulted here, where EmbeddedDbSession is a complete type, because destroying the unique_ptr
// needs its full definition.
EmbeddedDbConnection::EmbeddedDbConnection(EmbeddedDbConnection&&) noexcept = default;
EmbeddedDbConnection& EmbeddedDbConnection::operator=(EmbeddedDbConnection&&) noexcept = default;
EmbeddedDbConnection::~EmbeddedDbConnection() = default;

namespace {
// A session over `conn` (owned from here on), set up as every statement expects.
Result<std::unique_ptr<EmbeddedDbSession>> connection_session(PGconn* conn) {
    // The session takes the connection over before the first check, so each failing return below
    // also finishes it.
    auto session = std::make_unique<EmbeddedDbSession>();
    session->m_conn = conn;
    // PQconnectdb returns null only when memory runs out; a failed connection is an object with a
    // bad status.
    if (session->m_conn == nullptr) return fail("out of memory while connecting to the database");
    if (::PQstatus(session->m_conn) != CONNECTION_OK)
        return fail(connection_trimmed(::PQerrorMessage(session->m_conn)));
    if (::PQsetClientEncoding(session->m_conn, "UTF8") != 0) {
        return fail(connection_trimmed(::PQerrorMessage(session->m_conn)));
    }
    // The server's warnings go to the log, not to the process's stderr.
    ::PQsetNoticeProcessor(session->m_conn, connection_log_notice, nullptr);
    // Rows depend on these: RFC 3339 timestamps in UTC, exact shortest floats.
    // Notices (such as "trigger ... does not exist, skipping") are noise.
    BC_TRY(session->exec(
        "SET TimeZone = 'UTC'; SET DateStyle = 'ISO'; SET extra_float_digits = 1; SET client_min_messages = warning"));
    return session;
}
}  // namespace

Result<EmbeddedDbConnection> EmbeddedDbConnection::connect(const std::string& conninfo) {
    return EmbeddedDbConnection(BC_TRY(connection_session(::PQconnectdb(conninfo.c_str()))));
}

Result<EmbeddedDbConnection> EmbeddedDbConnection::open(engine::EngineOptions options) {
    // Read now, because `options` is moved away in the next statement.
    bool with_vector = !options.module_dir.empty();
    std::unique_ptr<engine::Engine> db = BC_TRY(engine::Engine::open(std::move(options)));
    // The engine may hand over a connection it already has; without one, a new one is made from
    // its conninfo. After release() the pointer belongs to connection_session().
    PGconn* first = db->take_first_connection().release();
    EmbeddedDbConnection connection(
        BC_TRY(connection_session(first != nullptr ? first : ::PQconnectdb(db->conninfo().c_str()))));
    // pg_catalog is searched whatever the search_path says, so the extension's functions and
    // operators are found without naming a schema.
    BC_TRY(connection.m_session->exec("CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA pg_catalog"));
    if (with_vector) BC_TRY(engine::install_vector_type(connection.m_session->m_conn));
    // Moved in last. If a step above fails, the locals are destroyed in reverse order: the client
    // connection first, then the engine. From here on close() keeps that same order.
    connection.m_session->m_engine = std::move(db);
    return connection;
}

// A moved-from connection has no session and counts as closed. An open transaction does not make
// this false.
bool EmbeddedDbConnection::is_ready() const { return m_session && m_session->ready().has_value(); }

void EmbeddedDbConnection::close() {
    if (m_session) m_session->close();
}

// Still owned by the session: the caller must not finish it, and it is null after close().
pg_conn* EmbeddedDbConnection::native_handle() const { return m_session ? m_session->m_conn : nullptr; }

Result<Rows> EmbeddedDbConnection::do_query_rows(std::string_view sql, const Params& params) {
    if (!m_session) return fail(std::string(connection_closed_text));
    BC_TRY(m_session->ready_outside_transaction());
    return m_session->query_rows(sql, params);
}

Result<void> EmbeddedDbConnection::do_query_cells(std::string_view sql, const Params& params, const CellReader& read) {
    if (!m_session) return fail(std::string(connection_closed_text));
    BC_TRY(m_session->ready_outside_transaction());
    return m_session->query_cells(sql, params, read);
}

Result<Rows> EmbeddedDbConnection::query_once(std::string_view sql, const Params& params, DbServerError& error) {
    // Cleared first, so that a failure without a server error does not show the details of an
    // earlier one.
    error = DbServerError{};
    if (!m_session) return fail(std::string(connection_closed_text));
    BC_TRY(m_session->ready_outside_transaction());
    return m_session->query_once(sql, params, error);
}

EmbeddedDbConnection::Pipelined EmbeddedDbConnection::query_once_pipelined(std::span<const Statement> statements,
                                                                           std::span<const std::string_view> cleanup,
                                                                           DbServerError& error,
                                                                           const CellReader* last_cells) {
    error = DbServerError{};
    Result<void> usable =
        m_session ? m_session->ready_outside_transaction() : fail(std::string(connection_closed_text));
    // Same shape as after a real run: the first statement carries the reason, the rest are "not
    // run" and the cleanups count as successful, as nothing was begun.
    if (!usable) {
        Pipelined out;
        out.statements.assign(statements.size(), fail(std::string(statement_not_run_text)));
        if (!statements.empty()) out.statements.front() = std::unexpected(usable.error());
        out.cleanup.assign(cleanup.size(), Result<void>{});
        return out;
    }
    return m_session->query_once_pipelined(statements, cleanup, error, last_cells);
}

Result<void> EmbeddedDbConnection::do_execute_batch(std::string_view sql) {
    if (!m_session) return fail(std::string(connection_closed_text));
    BC_TRY(m_session->ready_outside_transaction());
    return m_session->execute_batch(sql);
}

namespace {
// `text` as an SQL string literal, quoted by libpq for this connection.
Result<std::string> connection_literal(pg_conn* conn, std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return fail(std::string("a setting must not contain a NUL character"));
    // The returned text includes the surrounding quotes, so it can go straight into a statement.
    // It is libpq's memory and is freed after the copy.
    char* quoted = ::PQescapeLiteral(conn, text.data(), text.size());
    if (quoted == nullptr) return fail(connection_trimmed(::PQerrorMessage(conn)));
    std::string out(quoted);
    ::PQfreemem(quoted);
    return out;
}
}  // namespace

Result<EmbeddedDbTransaction> EmbeddedDbConnection::begin() { return begin(LocalSettings{}); }

Result<EmbeddedDbTransaction> EmbeddedDbConnection::begin(LocalSettings settings) {
    if (!m_session) return fail(std::string(connection_closed_text));
    BC_TRY(m_session->ready_outside_transaction());
    std::string sql = "BEGIN";
    for (const auto& [name, value] : settings) {
        // One setting a = b gives BEGIN; SELECT set_config('a', 'b', true), all in one round trip.
        // The final true limits the setting to this transaction. A setting that cannot be quoted
        // returns from here, before BEGIN has been sent.
        sql += "; SELECT set_config(" + BC_TRY(connection_literal(m_session->m_conn, name)) + ", " +
               BC_TRY(connection_literal(m_session->m_conn, value)) + ", true)";
    }
    auto begun = m_session->exec(sql);
    if (!begun) {
        // BEGIN may have taken effect before a setting failed.
        (void)m_session->exec("ROLLBACK");  // the failure of BEGIN is the one to report
        return std::unexpected(std::move(begun).error());
    }
    m_session->m_in_transaction = true;
    // The transaction holds a plain pointer, so the session must outlive it. Moving the connection
    // is fine, as the session stays where it is.
    return EmbeddedDbTransaction(m_session.get());
}

Result<void> EmbeddedDbConnection::listen(std::string_view channel, NotificationCallback callback) {
    if (!m_session) return fail(std::string(connection_closed_text));
    return m_session->listen(channel, std::move(callback));
}

// ---- EmbeddedDbTransaction

EmbeddedDbTransaction::EmbeddedDbTransaction(EmbeddedDbTransaction&& other) noexcept
    : DbExecutor(other), m_session(std::exchange(other.m_session, nullptr)) {}

EmbeddedDbTransaction::~EmbeddedDbTransaction() {
    // A finished or moved-from transaction has a null session, so nothing is rolled back twice.
    if (m_session != nullptr) (void)rollback();  // a destructor cannot report; a broken session fails its next use
}

Result<void> EmbeddedDbTransaction::commit() {
    if (m_session == nullptr) return fail(std::string(connection_finished_text));
    // The pointer is given up first, so the transaction counts as finished however the rest goes:
    // a second commit is refused and the destructor sends nothing.
    EmbeddedDbSession* session = std::exchange(m_session, nullptr);
    // A batch still on its way must be read before COMMIT can be sent. Its outcomes are discarded,
    // but a failed statement in it still shows, as the COMMIT is then answered with ROLLBACK.
    session->drop_sent();
    session->m_in_transaction = false;
    BC_TRY(session->ready());
    ConnectionResult r = BC_TRY(session->exec("COMMIT"));
    // COMMIT of a failed transaction succeeds as a ROLLBACK.
    if (std::string_view(::PQcmdStatus(r.get())) != "COMMIT") {
        return fail("the transaction was rolled back because a statement in it failed");
    }
    return {};
}

Result<void> EmbeddedDbTransaction::commit_then(std::string_view then_sql, Result<void>& then_outcome) {
    then_outcome = fail(std::string(statement_not_run_text));
    if (m_session == nullptr) return fail(std::string(connection_finished_text));
    // Checked before the session is given up, so after this refusal the transaction is still open
    // and can be committed or rolled back.
    if (connection_has_nul(then_sql)) return fail("the SQL text contains a NUL character");
    EmbeddedDbSession* session = std::exchange(m_session, nullptr);
    session->drop_sent();
    session->m_in_transaction = false;
    BC_TRY(session->ready());
    ConnectionResult r = BC_TRY(session->commit_then(then_sql, then_outcome));
    if (std::string_view(::PQcmdStatus(r.get())) != "COMMIT") {
        return fail("the transaction was rolled back because a statement in it failed");
    }
    return {};
}

Result<void> EmbeddedDbTransaction::rollback() {
    if (m_session == nullptr) return fail(std::string(connection_finished_text));
    EmbeddedDbSession* session = std::exchange(m_session, nullptr);
    session->drop_sent();
    session->m_in_transaction = false;
    BC_TRY(session->ready());
    BC_TRY(session->exec("ROLLBACK"));
    return {};
}

Result<Rows> EmbeddedDbTransaction::do_query_rows(std::string_view sql, const Params& params) {
    if (m_session == nullptr) return fail(std::string(connection_finished_text));
    // Reads a batch sent ahead, since libpq takes no synchronous statement in pipeline mode. Its
    // outcomes are kept for take_together().
    m_session->settle_sent();
    BC_TRY(m_session->ready());
    return m_session->query_rows(sql, params);
}

Result<void> EmbeddedDbTransaction::do_query_cells(std::string_view sql, const Params& params, const CellReader& read) {
    if (m_session == nullptr) return fail(std::string(connection_finished_text));
    m_session->settle_sent();
    BC_TRY(m_session->ready());
    return m_session->query_cells(sql, params, read);
}

std::vector<Result<Rows>> EmbeddedDbTransaction::do_query_rows_together(std::span<const Statement> statements) {
    Result<void> usable = m_session ? m_session->ready() : fail(std::string(connection_finished_text));
    // Here each statement gets the same reason, unlike a failure during the run, where the later
    // ones are marked as not run.
    if (!usable) return std::vector<Result<Rows>>(statements.size(), Result<Rows>(std::unexpected(usable.error())));
    m_session->settle_sent();
    return m_session->query_rows_together(statements);
}

Result<void> EmbeddedDbTransaction::do_send_together(std::span<const Statement> statements) {
    if (m_session == nullptr) return fail(std::string(connection_finished_text));
    BC_TRY(m_session->ready());
    // Does not settle first: a batch that was sent and not taken makes the session refuse this
    // one.
    return m_session->send_together(statements);
}

std::vector<Result<Rows>> EmbeddedDbTransaction::do_take_together() {
    // There is no place for a failure text here, so a finished transaction returns an empty list.
    if (m_session == nullptr) return {};
    return m_session->take_together();
}

Result<void> EmbeddedDbTransaction::do_execute_batch(std::string_view sql) {
    if (m_session == nullptr) return fail(std::string(connection_finished_text));
    m_session->settle_sent();
    BC_TRY(m_session->ready());
    return m_session->execute_batch(sql);
}

}  // namespace bc::plugins::db::connection
