/*
 * Gives each test a database of its own on a PostgreSQL server, either private to the process or
 * shared through a record file. The first fresh_database call picks the mode and leaves an admin
 * connection in m_admin, through which databases are created and dropped; m_engine is set for a
 * private server only, and later code tells the modes apart by it. A template database, when asked
 * for, is prepared once and then copied: under a lock on the shared server, or inside a cluster
 * that stamped_cluster keeps on disk. TearDown drops the shared server's test databases, or ends
 * the private server and removes its folder.
 */
#include "plugins/db/connection/testing_server.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace bc::plugins::db::connection::testing {

std::filesystem::path temp_server_folder(const std::string& name) {
    std::string pattern = "/tmp/bc-" + name + "-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the writable buffer, and `pattern` holds
    // the final path afterwards. It creates the folder with mode 0700; the chmod then lets other
    // users pass through it without listing it.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    ::chmod(pattern.c_str(), 0711);
    return pattern;
}

// O_CLOEXEC matters because servers are started while a lock is held: a child that inherited the
// descriptor would keep the flock alive after this object closed its own.
HeldFileLock::HeldFileLock(const std::filesystem::path& path)
    : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // Without LOCK_NB this waits for the current holder. A failed flock ends up as -1 just like a
    // failed open, so held() is the one check callers need.
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

HeldFileLock::~HeldFileLock() {
    // Closing the descriptor gives up the lock. The file stays, since removing it would let one
    // process lock the old file while another locks a new one of the same name.
    if (m_fd >= 0) ::close(m_fd);
}

TestServer::TestServer(Options options) : m_options(std::move(options)) {}

TestServer::~TestServer() = default;

void TestServer::SetUp() {}

