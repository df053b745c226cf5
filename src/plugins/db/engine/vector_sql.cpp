/*
 * Installs a vector type into pg_catalog by running a fixed SQL script over a libpq connection.
 * The installer opens a transaction, takes an advisory lock, looks for the type and runs the
 * script just when it is absent, then commits. Each step runs only if the ones before it
 * succeeded, and a failure on the way rolls everything back, so a half-built type is never left
 * behind.
 */
#include <libpq-fe.h>

#include <string>

#include "plugins/db/engine/engine.hpp"

namespace bc::plugins::db::engine {

namespace {

// The order matters. The bare CREATE TYPE makes a shell that the input and output functions can
// name in their signatures, and the full CREATE TYPE then completes it from those functions. The
// coercion function and its cast come after, as they need the finished type.
constexpr std::string_view vector_sql_text = R"SQL(
CREATE TYPE pg_catalog.vector;
CREATE FUNCTION pg_catalog.vector_in(cstring, oid, integer) RETURNS pg_catalog.vector
  AS 'vector', 'vector_in' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pg_catalog.vector_out(pg_catalog.vector) RETURNS cstring
  AS 'vector', 'vector_out' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pg_catalog.vector_typmod_in(cstring[]) RETURNS integer
  AS 'vector', 'vector_typmod_in' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pg_catalog.vector_typmod_out(integer) RETURNS cstring
  AS 'vector', 'vector_typmod_out' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pg_catalog.vector_recv(internal, oid, integer) RETURNS pg_catalog.vector
  AS 'vector', 'vector_recv' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION pg_catalog.vector_send(pg_catalog.vector) RETURNS bytea
  AS 'vector', 'vector_send' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE TYPE pg_catalog.vector (
  INPUT = pg_catalog.vector_in,
  OUTPUT = pg_catalog.vector_out,
  TYPMOD_IN = pg_catalog.vector_typmod_in,
  TYPMOD_OUT = pg_catalog.vector_typmod_out,
  RECEIVE = pg_catalog.vector_recv,
  SEND = pg_catalog.vector_send,
  INTERNALLENGTH = VARIABLE,
  ALIGNMENT = int4,
  STORAGE = external
);
CREATE FUNCTION pg_catalog.vector(pg_catalog.vector, integer, boolean) RETURNS pg_catalog.vector
  AS 'vector', 'vector_coerce' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE CAST (pg_catalog.vector AS pg_catalog.vector)
  WITH FUNCTION pg_catalog.vector(pg_catalog.vector, integer, boolean) AS IMPLICIT;
CREATE FUNCTION pg_catalog.vector_dims(pg_catalog.vector) RETURNS integer
  AS 'vector', 'vector_dims' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
)SQL";

// Runs one simple query; the failure carries the server's message.
Result<void> vector_sql_exec(PGconn* conn, const char* sql) {
    PgResult result(::PQexec(conn, sql));
    ExecStatusType status = ::PQresultStatus(result.get());
    // Statements such as BEGIN or CREATE end in PGRES_COMMAND_OK, a SELECT in PGRES_TUPLES_OK. For
    // a script of several statements PQexec stops at the first error and returns that result, so
    // one check covers them all.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
    // The field is null when the error did not come from the server, for instance on a lost
    // connection; the connection's own message is used then.
    const char* primary = ::PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    return fail(std::string(primary != nullptr ? primary : ::PQerrorMessage(conn)));
}

}  // namespace

std::string_view vector_type_sql() { return vector_sql_text; }

Result<void> install_vector_type(PGconn* conn) {
    if (conn == nullptr) return fail("failed to install the vector type: no connection");
    // SET LOCAL and the transaction-scoped lock below need this transaction. Call with none open:
    // a nested BEGIN only warns, and the COMMIT would end the caller's.
    BC_TRY(vector_sql_exec(conn, "BEGIN").context("failed to install the vector type"));
    // Serialises concurrent installers; a transaction-scoped lock goes with COMMIT.
    // The shell type's notices are expected; keep them off the client's output.
    Result<void> done = vector_sql_exec(conn, "SET LOCAL client_min_messages = warning");
    // Taken before the lookup, so a second installer waits for the first to commit and then finds
    // the type.
    if (done) done = vector_sql_exec(conn, "SELECT pg_advisory_xact_lock(7243561)");
    if (done) {
        // to_regtype gives NULL for an unknown name instead of raising an error, which would abort
        // the transaction.
        PgResult found(::PQexec(conn, "SELECT to_regtype('pg_catalog.vector') IS NOT NULL"));
        bool exists = ::PQresultStatus(found.get()) == PGRES_TUPLES_OK && ::PQntuples(found.get()) == 1 &&
                      std::string_view(::PQgetvalue(found.get(), 0, 0)) == "t";
        if (!exists) done = vector_sql_exec(conn, std::string(vector_sql_text).c_str());
    }
    if (!done) {
        (void)vector_sql_exec(conn, "ROLLBACK");  // the first failure is the one to report
        return std::move(done).context("failed to install the vector type");
    }
    return vector_sql_exec(conn, "COMMIT").context("failed to install the vector type");
}

}  // namespace bc::plugins::db::engine
