#pragma once

// For tests: a test server whose fresh databases carry the extensions and,
// optionally, the first `migrations` schema migrations of this build.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/executor.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::migrations::testing {

inline constexpr std::size_t all_migrations = std::numeric_limits<std::size_t>::max();

// Needs BC_TEST_VECTOR_MODULE_DIR (the migrations' test program defines it).
inline connection::testing::TestServer* add_schema_test_server(std::string name,
                                                               std::size_t migrations = all_migrations) {
    std::string cache_key = migrations == all_migrations ? "schema-all" : "schema-" + std::to_string(migrations);
    return connection::testing::add_test_server({
        std::move(name),
        std::filesystem::path(BC_TEST_VECTOR_MODULE_DIR),
        [migrations](connection::EmbeddedDbConnection& tmpl) {
            auto trgm = tmpl.execute_batch("CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA pg_catalog");
            ASSERT_TRUE(trgm.has_value()) << trgm.error().to_string();
            auto vector = engine::install_vector_type(tmpl.native_handle());
            ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
            auto table = embedded_migrations();
            if (migrations < table.size()) table = table.first(migrations);
            if (table.empty()) return;
            auto applied = run_migrations(tmpl, table);
            ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
        },
        std::move(cache_key),
    });
}

// Runs `sql` (one or more statements): "OK", or the failure's text.
inline std::string sql_outcome(connection::DbExecutor& db, std::string_view sql) {
    auto r = db.execute_batch(sql);
    return r ? "OK" : r.error().to_string();
}

// The rows of `sql` as one compact JSON array, or "ERROR: <text>".
inline std::string sql_rows(connection::DbExecutor& db, std::string_view sql) {
    auto r = db.query_rows(sql);
    if (!r) return "ERROR: " + r.error().to_string();
    Json all = Json::array();
    for (auto& row : *r) all.push_back(std::move(row));
    return json::dump(all);
}

// A test with one connection to a fresh database of a schema test server.
class SchemaFixture : public ::testing::Test {
protected:
    // Connects to a fresh database of `server` (call from SetUp).
    void open(connection::testing::TestServer* server) {
        m_conninfo = server->fresh_database();
        auto c = connection::EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }

    connection::EmbeddedDbConnection& conn() { return *m_conn; }

    void exec(const std::string& sql) {
        auto r = conn().execute_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    }

    // Signs `user` in as the current owner; null is the anonymous owner.
    void set_owner(const char* user) {
        exec(user ? "UPDATE app_state SET last_authenticated_user_id = '" + std::string(user) + "' WHERE id = 1"
                  : std::string("UPDATE app_state SET last_authenticated_user_id = NULL WHERE id = 1"));
    }

    // The rows of `sql` as compact JSON, or "ERROR: ...".
    std::string rows(const std::string& sql) { return sql_rows(conn(), sql); }

    std::string m_conninfo;
    std::optional<connection::EmbeddedDbConnection> m_conn;
};

}  // namespace bc::plugins::db::migrations::testing
