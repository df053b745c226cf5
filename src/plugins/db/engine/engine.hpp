#pragma once

// The private PostgreSQL 15 server that the application owns.
//
// Layout of the database folder (`db` under the data root, mode 0700):
//   engine.lock          the folder's own lock (flock), held while an Engine lives
//   data/                the cluster (made by initdb in data.initdb-tmp/, renamed when complete)
//   run/                 the server's Unix socket folder (0700); a short /tmp/bc-pg-XXXXXX
//                        folder instead when run/.s.PGSQL.5432 would not fit in 107 bytes
//   lib/                 the copy of our `vector` module (dynamic_library_path)
//   server.log           the server's output (the previous run's is server.previous.log)
//
// As root, initdb and the server run as the `postgres` account, which then owns
// `db`; the data root (and parents the engine creates) get the search bit for
// others (0701: no listing) so that account can reach `db`. Every other parent
// must already be searchable by it, else open() fails saying which is not.
//
// Threads: an Engine is owned by one thread (the database thread); its methods are
// not thread-safe. initdb and the server are forked on the thread that
// EngineOptions::fork_on names (only the fork itself runs there; waiting happens on
// the calling thread), because the death signal belongs to the forking thread: when
// that thread ends, the server is told to shut down (fast shutdown).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

struct pg_conn;
struct pg_result;

namespace bc::plugins::db::engine {

// The database user that the cluster is made for; every OS user that may connect
// is mapped to it by peer authentication.
inline constexpr std::string_view database_user = "brindlecourt";
// The login that runs text written outside the application (the read-only
// query): no superuser, granted only what the worker gives it. The same OS
// user is mapped to it.
inline constexpr std::string_view reader_user = "brindlecourt_reader";
// The database that initdb makes and conninfo() names by default.
inline constexpr std::string_view default_database = "postgres";
// The file name of our vector module (and its name in LANGUAGE C ... AS).
inline constexpr std::string_view vector_module_name = "vector";

// Runs `job` on a long-lived thread and returns when it has run. The server's
// death signal (PR_SET_PDEATHSIG) is tied to that thread, so it must live as long
// as the server: typically the main thread or the database thread.
using ForkExecutor = std::function<void(const std::function<void()>& job)>;

// Whether the server is told to stop when its forking thread (or the application)
// goes away. Unset exists only so tests can leave an orphaned server behind.
enum class DeathSignal { Set, Unset };

// How hard the server works to survive a machine crash. Relaxed turns off
// fsync and full-page writes: only for throwaway clusters (tests, benchmarks),
// where an operating-system crash may lose or corrupt the cluster.
enum class Durability { Full, Relaxed };

struct EngineOptions {
    // The application's data root; the engine uses the folder `db` inside it.
    std::filesystem::path data_root;
    // The folder holding vector.so; empty when the server needs no module of ours.
    std::filesystem::path module_dir;
    // The PostgreSQL 15 programs (initdb, postgres).
    std::filesystem::path bin_dir = "/usr/lib/postgresql/15/bin";
    // Where the fork happens; null runs it on the calling thread, which must then
    // outlive the server.
    ForkExecutor fork_on;
    DeathSignal death_signal = DeathSignal::Set;
    // A shut-down cluster (the folder holding PG_VERSION) that a first open
    // copies instead of running initdb; see prepare_cluster_template.
    std::filesystem::path cluster_template;
    // Bounds for start-up (initdb, readiness) and for each stage of stop().
    std::chrono::milliseconds start_timeout{60000};
    std::chrono::milliseconds stop_timeout{10000};
    Durability durability = Durability::Full;
    // Server settings ("name=value") after the engine's own, which they
    // override: for a test server shared by many test processes.
    std::vector<std::string> server_settings;
};

class Engine {
public:
    // Opens the engine: creates the folders (0700), takes the folder's lock, makes
    // the cluster on first open, clears a stale lock file or an orphaned server
    // left by a crash, copies the vector module, starts the server and waits until
    // it accepts connections. Fails with "database folder <path> is in use by
    // another instance" when another Engine (any process) holds the folder.
    static Result<std::unique_ptr<Engine>> open(EngineOptions options);

    ~Engine();  // stop()
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::filesystem::path& db_dir() const { return m_db_dir; }
    const std::filesystem::path& data_dir() const { return m_data_dir; }
    const std::filesystem::path& socket_dir() const { return m_socket_dir; }
    const std::filesystem::path& module_dir() const { return m_lib_dir; }
    // A libpq connection string: host=<socket dir>, dbname, user, options='' (so
    // PGOPTIONS from the environment has no say) and client_encoding=UTF8.
    std::string conninfo(std::string_view dbname = default_database, std::string_view user = database_user) const;
    // What the server reports as its version (SELECT version()).
    const std::string& version_text() const { return m_version_text; }
    // The postmaster's process id (0 once stopped).
    pid_t server_pid() const { return m_pid; }

    // The connection that found the server ready (database_user, the default
    // database), for the first caller that wants one: a backend start fewer on
    // every open. Null after the first call.
    std::unique_ptr<pg_conn, void (*)(pg_conn*)> take_first_connection();

    // Whether the server is alive and accepts connections; notices a server that
    // died (reaps it) and then stays false.
    bool is_ready();

    // Stops the server: SIGINT (fast shutdown), then SIGQUIT and SIGKILL after
    // each stop timeout. Idempotent. Releases the folder's lock.
    Result<void> stop();

private:
    Engine() = default;

    EngineOptions m_options;
    std::filesystem::path m_db_dir;
    std::filesystem::path m_data_dir;
    std::filesystem::path m_socket_dir;
    std::filesystem::path m_lib_dir;
    bool m_socket_dir_is_fallback = false;
    std::string m_version_text;
    int m_lock_fd = -1;
    pid_t m_pid = 0;
    pg_conn* m_first_conn = nullptr;
};

// Makes `folder`/data, a cluster fresh from initdb with the engine's flags,
// unless one made with the same flags is there, and returns its path for
// EngineOptions::cluster_template. Concurrent callers (any process) wait on
// `folder`/template.lock for one initdb. Tests start many servers, and initdb
// is most of a first open's time. Only bin_dir, fork_on and start_timeout of
// `options` count.
Result<std::filesystem::path> prepare_cluster_template(const EngineOptions& options,
                                                       const std::filesystem::path& folder);

// Clears a libpq result when it goes out of scope.
struct PgResultCloser {
    void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultCloser>;

// The connection string of Engine::conninfo for any server socket: `host` is
// the socket folder (or a host name), `port` may be empty.
std::string socket_conninfo(std::string_view host, std::string_view port, std::string_view dbname,
                            std::string_view user);

// What pg_hba.conf and pg_ident.conf hold: peer authentication on the socket
// only, `client_user` mapped to database_user and to reader_user.
std::string hba_conf_text();
std::string ident_conf_text(std::string_view client_user);

// The SQL that creates the vector type in pg_catalog (input/output, typmod,
// binary forms, the implicit length-coercion cast that enforces VECTOR(n), and
// vector_dims). Functions are LANGUAGE C AS 'vector'; the server finds the
// module through dynamic_library_path.
std::string_view vector_type_sql();

// Creates the vector type's objects unless pg_catalog.vector exists, in one
// transaction. Fails with the server's message.
Result<void> install_vector_type(pg_conn* conn);

}  // namespace bc::plugins::db::engine
