/*
 * Starts real PostgreSQL servers through the engine and checks the files they leave, the logins
 * they accept, the vector type and the recovery after crashes. Tests build their options with
 * engine_test_options(), which points at one template cluster prepared once per process, so
 * opening is quick; a test that needs initdb itself clears that path. Each data root sits in a
 * temporary folder declared before the engines and connections that use it, so the servers have
 * stopped by the time the folder is removed. Helpers report failure as a plain value (null, 0,
 * empty text or an "ERROR: " string), which the tests then assert on.
 */
#include "plugins/db/engine/engine.hpp"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "util/failure.hpp"

namespace bc::plugins::db::engine {
namespace {

namespace fs = std::filesystem;

// A fresh folder under /tmp that the postgres account can search (as root the
// server runs as that account), removed when the test ends.
class EngineTestFolder {
public:
    // mkdtemp() writes the real name over the X characters in `pattern` itself. It makes the
    // folder 0700, so the chmod to 0711 is what lets another account pass through without listing
    // it. If mkdtemp() fails, the path stays empty.
    EngineTestFolder() {
        std::string pattern = "/tmp/bc-engine-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
            ::chmod(m_path.c_str(), 0711);
        }
    }
    // Takes an error_code so that a failed removal cannot throw out of a destructor. An empty path
    // means that the folder was never made, and nothing is removed.
    ~EngineTestFolder() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The build's shared cluster: only the tests of initdb itself run it.
const fs::path& engine_test_template() {
    // A function-local static, so the template is prepared on the first call and every later call
    // in this process gets the same path. On failure the path is empty, and opens then run initdb
    // instead of copying.
    static const fs::path path = [] {
        auto made = prepare_cluster_template(EngineOptions{}, BC_TEST_CLUSTER_TEMPLATE_DIR);
        EXPECT_TRUE(made.has_value()) << made.error().to_string();
        return made ? *made : fs::path();
    }();
    return path;
}

EngineOptions engine_test_options(const fs::path& root) {
    EngineOptions options;
    options.data_root = root;
    options.cluster_template = engine_test_template();
    options.module_dir = BC_TEST_VECTOR_MODULE_DIR;
    options.start_timeout = std::chrono::milliseconds(60000);
    options.stop_timeout = std::chrono::milliseconds(10000);
    return options;
}

// The permission bits with setuid, setgid and sticky, without the file type. A path that cannot be
// read gives 0, which matches none of the modes that the tests expect.
unsigned engine_test_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Reads the state letter from /proc/<pid>/stat. The command name before it stands in parentheses
// and may itself hold spaces or ')', so the search runs from the end: in "42 (postgres) Z 1" the
// last ')' is at index 12 and the state at 14. A process without an entry reads as empty text and
// counts as gone. So does a zombie, because a killed server keeps its entry until its parent reaps
// it.
bool engine_test_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Waits (bounded, as a failure guard only) until a process has gone.
bool engine_test_wait_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine_test_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct PgConnCloser {
    void operator()(PGconn* c) const { ::PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, PgConnCloser>;

// PQconnectdb() hands back a connection object even when the login failed, so callers look at
// PQstatus() or at the result of their first query.
Connection engine_test_connect(const Engine& engine) { return Connection(::PQconnectdb(engine.conninfo().c_str())); }

// The first value of the first row, or "ERROR: <primary message>".
std::string engine_test_query(PGconn* conn, const std::string& sql) {
    PGresult* r = ::PQexec(conn, sql.c_str());
    std::string out;
    ExecStatusType status = ::PQresultStatus(r);
    if (status == PGRES_TUPLES_OK) {
        // A query without rows and a NULL value both give an empty string. The value is copied
        // into `out` because PQclear() frees the memory it points to.
        out = ::PQntuples(r) > 0 ? ::PQgetvalue(r, 0, 0) : "";
    } else if (status == PGRES_COMMAND_OK) {
        out = "OK";
    } else {
        // The primary message leaves out severity, detail and hint, so expected errors can be
        // compared whole. It is null when the error did not come from the server, such as a lost
        // connection; the connection's own message is used then.
        const char* primary = ::PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        out = std::string("ERROR: ") + (primary != nullptr ? primary : ::PQerrorMessage(conn));
    }
    ::PQclear(r);
    return out;
}

// Records a test failure and returns null when open() fails, so callers must assert on the pointer
// before using it. With `from_template` false the template path is cleared and a first open has to
// run initdb.
std::unique_ptr<Engine> engine_test_open(const fs::path& root, bool from_template = true) {
    EngineOptions options = engine_test_options(root);
    if (!from_template) options.cluster_template.clear();
    auto engine = Engine::open(std::move(options));
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().to_string());
    return engine ? std::move(*engine) : nullptr;
}

TEST(Engine, FirstOpenMakesAPrivateClusterAndReopenKeepsIt) {
    EngineTestFolder folder;
    fs::path root = folder.path() / "data-root";
    {
        auto engine = engine_test_open(root, false);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->db_dir(), root / "db");
        EXPECT_EQ(engine_test_mode(root), ::geteuid() == 0 ? 0701u : 0700u);
        EXPECT_EQ(engine_test_mode(root / "db"), 0700u);
        EXPECT_EQ(engine_test_mode(engine->data_dir()), 0700u);
        EXPECT_EQ(engine_test_mode(engine->socket_dir()), 0700u);
        // The socket path fits here: 26 bytes of temporary folder, 10 for "/data-root" and 21 for
        // "/db/run/.s.PGSQL.5432" make 57, under the limit of 107.
        EXPECT_EQ(engine->socket_dir(), root / "db" / "run");
        EXPECT_FALSE(fs::exists(root / "db" / "data.initdb-tmp"));
        EXPECT_TRUE(engine->is_ready());
        // rfind() with position 0 can match only at the start, so this is a prefix test that
        // accepts any minor release of 15.
        EXPECT_EQ(engine->version_text().rfind("PostgreSQL 15.", 0), 0u) << engine->version_text();

        Connection conn = engine_test_connect(*engine);
        ASSERT_EQ(::PQstatus(conn.get()), CONNECTION_OK) << ::PQerrorMessage(conn.get());
        // Run in order on one connection. The last entry creates the table that the reopened
        // cluster is checked for.
        const std::pair<const char*, const char*> settings[] = {
            {"SHOW server_encoding", "UTF8"},
            {"SHOW lc_collate", "C"},
            {"SHOW lc_ctype", "C.UTF-8"},
            {"SHOW listen_addresses", ""},
            {"SHOW unix_socket_permissions", "0700"},
            {"SELECT current_user", "brindlecourt"},
            {"SELECT version()", engine->version_text().c_str()},
            {"SELECT count(*) FROM pg_hba_file_rules WHERE type <> 'local' OR auth_method <> 'peer'", "0"},
            {"CREATE TABLE kept (id int)", "OK"},
        };
        for (const auto& [sql, expected] : settings) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(engine_test_query(conn.get(), sql), expected);
        }
        conn.reset();
        ASSERT_TRUE(engine->stop().has_value());
        EXPECT_FALSE(engine->is_ready());
        // A server that shuts down in good order deletes its pid file, so its absence shows that
        // stop() did not have to kill it.
        EXPECT_FALSE(fs::exists(engine->data_dir() / "postmaster.pid"));
    }
    // This open names a template although a cluster already exists. The table `kept` survives only
    // if the existing cluster is used and not replaced by a copy.
    auto again = engine_test_open(root);
    ASSERT_TRUE(again);
    Connection conn = engine_test_connect(*again);
    EXPECT_EQ(engine_test_query(conn.get(), "SELECT to_regclass('public.kept') IS NOT NULL"), "t");
}

std::string engine_test_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Engine, AFolderWithOldAccessFilesIsBroughtUpToDateAndTheReaderMayLogIn) {
    EngineTestFolder folder;
    fs::path root = folder.path() / "data-root";
    fs::path data;
    std::string client;
    {
        auto engine = engine_test_open(root);
        ASSERT_TRUE(engine);
        data = engine->data_dir();
        Connection conn = engine_test_connect(*engine);
        // The file maps the same OS user to more than one database user, so DISTINCT is needed to
        // get a single name back.
        client = engine_test_query(conn.get(), "SELECT DISTINCT sys_name FROM pg_ident_file_mappings");
        // The mapping only permits the login. The role itself must exist in the cluster, so it is
        // created before the server stops.
        ASSERT_EQ(engine_test_query(conn.get(), "CREATE ROLE brindlecourt_reader LOGIN"), "OK");
        conn.reset();
        ASSERT_TRUE(engine->stop().has_value());
    }
    // What an older build wrote: the reader has no mapping.
    const std::string old_ident = "brindlecourt " + client + " brindlecourt\n";
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next line reads it.
    std::ofstream(data / "pg_ident.conf", std::ios::trunc) << old_ident;
    EXPECT_EQ(engine_test_file(data / "pg_ident.conf"), old_ident);

    auto engine = engine_test_open(root);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine_test_file(data / "pg_ident.conf"), ident_conf_text(client));
    // The line before compares the file with the function's output; this one pins that output to
    // literal text, so a change in ident_conf_text() cannot pass unnoticed.
    EXPECT_EQ(ident_conf_text(client),
              "brindlecourt " + client + " brindlecourt\nbrindlecourt " + client + " brindlecourt_reader\n");
    EXPECT_EQ(engine_test_file(data / "pg_hba.conf"), hba_conf_text());
    EXPECT_EQ(engine_test_mode(data / "pg_ident.conf"), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat((data / "pg_ident.conf").c_str(), &st), 0);
    // Compared with the owner of the data folder and not with a fixed account, so the check holds
    // both as root and as an ordinary user.
    struct stat owner {};
    ASSERT_EQ(::stat(data.c_str(), &owner), 0);
    EXPECT_EQ(st.st_uid, owner.st_uid) << "the server's account must own it";
    // Rewriting the access files must not leave temporary files behind in the cluster.
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".brindlecourt-tmp-")) << entry.path();
    }

    Connection reader(::PQconnectdb(engine->conninfo(default_database, reader_user).c_str()));
    ASSERT_EQ(::PQstatus(reader.get()), CONNECTION_OK) << ::PQerrorMessage(reader.get());
    EXPECT_EQ(engine_test_query(reader.get(), "SELECT session_user"), "brindlecourt_reader");
    EXPECT_EQ(engine_test_query(reader.get(), "SELECT rolsuper FROM pg_roles WHERE rolname = session_user"), "f");
    // Any other database user is still refused.
    Connection other(::PQconnectdb(engine->conninfo(default_database, "postgres").c_str()));
    EXPECT_NE(::PQstatus(other.get()), CONNECTION_OK);
}

