#pragma once

// For tests: one server per test program (a GoogleTest environment), a fresh
// database per test, optionally copied from a prepared template. Under CTest
// the test processes of a program share one server that a fixture starts
// (BC_TEST_DB_SERVER names its record; see testing_server.cc), each test in a
// database of its own; run directly, a program starts a private server.
//
// Defined in testing/testing_server.cpp, which every test program that starts
// database servers links (bc_tests_use_vector_module).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/engine/engine.hpp"

namespace bc::plugins::db::connection::testing {

// A 0711 folder under /tmp named by `name`; empty on failure. As root the
// server runs as postgres, which must be able to pass through it.
std::filesystem::path temp_server_folder(const std::string& name);

// An exclusive flock on `path` (made when missing), held while this lives:
// test processes of one program take turns at preparing what they share.
class HeldFileLock {
public:
    explicit HeldFileLock(const std::filesystem::path& path);
    ~HeldFileLock();
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;

    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

// `folder`/data, a shut-down cluster that `make` writes into the folder it is
// given, made under the folder's lock and made again whenever `stamp` (what the
// cluster depends on) differs from the one it was made with.
Result<std::filesystem::path> stamped_cluster(
    const std::filesystem::path& folder, const std::string& stamp,
    const std::function<Result<void>(const std::filesystem::path& into)>& make);

class TestServer : public ::testing::Environment {
public:
    struct Options {
        // Names the server's folder and the per-test databases.
        std::string name;
        // The vector module's folder, when the tests need the type.
        std::optional<std::filesystem::path> module_dir;
        // Prepares a template database that every fresh database copies.
        std::function<void(EmbeddedDbConnection&)> prepare_template;
        // When set, the prepared cluster is kept in the build folder under this
        // key for every later process of the same test program (the template
        // must then depend on nothing but the program's own code).
        std::string cache_key = {};
    };

    explicit TestServer(Options options);
    ~TestServer() override;

    // The server starts with the first fresh database a test asks for: a test
    // program declares several servers and runs one test per process, so
    // starting them all for every test would multiply the start-up cost.
    void SetUp() override;

    void TearDown() override;

    // A fresh database for one test; its connection string.
    std::string fresh_database();

    // The size of the server's own log (its standard error) once it started,
    // none before or when it cannot be read; shared by every process of the
    // program when the server is.
    std::optional<std::uintmax_t> server_log_size() const;

private:
    std::string conninfo(const std::string& database) const;

    // Connects to the program's shared server; its template databases are
    // made by the first process that needs each, under a lock beside it.
    void join_shared(const std::filesystem::path& record);

    void start();

    // `admin` makes the template database, which `template_conninfo` names.
    void create_template(EmbeddedDbConnection& admin, const std::string& template_conninfo);

    // The cached cluster of this program and key, made first when missing or
    // older than the program; `ready` tells whether `options` now names it.
    void use_cached_template(engine::EngineOptions& options, bool& ready);

    std::string template_name() const;

    Options m_options;
    std::filesystem::path m_folder;
    std::unique_ptr<engine::Engine> m_engine;
    std::optional<EmbeddedDbConnection> m_admin;
    // The shared server's socket folder and the databases made there.
    std::filesystem::path m_shared_socket;
    std::filesystem::path m_shared_folder;
    std::vector<std::string> m_shared_databases;
    int m_next = 0;
    bool m_started = false;
};

// Registers a server for the whole test program.
TestServer* add_test_server(TestServer::Options options);

// An executor with nothing but query_rows and execute_batch of another one,
// so that everything else takes the interface's own paths (the cells over
// JSON rows, statements one by one).
class RowsOnlyExecutor final : public DbExecutor {
public:
    explicit RowsOnlyExecutor(DbExecutor& inner) : m_inner(inner) {}

protected:
    Result<Rows> do_query_rows(std::string_view sql, const Params& params) override;
    Result<void> do_execute_batch(std::string_view sql) override;

private:
    DbExecutor& m_inner;
};

}  // namespace bc::plugins::db::connection::testing
