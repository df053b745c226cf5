#include "plugins/db/migrations/embedded.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "util/log.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::migrations {
namespace {

using connection::EmbeddedDbConnection;

// Fresh databases with the extensions and no schema.
connection::testing::TestServer* embedded_test_server = testing::add_schema_test_server("migrations-embedded", 0);

// The checksums that users' databases hold for each landed migration. A
// landed migration is never edited: a changed text would refuse every
// database that applied it ("checksum mismatch"). Append new migrations here.
const std::pair<const char*, std::int32_t> embedded_golden_checksums[] = {
#include "plugins/db/migrations/golden_checksums.inc"
};

TEST(EmbeddedMigrations, AreFrozenByTheirChecksums) {
    auto table = embedded_migrations();
    ASSERT_EQ(table.size(), std::size(embedded_golden_checksums));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].version);
        EXPECT_EQ(table[i].version, embedded_golden_checksums[i].first);
        EXPECT_EQ(table[i].checksum(), embedded_golden_checksums[i].second);
    }
}

TEST(EmbeddedMigrations, TextsUseLineFeedsOnly) {
    for (const auto& m : embedded_migrations()) {
        SCOPED_TRACE(m.version);
        EXPECT_EQ(m.sql.find('\r'), std::string_view::npos);
        EXPECT_FALSE(m.sql.starts_with("\xEF\xBB\xBF"));
        EXPECT_FALSE(m.sql.empty());
    }
}

class EmbeddedMigrationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Info);
        auto c = EmbeddedDbConnection::connect(embedded_test_server->fresh_database());
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        m_conn.emplace(std::move(*c));
    }
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    // Takes the log lines so far.
    std::vector<std::string> applied_lines() {
        std::vector<std::string> lines;
        for (const auto& line : m_logs->take()) {
            if (line.find("applied embedded DB migration") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::optional<EmbeddedDbConnection> m_conn;
};

TEST_F(EmbeddedMigrationsTest, EmptyDatabaseGetsAllInTableOrderAndASecondRunNone) {
    ASSERT_TRUE(run_migrations(*m_conn, embedded_migrations()).has_value());

    auto rows = m_conn->query_rows("SELECT version, checksum FROM meta.schema_migrations ORDER BY applied_at, version");
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    auto table = embedded_migrations();
    ASSERT_EQ(rows->size(), table.size());
    // Every migration ran in its own transaction, so applied_at (the
    // transaction's start) orders them as the table does.
    auto ordered = m_conn->query_rows(
        "SELECT version FROM meta.schema_migrations ORDER BY applied_at, "
        "(regexp_match(version, '^V([0-9]+)__'))[1]::int");
    ASSERT_TRUE(ordered.has_value());
    std::vector<std::string> expected_lines;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ((*ordered)[i]["version"], std::string(table[i].version));
        expected_lines.push_back("INFO brindlecourt_lib::plugins::db::migrations [db] applied embedded DB migration " +
                                 std::string(table[i].version));
    }
    EXPECT_EQ(applied_lines(), expected_lines);

    (void)m_logs->take();
    ASSERT_TRUE(run_migrations(*m_conn, embedded_migrations()).has_value());
    EXPECT_TRUE(applied_lines().empty());
    auto again = m_conn->query_rows("SELECT count(*) AS n FROM meta.schema_migrations");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)[0]["n"], table.size());
}

TEST_F(EmbeddedMigrationsTest, LastMigrationAloneIsAppliedOnTopOfTheOthers) {
    auto table = embedded_migrations();
    ASSERT_TRUE(run_migrations(*m_conn, table.first(table.size() - 1)).has_value());
    (void)m_logs->take();
    ASSERT_TRUE(run_migrations(*m_conn, table).has_value());
    EXPECT_EQ(applied_lines(),
              std::vector<std::string>{"INFO brindlecourt_lib::plugins::db::migrations [db] applied embedded DB "
                                       "migration " +
                                       std::string(table.back().version)});
}

}  // namespace
}  // namespace bc::plugins::db::migrations