// Returns 0 when the file cannot be read, so a caller must rule out 0 before it compares two
// results; otherwise two missing files would look like the same one.
ino_t engine_test_inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(EngineClusterTemplate, OneInitdbServesConcurrentCallersAndEveryCopyIsItsOwnCluster) {
    EngineTestFolder folder;
    const fs::path templates = folder.path() / "template";
    EngineOptions base = engine_test_options(folder.path() / "unused");
    // Filled with failures first, so a caller thread that never stored its result shows up as an
    // error.
    std::vector<Result<fs::path>> made(3, Result<fs::path>(fail(std::string("not run"))));
    {
        std::vector<std::thread> callers;
        for (auto& result : made) {
            // Each thread writes to its own element and the vector does not change size meanwhile,
            // so the results need no lock. They are read only after the joins.
            callers.emplace_back([&] { result = prepare_cluster_template(base, templates); });
        }
        for (auto& t : callers) t.join();
    }
    for (const auto& result : made) {
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(*result, templates / "data");
    }
    const ino_t made_once = engine_test_inode(templates / "data" / "PG_VERSION");
    ASSERT_NE(made_once, 0u);
    auto again = prepare_cluster_template(base, templates);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(engine_test_inode(templates / "data" / "PG_VERSION"), made_once) << "made a second time";

    // Both servers run at the same time from copies of one template, each under its own data root.
    std::vector<std::unique_ptr<Engine>> engines;
    for (const char* name : {"a", "b"}) {
        EngineOptions options = engine_test_options(folder.path() / name);
        options.cluster_template = *again;
        auto opened = Engine::open(std::move(options));
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        engines.push_back(std::move(*opened));
    }
    const fs::path data = engines[0]->data_dir();
    EXPECT_EQ(engine_test_mode(data), 0700u);
    EXPECT_EQ(engine_test_file(data / "pg_hba.conf"), hba_conf_text());
    struct stat owner {};
    ASSERT_EQ(::stat(data.c_str(), &owner), 0);
    // Walks the whole tree because the server's account needs every file, not just the top folder.
    // lstat() looks at a symbolic link itself and not at its target.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, owner.st_uid) << entry.path() << " is not the server account's";
    }
    EXPECT_FALSE(fs::exists(engines[0]->db_dir() / "data.initdb-tmp"));
    // initdb would have left its log in the database folder, so a missing log shows that the
    // cluster was copied.
    EXPECT_FALSE(fs::exists(engines[0]->db_dir() / "initdb.log")) << "ran initdb instead of copying";

    Connection a = engine_test_connect(*engines[0]);
    Connection b = engine_test_connect(*engines[1]);
    // The order matters: the table must exist in `a` before `b` is asked about it. to_regclass()
    // gives NULL for an unknown name instead of an error, so the answer is a plain "t".
    const std::pair<PGconn*, std::pair<const char*, const char*>> steps[] = {
        {a.get(), {"SHOW lc_ctype", "C.UTF-8"}},
        {a.get(), {"SELECT current_user", "brindlecourt"}},
        {a.get(), {"CREATE TABLE only_in_a (id int)", "OK"}},
        {b.get(), {"SELECT to_regclass('public.only_in_a') IS NULL", "t"}},
    };
    for (const auto& [conn, step] : steps) {
        SCOPED_TRACE(step.first);
        EXPECT_EQ(engine_test_query(conn, step.first), step.second);
    }
    // Checked while both servers are still running, when a server started on the template itself
    // would have its pid file there.
    EXPECT_FALSE(fs::exists(templates / "data" / "postmaster.pid")) << "a server runs on the template";
}

