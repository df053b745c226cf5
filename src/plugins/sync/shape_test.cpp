/*
 * Checks, against a fresh test database, how the sync state kept for a user's shapes decides the
 * next read requests. The tests put rows into a chosen state, by SQL or through the save and mark
 * calls, ask for requests again, and compare these and the stored rows with literal text. The
 * state table is what links the steps: a request is built from the offset, handle, cursor, status
 * and version found there, so the order of the statements within a test matters.
 */
#include "plugins/sync/shape.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/testing_server.hpp"

namespace bc::plugins::db::sync {
namespace {

// The hand-written INSERT in the last test uses this same id, so that the calls under test find
// its rows.
constexpr const char* shape_test_user = "00000000-0000-4000-8000-0000000000a1";

// "key:offset/handle/cursor[/live]" per request, groups joined by " | ".
std::string shape_test_describe(const std::vector<std::vector<PreparedShapeRead>>& groups) {
    std::string out;
    for (const auto& group : groups) {
        // The separator depends on text already written, so an empty group at the front would
        // leave no trace in the result.
        if (!out.empty()) out += " | ";
        bool first = true;
        for (const auto& request : group) {
            if (!first) out += " ";
            first = false;
            // Absent values print as "-", so "-1/-/-" reads as offset -1 with neither handle nor
            // cursor: a shape that starts from the beginning.
            out += request.table_key + ":" + request.offset.value_or("-") + "/" + request.handle.value_or("-") + "/" +
                   request.cursor.value_or("-") + (request.live ? "/live" : "");
        }
    }
    return out;
}

// The condition goes into the SQL as it stands, and the default "true" selects all rows. Ordering
// by key keeps the text comparable. Cursor and membership are not selected, so a test that cares
// about them must query them itself.
std::string shape_test_rows(connection::DbExecutor& db, std::string_view where = "true") {
    return migrations::testing::sql_rows(
        db, fmt::format("SELECT shape_key, status, handle, \"offset\", last_error FROM sync_shape_state WHERE {} "
                        "ORDER BY shape_key",
                        where));
}

// The SQL may hold several statements. A failed ASSERT leaves just this helper: the failure is
// recorded, but the calling test runs on.
void shape_test_exec(connection::DbExecutor& db, const std::string& sql) {
    auto done = db.execute_batch(sql);
    ASSERT_TRUE(done) << done.error().to_string();
}

TEST(SyncShapeState, RequestsGoLevelByLevelUntilEveryShapeIsLive) {
    auto db = testing::fresh_sync_db();
    auto first = prepare_read_groups(db, shape_test_user);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(shape_test_describe(*first),
              "cef_profile:-1/-/- | context:-1/-/- | messenger_added_chat:-1/-/- canvas_group:-1/-/- "
              "search_history:-1/-/- | canvas_app:-1/-/- canvas_note:-1/-/- canvas_file:-1/-/- | "
              "canvas_split:-1/-/- usage_event:-1/-/-");
    // The ten rows were written by the prepare call itself, since the test has inserted nothing so
    // far.
    EXPECT_EQ(migrations::testing::sql_rows(db, "SELECT count(*) AS n FROM sync_shape_state WHERE status = 'idle'"),
              R"([{"n":10}])");

    // Every shape live but one catching up: positions continue, nothing live.
    shape_test_exec(db,
                    "UPDATE sync_shape_state SET status = 'live', handle = 'h-' || shape_key, \"offset\" = '1_0', "
                    "cursor = 'c1'");
    // One shape that lags is enough to bring back the five levels for all ten.
    shape_test_exec(db, "UPDATE sync_shape_state SET status = 'catching_up' WHERE shape_key = 'canvas_note'");
    auto behind = prepare_read_groups(db, shape_test_user);
    ASSERT_TRUE(behind);
    ASSERT_EQ(behind->size(), 5u);
    // cef_profile is itself live here, yet its request lacks "/live" because canvas_note is still
    // behind.
    EXPECT_EQ(shape_test_describe({(*behind)[0]}), "cef_profile:1_0/h-cef_profile/c1");

    // All live: one group of ten, each live.
    shape_test_exec(db, "UPDATE sync_shape_state SET status = 'live'");
    auto live = prepare_read_groups(db, shape_test_user);
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 1u);
    ASSERT_EQ(live->front().size(), 10u);
    for (const auto& request : live->front()) {
        SCOPED_TRACE(request.table_key);
        EXPECT_TRUE(request.live);
    }