void TestServer::TearDown() {
    // A shared server outlives the program: its databases go with it.
    for (const auto& name : m_shared_databases) {
        // FORCE ends sessions a test left open, which would otherwise block the drop. A failed
        // drop is ignored so that the remaining databases still get their turn.
        if (m_admin) (void)m_admin->execute_batch("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
    // The order counts: the drops above need the admin connection, the connection closes before
    // its server ends, and the folder goes only once no server of ours uses it.
    m_admin.reset();
    m_engine.reset();
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
}

std::string TestServer::fresh_database() {
    // Set before the attempt, so a start that failed is not repeated by each later test; those
    // calls stop at the check below instead.
    if (!m_started) {
        m_started = true;
        const char* record = std::getenv("BC_TEST_DB_SERVER");
        if (record != nullptr && *record != '\0') {
            join_shared(record);
        } else {
            start();
        }
    }
    // The ASSERT macros in join_shared and start return from those functions only, so their
    // outcome is read here from the members they set.
    if (!m_admin || (!m_engine && m_shared_socket.empty())) {
        ADD_FAILURE() << "test server " << m_options.name << " did not start";
        return {};
    }
    // Processes that share a server name their databases apart (and two
    // servers of one name in a process too).
    static int next_shared = 0;
    // For the name "graph-db", a private server yields graph_db_0, graph_db_1 and so on; on a
    // shared one, process 4711 yields graph_db_4711_0.
    std::string name = m_engine
                           ? m_options.name + "_" + std::to_string(m_next++)
                           : m_options.name + "_" + std::to_string(::getpid()) + "_" + std::to_string(next_shared++);
    // The name goes into the SQL unquoted, where a hyphen would be a syntax error. Capitals would
    // be folded there but not in the connection string, so Options::name has to be lower case.
    for (auto& c : name) {
        if (c == '-') c = '_';
    }
    // Copying the files beats writing the template through the WAL (the
    // default) by about a third; the checkpoints it needs are cheap on a
    // server without fsync.
    std::string sql = "CREATE DATABASE " + name + " STRATEGY FILE_COPY";
    if (m_options.prepare_template) sql += " TEMPLATE " + template_name();
    auto created = m_admin->execute_batch(sql);
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    // After a failure the caller still gets the connection string.
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    if (!m_engine) m_shared_databases.push_back(name);
    return conninfo(name);
}

std::optional<std::uintmax_t> TestServer::server_log_size() const {
    std::filesystem::path log;
    if (m_engine) log = m_engine->db_dir() / "server.log";
    if (!m_shared_folder.empty()) log = m_shared_folder / "data-root" / "db" / "server.log";
    std::error_code ec;
    // With neither mode started, `log` is empty and the result is none; a log that exists but has
    // no content gives 0.
    const auto size = log.empty() ? 0 : std::filesystem::file_size(log, ec);
    if (log.empty() || ec) return std::nullopt;
    return size;
}

std::string TestServer::conninfo(const std::string& database) const {
    if (m_engine) return m_engine->conninfo(database);
    return engine::socket_conninfo(m_shared_socket.string(), "", database, engine::database_user);
}

void TestServer::join_shared(const std::filesystem::path& record) {
    namespace fs = std::filesystem;
    std::ifstream in(record);
    std::string folder;
    std::string socket;
    std::getline(in, folder);
    std::getline(in, socket);
    // getline on a file that could not be opened leaves both strings empty, so this covers a
    // missing record as well as a short one.
    ASSERT_FALSE(folder.empty() || socket.empty())
        << "the shared test server's record " << record << " cannot be read (CTest's fixture starts the server)";
    auto admin = EmbeddedDbConnection::connect(
        engine::socket_conninfo(socket, "", engine::default_database, engine::database_user));
    ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
    m_admin.emplace(std::move(*admin));
    // Set before the template is made, because conninfo() below builds its string from
    // m_shared_socket.
    m_shared_socket = socket;
    m_shared_folder = folder;
    if (!m_options.prepare_template) return;
    const std::string base = (fs::path(folder) / template_name()).string();
    const HeldFileLock lock(base + ".lock");
    ASSERT_TRUE(lock.held()) << "failed to lock " << base << ".lock";
    std::error_code ec;
    // Looked at under the lock and written last, so the marker stands for a finished template. It
    // lies in the shared server's folder and goes away with it.
    if (fs::exists(base + ".ready", ec)) return;
    // A process that died while making it left a half-made one.
    auto dropped = m_admin->execute_batch("DROP DATABASE IF EXISTS " + template_name() + " WITH (FORCE)");
    ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
    ASSERT_NO_FATAL_FAILURE(create_template(*m_admin, conninfo(template_name())));
    // The temporary stream is closed at the end of this statement, before `lock` is released, so
    // the next process in line sees the marker.
    std::ofstream(base + ".ready") << "ready\n";
}

void TestServer::start() {
    m_folder = temp_server_folder(m_options.name);
    ASSERT_FALSE(m_folder.empty());
    engine::EngineOptions options;
    options.data_root = m_folder / "data-root";
    // A throwaway cluster: nothing here must outlive a machine crash.
    options.durability = engine::Durability::Relaxed;
    if (m_options.module_dir) options.module_dir = *m_options.module_dir;
#ifdef BC_TEST_CLUSTER_TEMPLATE_DIR
    // One initdb per build folder; every test process copies its cluster.
    auto cluster = engine::prepare_cluster_template(options, BC_TEST_CLUSTER_TEMPLATE_DIR);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().to_string();
    options.cluster_template = *cluster;
    bool template_ready = false;
    if (m_options.prepare_template && !m_options.cache_key.empty()) {
        // Migrating a template costs more than the test that uses it: the
        // first process of a program prepares it once, the others copy it.
        ASSERT_NO_FATAL_FAILURE(use_cached_template(options, template_ready));
    }
#else
    const bool template_ready = false;
#endif
    auto opened = engine::Engine::open(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    m_engine = std::move(*opened);
    auto admin = EmbeddedDbConnection::connect(m_engine->conninfo());
    ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
    m_admin.emplace(std::move(*admin));
    // A cached cluster already contains the template database, and creating it again would fail as
    // a duplicate.
    if (m_options.prepare_template && !template_ready) {
        ASSERT_NO_FATAL_FAILURE(create_template(*m_admin, conninfo(template_name())));
    }
}

void TestServer::create_template(EmbeddedDbConnection& admin, const std::string& template_conninfo) {
    auto created = admin.execute_batch("CREATE DATABASE " + template_name());
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    // This second connection ends when the function returns. PostgreSQL refuses to copy a database
    // that other sessions are using, so it must not stay open for later CREATE DATABASE ...
    // TEMPLATE calls.
    auto tmpl = EmbeddedDbConnection::connect(template_conninfo);
    ASSERT_TRUE(tmpl.has_value()) << tmpl.error().to_string();
    m_options.prepare_template(*tmpl);
}

Result<std::filesystem::path> stamped_cluster(
    const std::filesystem::path& folder, const std::string& stamp,
    const std::function<Result<void>(const std::filesystem::path& into)>& make) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("failed to create {}: {}", folder.string(), ec.message());
    const HeldFileLock lock(folder / "lock");
    if (!lock.held()) return fail("failed to lock {}", (folder / "lock").string());
    const fs::path data = folder / "data";
    const auto read_stamp = [&] {
        std::ifstream in(folder / "stamp", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // A missing stamp file reads as empty text, so a cluster without its stamp counts as outdated.
    if (fs::exists(data / "PG_VERSION", ec) && read_stamp() == stamp) return data;
    // The stamp goes first: if the process dies anywhere after this, the next caller finds no
    // stamp and makes the cluster again.
    fs::remove(folder / "stamp", ec);
    fs::remove_all(data, ec);
    const fs::path copied = folder / "data.copy-tmp";
    fs::remove_all(copied, ec);
    BC_TRY(make(copied));
    // `make` worked in a sibling folder, so `data` appears whole in one step. The old one had to
    // be removed before, as a rename onto a folder with content fails.
    fs::rename(copied, data, ec);
    if (ec) return fail("failed to rename {}: {}", copied.string(), ec.message());
    {
        // The block closes the stream, so the text is written out before the rename that makes the
        // stamp, and with it the cluster, count.
        std::ofstream out(folder / "stamp.tmp", std::ios::binary | std::ios::trunc);
        out << stamp;
    }
    fs::rename(folder / "stamp.tmp", folder / "stamp", ec);
    if (ec) return fail("failed to write {}: {}", (folder / "stamp").string(), ec.message());
    return data;
}

void TestServer::use_cached_template(engine::EngineOptions& options, bool& ready) {
#ifdef BC_TEST_CLUSTER_TEMPLATE_DIR
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat exe_stat {};
    ASSERT_EQ(::stat(exe.c_str(), &exe_stat), 0);
    // A rebuilt program changes its size or modification time and so gets a new template. Only
    // equality matters: 5 seconds and 7 nanoseconds give "5.7", without padding.
    std::ostringstream stamp;
    stamp << exe.string() << "\n"
          << exe_stat.st_size << "\n"
          << exe_stat.st_mtim.tv_sec << "." << exe_stat.st_mtim.tv_nsec << "\n"
          << m_options.cache_key << "\n";
    std::string key = exe.filename().string() + "-" + m_options.name + "-" + m_options.cache_key;
    const fs::path folder = fs::path(BC_TEST_CLUSTER_TEMPLATE_DIR) / "cached" / key;
    // The template made on a server of its own, shut down cleanly so that
    // the copy is a consistent cluster.
    const auto make = [&](const fs::path& into) -> Result<void> {
        const fs::path scratch = temp_server_folder(m_options.name + "-cache");
        if (scratch.empty()) return fail("failed to create a folder in /tmp");
        engine::EngineOptions prep = options;
        prep.data_root = scratch / "data-root";
        // Leaving this lambda destroys `admin` and then `opened`, so the server has ended before
        // its files are copied below.
        auto prepared = [&]() -> Result<fs::path> {
            auto opened = BC_TRY(engine::Engine::open(prep));
            auto admin = BC_TRY(EmbeddedDbConnection::connect(opened->conninfo()));
            bool created = false;
            // ASSERT macros need a void function, hence the inner lambda; `created` stays false
            // when a fatal failure leaves it early.
            [&] {
                ASSERT_NO_FATAL_FAILURE(create_template(admin, opened->conninfo(template_name())));
                created = true;
            }();
            if (!created) return fail("failed to prepare the template database");
            BC_TRY(admin.execute_batch("CHECKPOINT"));
            return opened->data_dir();
        }();
        std::error_code copy_error;
        if (prepared) {
            fs::copy(*prepared, into, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_error);
            // The copy must not carry a lock file that names the scratch server's process.
            if (!copy_error) fs::remove(into / "postmaster.pid", copy_error);
        }
        std::error_code ignored;
        // Removed before the errors are looked at, so that the failing paths clean up too.
        fs::remove_all(scratch, ignored);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        if (copy_error) return fail("failed to copy {}: {}", prepared->string(), copy_error.message());
        return {};
    };
    auto data = stamped_cluster(folder, stamp.str(), make);
    ASSERT_TRUE(data.has_value()) << data.error().to_string();
    options.cluster_template = *data;
    ready = true;
#else
    (void)options;
    ready = false;
#endif
}

// Depends on the options alone, so the processes sharing a server agree on the database, its lock
// and its marker: "graph-db" gives graph_db_template.
std::string TestServer::template_name() const {
    std::string name = m_options.name + "_template";
    for (auto& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

TestServer* add_test_server(TestServer::Options options) {
    // GoogleTest takes ownership of the environment and deletes it; callers only borrow the
    // pointer.
    return static_cast<TestServer*>(::testing::AddGlobalTestEnvironment(new TestServer(std::move(options))));
}

// The wrapped executor is held by reference and has to outlive this one.
Result<Rows> RowsOnlyExecutor::do_query_rows(std::string_view sql, const Params& params) {
    return m_inner.query_rows(sql, params);
}

Result<void> RowsOnlyExecutor::do_execute_batch(std::string_view sql) { return m_inner.execute_batch(sql); }

}  // namespace bc::plugins::db::connection::testing