TEST(EngineClusterTemplate, ATemplateMadeWithOtherFlagsIsMadeAgain) {
    EngineTestFolder folder;
    const fs::path templates = folder.path() / "template";
    EngineOptions base = engine_test_options(folder.path() / "unused");
    ASSERT_TRUE(prepare_cluster_template(base, templates).has_value());
    // A file of the old cluster shows whether it was replaced (an inode
    // number may be handed out again once the old one is deleted).
    std::ofstream(templates / "data" / "left-by-the-old-template") << "x";
    // The recorded flags decide whether a template can be reused. Text that differs from the
    // current flags must force a new initdb, after which the file holds the current flags again.
    std::ofstream(templates / "initdb.flags", std::ios::trunc) << "an older build's flags";
    auto again = prepare_cluster_template(base, templates);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_FALSE(fs::exists(templates / "data" / "left-by-the-old-template"));
    EXPECT_TRUE(fs::exists(templates / "data" / "PG_VERSION"));
    EXPECT_NE(engine_test_file(templates / "initdb.flags"), "an older build's flags");
}

TEST(EngineClusterTemplate, AMissingTemplateFailsTheFirstOpenAndLeavesNoCluster) {
    EngineTestFolder folder;
    EngineOptions options = engine_test_options(folder.path() / "data-root");
    options.cluster_template = folder.path() / "nothing";
    auto opened = Engine::open(std::move(options));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(), (folder.path() / "nothing").string() + " holds no database cluster to copy");
    // A folder named `data` stands for a finished cluster, so a failed first open must not leave
    // one for the next open to find.
    EXPECT_FALSE(fs::exists(folder.path() / "data-root" / "db" / "data"));
}