    // An old shape version is started again; an "error" row continues without live.
    shape_test_exec(db,
                    "UPDATE sync_shape_state SET shape_version = 'local:canvas-app-read-v3', "
                    "membership = '{\"rows\":{\"x\":{\"tags\":[{\"pos\":0,\"value\":\"a\"}]}}}' "
                    "WHERE shape_key = 'canvas_app'");
    shape_test_exec(db,
                    "UPDATE sync_shape_state SET status = 'error', last_error = 'boom' WHERE shape_key = 'context'");
    // This call both notices the old version and rewrites that row. The stored position
    // 1_0/h-canvas_app/c1 is dropped, so canvas_app asks from -1 while its neighbours in the same
    // group go on from 1_0.
    auto reset = prepare_read_groups(db, shape_test_user);
    ASSERT_TRUE(reset);
    EXPECT_EQ(shape_test_describe({(*reset)[1], (*reset)[3]}),
              "context:1_0/h-context/c1 | canvas_app:-1/-/- canvas_note:1_0/h-canvas_note/c1 "
              "canvas_file:1_0/h-canvas_file/c1");
    EXPECT_EQ(
        migrations::testing::sql_rows(db,
                                      "SELECT shape_version, status, membership FROM sync_shape_state "
                                      "WHERE shape_key = 'canvas_app'"),
        R"([{"membership":{"disjunct_positions":[]},"shape_version":"local:canvas-app-read-v4","status":"idle"}])");
    // The membership seeded above had a row "x" in its JSON. After the reset, neither the JSON
    // column nor the row table holds one.
    EXPECT_EQ(migrations::testing::sql_rows(db, "SELECT count(*) AS n FROM sync_shape_membership_row"), R"([{"n":0}])");
}

TEST(SyncShapeState, MarksAndCursorsMoveTheStatus) {
    auto db = testing::fresh_sync_db();
    const auto& context = *table_by_key("context");
    ASSERT_TRUE(read_shape_state(db, shape_test_user, context));
    ElectricShapeHeaders headers{.handle = "h1", .offset = "3_1", .cursor = "c9"};
    ShapeMembership membership;
    // Two entries with different fates: a delete that is being held and an ordinary row with a tag
    // at position 0. The snapshot mark further down must tell them apart.
    membership.defer_delete("gone");
    membership.apply_change("kept", {{0, "t"}}, {});

    struct Step {
        std::string action;
        std::string rows;
    };
    // `previous` is the status the caller says the shape had before this page. The new status
    // follows from it and `up_to_date`.
    auto save = [&](bool up_to_date, std::string_view previous) {
        auto saved = save_shape_cursor(db, shape_test_user, context, headers, up_to_date, membership, previous);
        ASSERT_TRUE(saved) << saved.error().to_string();
    };
    auto mark = [&](std::string_view status, std::optional<std::string> error) {
        auto marked = mark_shape_state(db, shape_test_user, "context", status, error);
        ASSERT_TRUE(marked) << marked.error().to_string();
    };
    save(false, "idle");
    EXPECT_EQ(shape_test_rows(db),
              R"([{"handle":"h1","last_error":null,"offset":"3_1","shape_key":"context","status":"catching_up"}])");
    // The row says catching_up at this point, but the argument says must_refetch, and that is what
    // gets stored. A page that is not up to date therefore does not clear a pending refetch.
    save(false, "must_refetch");
    EXPECT_EQ(shape_test_rows(db),
              R"([{"handle":"h1","last_error":null,"offset":"3_1","shape_key":"context","status":"must_refetch"}])");
    // An error mark leaves handle and offset alone, so reading can continue from 3_1 afterwards.
    mark("error", std::nullopt);
    EXPECT_EQ(shape_test_rows(db),
              R"([{"handle":"h1","last_error":null,"offset":"3_1","shape_key":"context","status":"error"}])");
    save(true, "error");
    // Marking "snapshot" does clear handle and offset, because the shape is to be read from the
    // beginning. The message is stored with it.
    mark("snapshot", "refetch");
    EXPECT_EQ(shape_test_rows(db),
              R"([{"handle":null,"last_error":"refetch","offset":null,"shape_key":"context","status":"snapshot"}])");
    // The reset kept only the held delete.
    auto state = read_shape_state(db, shape_test_user, context);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->membership.rows.size(), 1u);
    EXPECT_TRUE(state->membership.rows.at("gone").pending_delete);
    EXPECT_EQ(state->last_error, "refetch");

