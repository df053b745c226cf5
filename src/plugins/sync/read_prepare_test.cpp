/*
 * Checks how the worker turns a user's stored shape states into ordered groups of reads: five
 * levels while any shape is behind, one group of ten when all are live. Requests go through the
 * worker's queue, and a second connection to the same database sets statuses and counts rows. The
 * first prepare() creates the state rows, so it has to run before set_status, which only updates
 * existing ones.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/tables.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/db_thread.hpp"

namespace bc::plugins::db::worker {
namespace {

using connection::EmbeddedDbConnection;

connection::testing::TestServer* prepare_test_server = migrations::testing::add_schema_test_server("sync-prepare");
constexpr std::string_view prepare_user = "0b5e7c1a-3d2f-4e6a-8b9c-1d2e3f4a5b6c";

class SyncReadPrepareTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string conninfo = prepare_test_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        DbWorkerOptions options;
        options.open = [conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        auto handle = DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_worker.emplace(std::move(*handle));
    }

    // Each group as "key:offset:live" words.
    std::vector<std::vector<std::string>> prepare(std::string user = std::string(prepare_user)) {
        // A handle, when there is one, is added as a fourth part. A shape read from the start
        // gives "context:-1:-", a live one "context:5_0:live:h-context".
        auto sender = m_worker->sender();
        auto groups = sync::request_prepare_read_groups(sender, std::move(user));
        EXPECT_TRUE(groups) << groups.error().to_string();
        std::vector<std::vector<std::string>> out;
        if (!groups) return out;
        for (const auto& group : *groups) {
            out.emplace_back();
            for (const auto& r : group) {
                out.back().push_back(fmt::format("{}:{}:{}{}", r.table_key, r.offset.value_or("none"),
                                                 r.live ? "live" : "-", r.handle ? ":" + *r.handle : ""));
            }
        }
        return out;
    }

    // The handle is built from the shape's own key, so a handle that ended up on the wrong shape
    // would show in the words.
    void set_status(std::string_view key, std::string_view status) {
        ASSERT_EQ(migrations::testing::sql_outcome(
                      *m_db, fmt::format("UPDATE sync_shape_state SET status = '{}', handle = 'h-' || shape_key, "
                                         "\"offset\" = '5_0' WHERE shape_key = '{}'",
                                         status, key)),
                  "OK");
    }

    std::optional<EmbeddedDbConnection> m_db;
    std::optional<DbWorkerHandle> m_worker;
};

// The levels hold 1, 1, 3, 3 and 2 shapes, ten in all, matching the ten idle rows counted
// afterwards. The comparison also fixes the order within each level.
TEST_F(SyncReadPrepareTest, AFreshUserReadsEveryShapeFromTheStartLevelByLevel) {
    const std::vector<std::vector<std::string>> levels = {
        {"cef_profile:-1:-"},
        {"context:-1:-"},
        {"messenger_added_chat:-1:-", "canvas_group:-1:-", "search_history:-1:-"},
        {"canvas_app:-1:-", "canvas_note:-1:-", "canvas_file:-1:-"},
        {"canvas_split:-1:-", "usage_event:-1:-"},
    };
    EXPECT_EQ(prepare(), levels);
    EXPECT_EQ(migrations::testing::sql_rows(*m_db,
                                            "SELECT count(*) AS n, bool_and(status = 'idle') AS idle "
                                            "FROM sync_shape_state"),
              R"([{"idle":true,"n":10}])");
}

TEST_F(SyncReadPrepareTest, OneGroupOfTenLongPollsOnlyWhenEveryShapeIsLive) {
    prepare();
    for (const auto& table : sync::sync_tables()) set_status(table.key, "live");
    // With every shape live the levels fall away, and the single group follows the order of
    // sync_tables().
    auto all = prepare();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const auto& key = sync::sync_tables()[i].key;
        EXPECT_EQ(all[0][i], fmt::format("{}:5_0:live:h-{}", key, key));
    }

    // One shape behind: five levels again, and nothing long-polls.
    set_status("canvas_note", "catching_up");
    auto levels = prepare();
    ASSERT_EQ(levels.size(), 5u);
    // canvas_app and canvas_file are still live in the table but lose the live flag here, because
    // one shape of the ten is behind. Their offsets and handles are kept.
    EXPECT_EQ(levels[3], (std::vector<std::string>{"canvas_app:5_0:-:h-canvas_app", "canvas_note:5_0:-:h-canvas_note",
                                                   "canvas_file:5_0:-:h-canvas_file"}));
    for (const auto& level : levels) {
        for (const auto& word : level) EXPECT_EQ(word.find(":live"), std::string::npos) << word;
    }
}

// The invalid user id makes the query itself fail. The caller gets an error and no partial groups,
// and no state rows are left behind.
TEST_F(SyncReadPrepareTest, AFailedLivenessQueryFailsTheWholeRequest) {
    auto sender = m_worker->sender();
    auto groups = sync::request_prepare_read_groups(sender, "not-a-uuid");
    ASSERT_FALSE(groups);
    EXPECT_TRUE(groups.error().to_string().starts_with("failed to query sync SQL: ")) << groups.error().to_string();
    EXPECT_EQ(migrations::testing::sql_rows(*m_db, "SELECT count(*) AS n FROM sync_shape_state"), R"([{"n":0}])");
}

}  // namespace
}  // namespace bc::plugins::db::worker