TEST(Engine, SecondInstanceOnTheSameFolderIsRefused) {
    EngineTestFolder folder;
    fs::path root = folder.path() / "data-root";
    auto first = engine_test_open(root);
    ASSERT_TRUE(first);
    // Calls open() directly because engine_test_open() would record the expected refusal as a test
    // failure. Both engines live in one process, and the refusal still works because a flock()
    // belongs to the open file and not to the process.
    auto second = Engine::open(engine_test_options(root));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(),
              "database folder " + first->db_dir().string() + " is in use by another instance");
    // The refused attempt must not have disturbed the running server, for instance by taking it
    // for an orphan.
    EXPECT_TRUE(first->is_ready());
    first.reset();
    auto third = engine_test_open(root);
    EXPECT_TRUE(third && third->is_ready());
}

// A child process that opens the engine, reports the server's pid and waits to
// be killed, as an application that crashes would.
pid_t engine_test_spawn_app(const fs::path& root, DeathSignal death_signal, pid_t* server_pid) {
    // Carries the server's pid from the child to the parent, and also tells the parent when the
    // child's open() has finished.
    int report[2];
    if (::pipe(report) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        EngineOptions options = engine_test_options(root);
        options.death_signal = death_signal;
        auto engine = Engine::open(std::move(options));
        // 0 tells the parent that open() failed; the test then stops at its assertion on the
        // server's pid.
        pid_t pid = engine ? (*engine)->server_pid() : 0;
        ssize_t ignored = ::write(report[1], &pid, sizeof pid);
        (void)ignored;
        // The child never returns into the test code. It ends only by a signal, so ~Engine() does
        // not run and nothing is shut down in order, as in a real crash.
        for (;;) ::pause();
    }
    ::close(report[1]);
    *server_pid = 0;
    // Blocks until the child has written. The parent closed its own write end first; while that
    // was open, a child that died early could not show up as end of file.
    ssize_t n = ::read(report[0], server_pid, sizeof *server_pid);
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof *server_pid)) *server_pid = 0;
    return child;
}

