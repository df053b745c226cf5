// The migrated cluster that applications started by tests copy: its first
// open finds this build's schema whole, and it is made again only when what
// it depends on changes.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/embedded.hpp"
#include "plugins/db/migrations/runner.hpp"
#include "plugins/db/migrations/testing_cluster.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::migrations {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

// Builds a migrated cluster in a temporary folder, then opens servers on copies of it to see which
// migrations they already hold. SetUp obtains the unmigrated base cluster, prepare() makes or
// reuses the migrated one under `app`, and versions_after_a_run() opens a copy and runs the
// migrations over it. A test may call prepare() repeatedly: the calls share that folder, so a
// later one meets the cluster and stamp left by an earlier one. TearDown removes the folder with
// the prepared cluster and the opened copies.
class TestingClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = connection::testing::temp_server_folder("testing-cluster");
        ASSERT_FALSE(m_folder.empty());
        auto base = engine::prepare_cluster_template({}, BC_TEST_CLUSTER_TEMPLATE_DIR);
        ASSERT_TRUE(base.has_value()) << base.error().to_string();
        m_base = *base;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    Result<fs::path> prepare() {
        return testing::prepare_migrated_cluster(m_base, BC_TEST_VECTOR_MODULE_DIR, m_folder / "app");
    }

    // Opens a copy of `cluster` as the application would and returns the
    // versions in its history, after a run of every migration on top.
    std::string versions_after_a_run(const fs::path& cluster) {
        engine::EngineOptions options;
        // The counter gives each open its own data root, so a second call copies `cluster` again
        // instead of continuing in the first call's database.
        options.data_root = m_folder / "app-data" / std::to_string(m_opened++);
        options.module_dir = BC_TEST_VECTOR_MODULE_DIR;
        options.cluster_template = cluster;
        options.durability = engine::Durability::Relaxed;
        auto conn = EmbeddedDbConnection::open(options);
        // Failures come back as text, so the caller's EXPECT_EQ prints the server's message beside
        // the expected versions.
        if (!conn) return "ERROR: " + conn.error().to_string();
        const std::string before =
            testing::sql_rows(*conn, "SELECT version FROM meta.schema_migrations ORDER BY version");
        if (auto ran = run_migrations(*conn, embedded_migrations()); !ran) return "ERROR: " + ran.error().to_string();
        const std::string after =
            testing::sql_rows(*conn, "SELECT version FROM meta.schema_migrations ORDER BY version");
        return before == after ? after : "CHANGED: " + before + " -> " + after;
    }

    fs::path m_folder;
    fs::path m_base;
    int m_opened = 0;
};

std::string testing_cluster_all_versions() {
    std::vector<std::string> versions;
    for (const auto& m : embedded_migrations()) versions.emplace_back(m.version);
    // Byte order puts V20__cef_profiles before a name starting with V2_, since '0' sorts before
    // '_'. The ORDER BY in versions_after_a_run() has to agree with it, because the two JSON texts
    // are compared whole.
    std::sort(versions.begin(), versions.end());
    Json all = Json::array();
    for (const auto& v : versions) all.push_back(Json{{"version", v}});
    return json::dump(all);
}

TEST_F(TestingClusterTest, AnOpenedCopyHoldsEveryMigrationAndARunAppliesNone) {
    auto cluster = prepare();
    ASSERT_TRUE(cluster.has_value()) << cluster.error().to_string();
    EXPECT_EQ(*cluster, m_folder / "app" / "data");
    // PostgreSQL keeps this file while a server runs on the folder; a template must not carry one
    // into its copies.
    EXPECT_FALSE(fs::exists(*cluster / "postmaster.pid"));
    EXPECT_EQ(versions_after_a_run(*cluster), testing_cluster_all_versions());
    // The copy is the application's: the prepared cluster stays as it was.
    EXPECT_EQ(versions_after_a_run(*cluster), testing_cluster_all_versions());
}

TEST_F(TestingClusterTest, ItIsMadeOnceAndAgainOnlyWhenItsStampChanges) {
    auto first = prepare();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // Making a cluster removes the whole target folder first, so this extra file survives exactly
    // as long as the cluster is reused.
    std::ofstream(*first / "made-before") << "x";
    auto again = prepare();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(fs::exists(*again / "made-before")) << "an up-to-date cluster was made again";

    // What an older build (another migration table) left.
    std::ofstream(m_folder / "app" / "stamp", std::ios::trunc) << "older\n";
    // The stamp on disk no longer equals the computed one, which forces a new cluster without
    // changing any migration.
    auto remade = prepare();
    ASSERT_TRUE(remade.has_value()) << remade.error().to_string();
    EXPECT_FALSE(fs::exists(*remade / "made-before")) << "a stale cluster was kept";
    EXPECT_EQ(versions_after_a_run(*remade), testing_cluster_all_versions());
}

}  // namespace
}  // namespace bc::plugins::db::migrations