    // A missing row is not created by a mark.
    mark("error", "x");
    // The mark reports success although canvas_note has no row; the count below stays at one, the
    // context row.
    ASSERT_TRUE(mark_shape_state(db, shape_test_user, "canvas_note", "error", "x"));
    EXPECT_EQ(migrations::testing::sql_rows(db, "SELECT count(*) AS n FROM sync_shape_state"), R"([{"n":1}])");

    // This is valid JSON of the wrong form, a number where rows belong. The read has to report an
    // error and not pass it off as an empty membership.
    shape_test_exec(db, "UPDATE sync_shape_state SET membership = '{\"rows\":3}'");
    auto broken = read_shape_state(db, shape_test_user, context);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), "failed to decode shape membership");
}

TEST(SyncShapeState, AStaleAcceptedEchoStartsARefetchThatRecordsTheAcceptedDeletes) {
    auto db = testing::fresh_sync_db();
    const auto& note = *table_by_key("canvas_note");
    // The shape row is live at 5_0, and both mutations were accepted 59 seconds ago, one second
    // short of counting as stale. The doubled braces are the escape of fmt::format and reach the
    // database as {"id":"n1"}.
    shape_test_exec(
        db,
        fmt::format(
            "INSERT INTO sync_shape_state (user_id, shape_key, shape_version, endpoint, status, handle, \"offset\") "
            "VALUES ('{0}', 'canvas_note', 'local:canvas-note-read-v2', '/sync/shapes/canvas-note', 'live', 'h', '5_0');"
            "INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, status, "
            "accepted_at, created_at) VALUES "
            "('m-new', '{0}', 'canvas_note', 'update', '{{\"id\":\"n1\"}}', 'p', 'accepted_waiting_echo', "
            "now() - interval '59 seconds', now()),"
            "('m-del', '{0}', 'canvas_note', 'delete', '{{\"id\":\"n2\"}}', 'p', 'accepted_waiting_echo', "
            "now() - interval '59 seconds', now() - interval '1 minute')",
            shape_test_user));
    EXPECT_EQ(has_stale_accepted_echo(db, shape_test_user, "canvas_note"), false);
    auto fresh = request_for_table(db, shape_test_user, note, true);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_EQ(shape_test_describe({{*fresh}}), "canvas_note:5_0/h/-/live");

    // Just the update is aged to 60 seconds. The delete stays below the limit, which shows that
    // one stale mutation triggers the refetch for the whole shape.
    shape_test_exec(db,
                    "UPDATE sync_outbox_mutation SET accepted_at = now() - interval '60 seconds' "
                    "WHERE client_mutation_id = 'm-new'");
    EXPECT_EQ(has_stale_accepted_echo(db, shape_test_user, "canvas_note"), true);
    auto recovery = request_for_table(db, shape_test_user, note, true);
    ASSERT_TRUE(recovery) << recovery.error().to_string();
    EXPECT_EQ(shape_test_describe({{*recovery}}), "canvas_note:-1/-/-");
    // recovery_deletes maps the deleted row's id to its mutation, n2 to m-del. The update of n1
    // triggered the refetch but leaves no entry.
    EXPECT_EQ(
        migrations::testing::sql_rows(db, "SELECT status, handle, membership FROM sync_shape_state"),
        R"([{"handle":null,"membership":{"recovery_deletes":{"n2":"m-del"},"disjunct_positions":[]},"status":"snapshot"}])");

    // A page of the refetch stored: the next request continues the snapshot.
    auto state = read_shape_state(db, shape_test_user, note);
    ASSERT_TRUE(state);
    // The membership and the status "snapshot" that were just read are handed back, so the page is
    // stored as part of the running refetch.
    ASSERT_TRUE(save_shape_cursor(db, shape_test_user, note, {.handle = "h2", .offset = "0_9"}, false,
                                  state->membership, state->status));
    auto continued = request_for_table(db, shape_test_user, note, true);
    ASSERT_TRUE(continued);
    // m-new is still stale now. If that reset the shape again, the refetch would return to -1
    // after each page and could not finish.
    EXPECT_EQ(shape_test_describe({{*continued}}), "canvas_note:0_9/h2/-");
}

}  // namespace
}  // namespace bc::plugins::db::sync