// What the next open() finds: a server that was told to stop and may still be stopping, lock files
// without a server, or a server that is still running.
enum class CrashKind { AppKilled, AppAndServerKilled, OrphanedServer };

TEST(Engine, OpenRecoversFromACrashedApplication) {
    struct Case {
        const char* name;
        CrashKind kind;
    };
    const Case cases[] = {
        {"app killed", CrashKind::AppKilled},
        {"app and server killed", CrashKind::AppAndServerKilled},
        {"orphaned server", CrashKind::OrphanedServer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineTestFolder folder;
        fs::path root = folder.path() / "data-root";
        pid_t server = 0;
        // Without the death signal the server outlives the killed application, which is what makes
        // an orphan.
        DeathSignal signal = c.kind == CrashKind::OrphanedServer ? DeathSignal::Unset : DeathSignal::Set;
        pid_t app = engine_test_spawn_app(root, signal, &server);
        ASSERT_GT(app, 0);
        ASSERT_GT(server, 0);
        if (c.kind == CrashKind::AppAndServerKilled) {
            ::kill(server, SIGKILL);
            // The application sits in pause() and does not reap its server, so the server stays a
            // zombie here. engine_test_alive() counts that as gone.
            ASSERT_TRUE(engine_test_wait_gone(server));
        }
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
        if (c.kind == CrashKind::OrphanedServer) {
            // Proves that there really is an orphan; without it the case would pass with nothing
            // left to clear.
            EXPECT_TRUE(engine_test_alive(server));
        }

        auto engine = engine_test_open(root);
        ASSERT_TRUE(engine);
        // In every case the old server must be gone once open() returns, since two servers must
        // not share one cluster.
        EXPECT_FALSE(engine_test_alive(server));
        EXPECT_NE(engine->server_pid(), server);
        EXPECT_TRUE(engine->is_ready());
        Connection conn = engine_test_connect(*engine);
        EXPECT_EQ(engine_test_query(conn.get(), "SELECT 1"), "1");
    }
}

TEST(Engine, StaleLockFileNamingALiveProcessIsCleared) {
    EngineTestFolder folder;
    fs::path root = folder.path() / "data-root";
    auto engine = engine_test_open(root);
    ASSERT_TRUE(engine);
    // Both lock files are read while the server runs, because an orderly stop deletes them. The
    // paths are copies and stay valid after the engine is destroyed.
    fs::path pid_file = engine->data_dir() / "postmaster.pid";
    std::string text;
    {
        std::ifstream in(pid_file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path socket_lock = engine->socket_dir() / ".s.PGSQL.5432.lock";
    std::string socket_text;
    {
        std::ifstream in(socket_lock);
        socket_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(engine->stop().has_value());
    engine.reset();

    // The lock files as a killed server leaves them, but naming a live process
    // of the server's user, as a reused pid would. (The server ignores its own
    // parent's pid, so this is another process.)
    pid_t squatter = ::fork();
    if (squatter == 0) {
        // The other process must belong to the server's account: PostgreSQL takes a lock file for
        // stale when it may not signal the named pid. The group is changed first, since after
        // setuid() the right to change it is gone. _exit() ends the child without running the test
        // program's exit handlers.
        if (::geteuid() == 0) {
            passwd* pg = ::getpwnam("postgres");
            if (pg == nullptr || ::setgid(pg->pw_gid) != 0 || ::setuid(pg->pw_uid) != 0) ::_exit(1);
        }
        for (;;) ::pause();
    }
    ASSERT_GT(squatter, 0);
    // Kills and reaps the process on every way out of the test, including a failed assertion. It
    // is declared before `reopened`, so the process stays alive as long as that engine does.
    struct SquatterKiller {
        pid_t pid;
        ~SquatterKiller() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } killer{squatter};
    std::string self = std::to_string(squatter);
    for (auto& [path, content] : {std::pair{pid_file, text}, std::pair{socket_lock, socket_text}}) {
        std::ofstream out(path);
        // Replaces only the first line, which holds the pid. With "4711\n/path..." and process
        // 5000 the file becomes "5000\n/path...", because the kept part starts at the newline.
        out << self << content.substr(content.find('\n'));
    }

    auto reopened = engine_test_open(root);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->is_ready());
}

TEST(Engine, TooLongSocketPathFallsBackToAShortPrivateFolder) {
    EngineTestFolder folder;
    // Makes the usual socket path too long: 26 bytes of temporary folder, 101 for the slash and
    // this name, and 21 for "/db/run/.s.PGSQL.5432" are 148, over the limit of 107.
    fs::path root = folder.path() / std::string(100, 'r');
    auto engine = engine_test_open(root);
    ASSERT_TRUE(engine);
    fs::path socket_dir = engine->socket_dir();
    EXPECT_EQ(socket_dir.string().rfind("/tmp/bc-pg-", 0), 0u) << socket_dir;
    EXPECT_EQ(engine_test_mode(socket_dir), 0700u);
    EXPECT_TRUE(fs::exists(socket_dir / ".s.PGSQL.5432"));
    Connection conn = engine_test_connect(*engine);
    EXPECT_EQ(engine_test_query(conn.get(), "SELECT 1"), "1");
    conn.reset();
    ASSERT_TRUE(engine->stop().has_value());
    // The short folder lies outside the data root, so removing the test folder would not take it
    // away; stop() has to.
    EXPECT_FALSE(fs::exists(socket_dir));
}

TEST(Engine, ReadinessNoticesADeadServer) {
    EngineTestFolder folder;
    auto engine = engine_test_open(folder.path() / "data-root");
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->is_ready());
    ::kill(engine->server_pid(), SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // server_pid() only returns a stored value. It turns 0 when is_ready() reaps the dead server,
    // so the call inside the loop is what brings the loop to its end.
    while (engine->server_pid() != 0 && std::chrono::steady_clock::now() < deadline) {
        EXPECT_FALSE(engine->is_ready());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(engine->server_pid(), 0);
    EXPECT_FALSE(engine->is_ready());
    // Stopping after the server has died by itself counts as success.
    EXPECT_TRUE(engine->stop().has_value());
}

// A long-lived thread that runs posted jobs, standing in for the database thread.
class EngineTestThread {
public:
    EngineTestThread() : m_thread([this] { run(); }) {}
    // Sets the flag under the lock so that the thread cannot miss it between its check and its
    // wait, then joins. A job already posted still runs first.
    ~EngineTestThread() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    std::thread::id id() const { return m_thread.get_id(); }
    // Runs `job` there and returns when it has run.
    void run_job(const std::function<void()>& job) {
        // Stores only a pointer to the caller's job, which stays valid because the caller waits
        // here until it is cleared. The thread runs jobs with the mutex held, so a job must not
        // call run_job() itself.
        std::unique_lock lock(m_mutex);
        m_job = &job;
        m_wake.notify_all();
        // Caller and thread wait on the same condition variable for different things, hence
        // notify_all() on both sides and a predicate on each wait.
        m_wake.wait(lock, [this] { return m_job == nullptr; });
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_quit || m_job != nullptr; });
            if (m_job != nullptr) {
                (*m_job)();
                // Null is the sign that the job is done. The caller goes on once this thread
                // releases the mutex in its next wait.
                m_job = nullptr;
                m_wake.notify_all();
            } else if (m_quit) {
                return;
            }
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    const std::function<void()>* m_job = nullptr;
    bool m_quit = false;
    // Declared last so that the mutex, the condition variable and the flags exist before the
    // thread starts to use them.
    std::thread m_thread;
};

TEST(Engine, ForkRunsOnTheNamedThreadAndTheServerLivesWithIt) {
    EngineTestFolder folder;
    EngineOptions options = engine_test_options(folder.path() / "data-root");
    // initdb forks too.
    options.cluster_template.clear();
    // Held by pointer so that the test can end the thread while the engine is still alive.
    auto owner = std::make_unique<EngineTestThread>();
    std::vector<std::thread::id> forked_on;
    // Captures `owner` and `forked_on` by reference, so both must be there whenever the engine
    // forks; after open() returns, this test causes no more forks. The mutex in run_job() makes
    // the recorded ids visible to the test's thread.
    options.fork_on = [&](const std::function<void()>& job) {
        owner->run_job([&] {
            forked_on.push_back(std::this_thread::get_id());
            job();
        });
    };
    auto engine = Engine::open(std::move(options));
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    // initdb and the server.
    EXPECT_EQ(forked_on, (std::vector<std::thread::id>{owner->id(), owner->id()}));
    EXPECT_TRUE((*engine)->is_ready());

    // The death signal follows the forking thread: when it ends, the server stops.
    pid_t server = (*engine)->server_pid();
    owner.reset();
    // The engine may not have reaped the server yet; a zombie is enough for this wait, and the
    // is_ready() calls below do the reaping.
    EXPECT_TRUE(engine_test_wait_gone(server));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((*engine)->is_ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE((*engine)->is_ready());
}

TEST(Engine, VectorTypeEnforcesItsDimensionOnEveryPath) {
    EngineTestFolder folder;
    auto engine = engine_test_open(folder.path() / "data-root");
    ASSERT_TRUE(engine);
    Connection conn = engine_test_connect(*engine);
    ASSERT_EQ(::PQstatus(conn.get()), CONNECTION_OK) << ::PQerrorMessage(conn.get());
    ASSERT_TRUE(install_vector_type(conn.get()).has_value());
    // The second call finds the type in place and must succeed without creating anything.
    auto again = install_vector_type(conn.get());
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    ASSERT_EQ(engine_test_query(conn.get(), "CREATE TABLE item (id int PRIMARY KEY, v VECTOR(3))"), "OK");
    ASSERT_EQ(engine_test_query(conn.get(), "INSERT INTO item VALUES (1, '[1, 2.5, -3e-2]')"), "OK");

    // The cases share the table and run in order. Each statement is its own transaction, so a
    // refused one undoes itself and the next still runs; reading the row again after the refusals
    // shows that it is unchanged. The accepted ones set row 1 to [7,8,9] and add row 3, which the
    // binary check reads. The literal 1e39 is refused because single precision ends near 3.4e38.
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT v::text FROM item", "[1,2.5,-0.03]"},
        {"SELECT '[0.0]'::vector::text", "[0]"},
        {"SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'item'::regclass AND attname = 'v'",
         "vector(3)"},
        {"SELECT typnamespace::regnamespace::text FROM pg_type WHERE typname = 'vector'", "pg_catalog"},
        {"SELECT vector_dims('[4,5,6]')", "3"},
        // refused: cast, column assignment, ON CONFLICT update
        {"SELECT '[1,2]'::vector(3)", "ERROR: expected 3 dimensions, not 2"},
        {"SELECT '[1,2]'::vector::vector(3)", "ERROR: expected 3 dimensions, not 2"},
        {"INSERT INTO item VALUES (2, '[1,2,3,4]'::vector)", "ERROR: expected 3 dimensions, not 4"},
        {"UPDATE item SET v = '[1]'::vector", "ERROR: expected 3 dimensions, not 1"},
        {"INSERT INTO item VALUES (1, '[7,8,9]') ON CONFLICT (id) DO UPDATE SET v = '[1,2]'::vector",
         "ERROR: expected 3 dimensions, not 2"},
        {"SELECT v::text FROM item", "[1,2.5,-0.03]"},
        // accepted at the right length
        {"INSERT INTO item VALUES (1, '[7,8,9]') ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v", "OK"},
        {"SELECT v::text FROM item WHERE id = 1", "[7,8,9]"},
        {"INSERT INTO item VALUES (3, '[1,2,3]'::vector)", "OK"},
        // malformed input
        {"SELECT '[]'::vector", "ERROR: vector must have at least 1 dimension"},
        {"SELECT '[1,nan,3]'::vector", "ERROR: malformed vector literal: \"[1,nan,3]\""},
        {"SELECT '[1,2,]'::vector", "ERROR: malformed vector literal: \"[1,2,]\""},
        {"SELECT '[1e39]'::vector", "ERROR: \"1e39\" is out of range for type vector"},
        {"SELECT '[1]'::vector(0)", "ERROR: dimensions for type vector must be at least 1"},
    };
    for (const auto& [sql, expected] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(engine_test_query(conn.get(), sql), expected);
    }

    // A text parameter assigned to the column takes the same check.
    const char* values[] = {"[1,2]"};
    PGresult* r =
        ::PQexecParams(conn.get(), "INSERT INTO item VALUES (4, $1)", 1, nullptr, values, nullptr, nullptr, 0);
    const char* primary = ::PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    EXPECT_STREQ(primary, "expected 3 dimensions, not 2");
    ::PQclear(r);

    // Binary form round trip.
    r = ::PQexecParams(conn.get(), "SELECT v FROM item WHERE id = 3", 0, nullptr, nullptr, nullptr, nullptr, 1);
    ASSERT_EQ(::PQresultStatus(r), PGRES_TUPLES_OK);
    // Binary data may hold zero bytes, so the length comes from PQgetlength() and not from the end
    // of a C string. The copy is made before the result is cleared.
    std::string binary(::PQgetvalue(r, 0, 0), static_cast<std::size_t>(::PQgetlength(r, 0, 0)));
    ::PQclear(r);
    const char* params[] = {binary.data()};
    // For a binary parameter (format 1) libpq needs the length, which it ignores for text. Sending
    // the received bytes back and getting "[1,2,3]" shows that the output and input forms agree.
    int lengths[] = {static_cast<int>(binary.size())};
    int formats[] = {1};
    r = ::PQexecParams(conn.get(), "SELECT $1::vector::text", 1, nullptr, params, lengths, formats, 0);
    ASSERT_EQ(::PQresultStatus(r), PGRES_TUPLES_OK) << ::PQerrorMessage(conn.get());
    EXPECT_STREQ(::PQgetvalue(r, 0, 0), "[1,2,3]");
    ::PQclear(r);
}

TEST(Engine, TrigramSimilarityWorksOnCyrillic) {
    EngineTestFolder folder;
    auto engine = engine_test_open(folder.path() / "data-root");
    ASSERT_TRUE(engine);
    Connection conn = engine_test_connect(*engine);
    ASSERT_EQ(engine_test_query(conn.get(), "CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA pg_catalog"), "OK");
    // pg_trgm lowercases words before it cuts them into trigrams, so 'привет' matches the whole
    // word 'Привет' and scores 1, while 'мир' shares no trigram with the other text and scores 0.
    // The operator <% compares the score with a threshold, 0.6 by default. All of this needs a
    // character type that knows Cyrillic letters, which C.UTF-8 provides and plain C does not.
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT extnamespace::regnamespace::text FROM pg_extension WHERE extname = 'pg_trgm'", "pg_catalog"},
        {"SELECT word_similarity('привет', 'Привет, мир')", "1"},
        {"SELECT word_similarity('мир', 'совсем другое')", "0"},
        {"SELECT 'привет' <% 'большой привет миру'", "t"},
        {"SELECT lower('ПРИВЕТ МИР')", "привет мир"},
    };
    for (const auto& [sql, expected] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(engine_test_query(conn.get(), sql), expected);
    }
}

}  // namespace
}  // namespace bc::plugins::db::engine
