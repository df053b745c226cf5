// The read side end to end: the worker's requests, the real transport and the
// backend peer, with a real database.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/sync/json.hpp"
#include "plugins/db/sync/testing/crash_driver_run.hpp"
#include "plugins/db/sync/outbox.hpp"
#include "plugins/db/sync/read_loop/read_loop.hpp"
#include "plugins/db/sync/tables.hpp"
#include "plugins/db/sync/testing/backend_peer.hpp"
#include "plugins/db/types/live/pool_events.hpp"
#include "plugins/db/worker/sync_read_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"

namespace bc::plugins::db::sync::testing {
namespace {

using connection::EmbeddedDbConnection;

// Set during static initialization and shared by the tests here; they keep apart by taking a fresh
// database each.
connection::testing::TestServer* loop_test_server = migrations::testing::add_schema_test_server("sync-read-loop");

// The same id has to stand in three places: the peer's token table, the local app_state row and
// the loop's requests.
constexpr std::string_view loop_user = "7a1c0f3e-5b2d-4e8f-9a6b-3c4d5e6f7a8b";
constexpr std::string_view loop_stamp = "2026-03-01T10:00:00.000Z";

// A stable id per table letter and number.
std::string loop_id(char kind, int n) { return fmt::format("{:08x}-0000-4000-8000-{:012d}", kind, n); }
// loop_id('p', 1) gives 00000070-0000-4000-8000-000000000001: the letter's code in hex, then the
// number in twelve digits. Ids with the same letter therefore sort by number, which the
// expectations with ORDER BY id build on.
const std::string loop_profile = loop_id('p', 1);
const std::string loop_ctx1 = loop_id('c', 1);
const std::string loop_ctx2 = loop_id('c', 2);
const std::string loop_group1 = loop_id('g', 1);
const std::string loop_group2 = loop_id('g', 2);

// Wraps a row as an insert for the peer's apply. The two common columns are set here last, so a
// builder that passed its own updated_at or deleted would see it overwritten.
Json loop_op(std::string_view table, Json row) {
    row["updated_at"] = loop_stamp;
    row["deleted"] = false;
    return Json{{"op", "insert"}, {"table", table}, {"row", std::move(row)}};
}

// The position is 10.5 times the number, which a double holds exactly: note 2 lies at 21.0 and
// note 3 at 31.5, and tests compare these as text. Without a group the key is still sent, with a
// JSON null.
Json loop_note(int n, const std::string& ctx, const std::optional<std::string>& group) {
    return loop_op("canvas_note", {{"id", loop_id('n', n)},
                                   {"context_id", ctx},
                                   {"group_id", group ? Json(*group) : Json()},
                                   {"position_x", 10.5 * n},
                                   {"position_y", -2},
                                   {"scale", 1},
                                   {"color", "#F7EECC"},
                                   {"content", fmt::format("note {}", n)},
                                   {"created_at", loop_stamp}});
}

// A profile, two contexts and rows in every other table but the chats.
Json loop_seed() {
    // Parents go in before the rows that point to them: profile, contexts, groups, apps, then the
    // split and the rest.
    Json ops = Json::array();
    ops.push_back(loop_op("cef_profile", {{"id", loop_profile},
                                          {"user_id", loop_user},
                                          {"name", "Default"},
                                          {"is_default", true},
                                          {"created_at", loop_stamp}}));
    for (const auto& ctx : {loop_ctx1, loop_ctx2}) {
        // substr(34) keeps the last two of the id's 36 characters, so the titles are "Work 01" and
        // "Work 02".
        ops.push_back(loop_op("context", {{"id", ctx},
                                          {"user_id", loop_user},
                                          {"cef_profile_id", loop_profile},
                                          {"title", "Work " + ctx.substr(34)},
                                          {"description", ""},
                                          {"color", "#112233"},
                                          {"last_visit_at", loop_stamp},
                                          {"archived", false},
                                          {"created_at", loop_stamp}}));
    }
    // The two colours differ in form, six lower-case digits and eight upper-case ones, so both
    // forms pass through the apply.
    ops.push_back(loop_op("canvas_group", {{"id", loop_group1}, {"context_id", loop_ctx1}, {"color", "#a1b2c3"}}));
    ops.push_back(loop_op("canvas_group", {{"id", loop_group2}, {"context_id", loop_ctx2}, {"color", "#A1B2C3FF"}}));
    // Apps 1 and 2 belong to context 1 and app 3 to context 2; only app 1 is in a group. The split
    // below needs two apps of one context.
    for (int n = 1; n <= 3; ++n) {
        ops.push_back(loop_op("canvas_app", {{"id", loop_id('a', n)},
                                             {"context_id", n == 3 ? loop_ctx2 : loop_ctx1},
                                             {"group_id", n == 1 ? Json(loop_group1) : Json()},
                                             {"name", fmt::format("App {}", n)},
                                             {"visible_on_canvas", true},
                                             {"is_attached", false},
                                             {"position_x", 1.25 * n},
                                             {"position_y", 2},
                                             {"scale", 1},
                                             {"url", "https://example.org/"},
                                             {"scroll_x", 0},
                                             {"scroll_y", 0},
                                             {"file_source", Json()},
                                             {"file_path", Json()},
                                             {"created_at", loop_stamp},
                                             {"last_activated_at", loop_stamp},
                                             {"app_type", "webview"}}));
    }
    ops.push_back(loop_op("canvas_split", {{"id", loop_id('s', 1)},
                                           {"context_id", loop_ctx1},
                                           {"group_id", Json()},
                                           {"position_x", 0},
                                           {"position_y", 0},
                                           {"scale", 1},
                                           {"left_app_id", loop_id('a', 1)},
                                           {"right_app_id", loop_id('a', 2)}}));
    // Which note sits where decides the archiving test: 1 and 2 are in group 1 of context 1, 3 is
    // in context 1 without a group, and 4 and 5 are in context 2. At two rows a page, five notes
    // also need at least three pages.
    ops.push_back(loop_note(1, loop_ctx1, loop_group1));
    ops.push_back(loop_note(2, loop_ctx1, loop_group1));
    ops.push_back(loop_note(3, loop_ctx1, std::nullopt));
    ops.push_back(loop_note(4, loop_ctx2, loop_group2));
    ops.push_back(loop_note(5, loop_ctx2, std::nullopt));
    for (int n = 1; n <= 2; ++n) {
        ops.push_back(loop_op("canvas_file", {{"id", loop_id('f', n)},
                                              {"context_id", loop_ctx1},
                                              {"group_id", Json()},
                                              {"file_source", "os"},
                                              {"file_path", fmt::format("/tmp/file{}", n)},
                                              {"name", fmt::format("file{}", n)},
                                              {"is_directory", false},
                                              {"position_x", 3},
                                              {"position_y", 4},
                                              {"scale", 1},
                                              {"created_at", loop_stamp}}));
    }
    // Entry 1 is the one a later test deletes at the peer; 2 and 3 remain.
    for (int n = 1; n <= 3; ++n) {
        ops.push_back(loop_op("search_history", {{"id", loop_id('h', n)},
                                                 {"context_id", n == 3 ? loop_ctx2 : loop_ctx1},
                                                 {"query", fmt::format("query {}", n)},
                                                 {"created_at", loop_stamp}}));
    }
    ops.push_back(loop_op("usage_event", {{"id", loop_id('e', 1)},
                                          {"context_id", loop_ctx1},
                                          {"entity_type", "context"},
                                          {"entity_id", loop_ctx1},
                                          {"event_type", "open"},
                                          {"occurred_at", loop_stamp}}));
    // This event refers to an app and not a context, so it has a parent in the canvas_app shape;
    // the first test checks that apps are requested before events.
    ops.push_back(loop_op("usage_event", {{"id", loop_id('e', 2)},
                                          {"context_id", loop_ctx1},
                                          {"entity_type", "canvas_app"},
                                          {"entity_id", loop_id('a', 1)},
                                          {"event_type", "open"},
                                          {"occurred_at", loop_stamp}}));
    return ops;
}

// Joins a shared backend peer, a fresh database and a worker for each test. The loop talks to the
// database only through the worker, while the test looks at it through m_db, a connection of its
// own, and so sees only what the worker has committed. Tests change the peer with apply or
// control, run m_loop, and then compare tables, shape states, events or the peer's request log.
class SyncReadLoopPeer : public ::testing::Test {
protected:
    void SetUp() override {
        m_peer = BackendPeer::shared();
        if (m_peer == nullptr) GTEST_SKIP() << "node is not installed";
        // Two rows a page force the seed's five notes into several requests. The hold of 1000 ms
        // is what the quiet pass of the first test measures.
        ASSERT_TRUE(m_peer->control(
            Json{{"settings", {{"tokens", {{"tok-loop", loop_user}}}, {"pageSize", 2}, {"liveHoldMs", 1000}}}}));

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        auto registry = bindings::build_event_registry();
        ASSERT_TRUE(registry.has_value());
        // The loop also demands that each insert reports success, so an entry the app's registry
        // refuses ends the setup here.
        for (const auto& entry : registry->entries()) {
            ASSERT_TRUE(m_app->handle().event_registry().insert(entry.type_name, entry.event_name));
        }

        m_conninfo = loop_test_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        // Done before the worker starts, so the worker finds the signed-in user from its first
        // request on.
        ASSERT_EQ(sql(fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1", loop_user)),
                  "OK");
        start_worker();
        // The time limit must stay well above the peer's hold of 1000 ms, or a quiet live poll
        // would end as a timeout and not as an up-to-date answer.
        auto client = build_sync_http_client({.extra_ca_pem = m_peer->ca_pem()}, std::chrono::seconds(5));
        ASSERT_TRUE(client) << client.error().to_string();
        m_client = *client;
        m_loop.emplace(m_worker->sender(), transport(m_client), std::string(loop_user));
    }

    // Drops an earlier worker before it starts the new one. The open function keeps its own copy
    // of the connection string and makes a new connection on each call.
    void start_worker() {
        m_worker.reset();
        worker::DbWorkerOptions options;
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        queries::live::install_pool_handlers(options.handlers);
        auto effects = worker::testing::silent_write_effects();
        // Records pool changes in place of sending them to a window. m_events is filled here and
        // emptied by take_events, both under m_mutex, because effects need not run on the test's
        // thread.
        effects.emit_live_events = [this](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
            std::lock_guard lock(m_mutex);
            // Events without pool changes are dropped, so m_events has an entry per changed row
            // and not per applied response.
            if (!events.changes) return;
            for (const auto& set : events.changes->sets) {
                for (const auto& change : set.changes) {
                    // Reads the change back from its JSON text, so the test sees the names that
                    // are sent out, such as __op__. A missing string shows as an empty field. An
                    // entry reads "pool.canvasNote.byContext INSERT {id} server-echo".
                    auto row = json::parse(types::live::to_json_text(change));
                    if (!row) continue;
                    m_events.push_back(fmt::format("{} {} {} {}", set.name, row->value("__op__", ""),
                                                   row->value("id", ""), row->value("__source__", "")));
                }
            }
        };
        worker::install_sync_read_handlers(options.handlers, m_app->handle(), effects);
        auto handle = worker::DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_worker.emplace(std::move(*handle));
    }

    SyncHttpTransport transport(const SyncHttpClient& client) {
        auto made = SyncHttpTransport::authenticated(client, m_peer->origin(), std::string("tok-loop"));
        EXPECT_TRUE(made) << made.error().to_string();
        return *made;
    }

    std::string sql(std::string_view text) { return migrations::testing::sql_outcome(*m_db, text); }
    // Gives the result as JSON text with the keys in alphabetical order, whatever order the SELECT
    // has. A query for position_x, content, synced is thus compared with text that begins with
    // content.
    std::string rows(std::string_view text) { return migrations::testing::sql_rows(*m_db, text); }

    // The ids of a table, locally and at the peer, must be the same.
    void expect_same_rows(const SyncTable& table) {
        SCOPED_TRACE(table.key);
        auto peer_rows = m_peer->rows(table.key);
        ASSERT_TRUE(peer_rows) << peer_rows.error().to_string();
        std::vector<std::string> expected;
        for (const auto& row : *peer_rows) expected.push_back(row["id"].get<std::string>());
        // The local default profile belongs to nobody: only the user's rows count.
        const std::string owned = table.context_scoped ? "" : fmt::format(" WHERE user_id = '{}'", loop_user);
        // Tables scoped to a context have no filter, so any stray local row in them shows up as a
        // difference.
        auto local =
            m_db->query_rows(fmt::format("SELECT id::text AS id FROM {}{} ORDER BY id", table.local_table, owned));
        ASSERT_TRUE(local) << local.error().to_string();
        std::vector<std::string> got;
        for (const auto& row : *local) got.push_back(row["id"].get<std::string>());
        // Compares ids only, as ordered lists: a missing, extra or repeated row fails, while a
        // wrong column value does not. Tests that care about values query them on their own.
        EXPECT_EQ(got, expected);
    }
    void expect_all_rows_equal() {
        // A failed ASSERT in expect_same_rows returns from that call only, so the remaining tables
        // are still compared.
        for (const auto& table : sync_tables()) expect_same_rows(table);
    }

    std::string shape_states() {
        return rows("SELECT shape_key, status FROM sync_shape_state ORDER BY shape_key");
    }
    // Returns what was recorded since the last call and leaves the list empty, so a test can call
    // it once just to discard the noise of its preparation.
    std::vector<std::string> take_events() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    // The first request index of each shape name in the peer's log.
    std::vector<std::string> request_targets() {
        // Returns the request targets of the peer's log in the order they came, repeats included,
        // for example "/sync/shapes/canvas-note?offset=-1" with more parameters after it. Tests
        // send resetCounters first when only later requests should count. If the log cannot be
        // read, the list is empty.
        auto seen = m_peer->requests();
        std::vector<std::string> out;
        if (seen) {
            for (const auto& r : *seen) out.push_back(r.get<std::string>());
        }
        return out;
    }

    // Not owned: the peer comes from BackendPeer::shared() and outlasts the fixture.
    BackendPeer* m_peer = nullptr;
    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_db;
    std::optional<worker::DbWorkerHandle> m_worker;
    SyncHttpClient m_client;
    std::optional<TestReadLoop> m_loop;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The ten shapes in the order of shape_key, as shape_states returns them. messenger_added_chat is
// among them although the seed has no chats: a shape with an empty snapshot must become live too.
const std::string loop_all_live =
    R"([{"shape_key":"canvas_app","status":"live"},{"shape_key":"canvas_file","status":"live"},)"
    R"({"shape_key":"canvas_group","status":"live"},{"shape_key":"canvas_note","status":"live"},)"
    R"({"shape_key":"canvas_split","status":"live"},{"shape_key":"cef_profile","status":"live"},)"
    R"({"shape_key":"context","status":"live"},{"shape_key":"messenger_added_chat","status":"live"},)"
    R"({"shape_key":"search_history","status":"live"},{"shape_key":"usage_event","status":"live"}])";

// Covers the first sync from nothing: the order of levels, the paging, the values that arrive, and
// then one quiet pass once all shapes are live.
TEST_F(SyncReadLoopPeer, AnEmptyDatabaseReachesLiveLevelByLevelFromPagedSnapshots) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    auto passes = m_loop->until_live();
    ASSERT_TRUE(passes) << passes.error().to_string();
    EXPECT_EQ(shape_states(), loop_all_live);
    expect_all_rows_equal();
    // Five levels while any shape is behind; a pass of one live group at the end.
    EXPECT_EQ(passes->front().groups.size(), 5u);
    // One pass reads at most one page of a shape, so five notes at two a page cannot be complete
    // after two passes.
    EXPECT_GT(passes->size(), 2u) << "the snapshots of two rows a page take several passes";

    // Every shape's first request comes after the first of each shape of an
    // earlier level: parents are read before children.
    const auto targets = request_targets();
    // Finds the position of a shape's first request in the log. The question mark ends the name,
    // so a longer name with the same beginning does not match. A shape that was not requested
    // gives targets.size(), which cannot pass as the left side of EXPECT_LT.
    auto first = [&](std::string_view name) {
        const std::string prefix = fmt::format("/sync/shapes/{}?", name);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (targets[i].starts_with(prefix)) return i;
        }
        return targets.size();
    };
    // Comparing first requests is enough because a pass sends a group only after the answers of
    // the one before were handled. The log spells shapes with hyphens, the table keys with
    // underscores.
    EXPECT_LT(first("cef-profile"), first("context"));
    EXPECT_LT(first("context"), first("canvas-group"));
    EXPECT_LT(first("canvas-group"), first("canvas-app"));
    EXPECT_LT(first("canvas-app"), first("canvas-split"));
    EXPECT_LT(first("canvas-app"), first("usage-event"));
    // Note 2 was built with 10.5 * 2, hence 21.0. A row that came from the peer must be stored as
    // synced, or it would look like a local change.
    EXPECT_EQ(rows(fmt::format("SELECT position_x, content, synced FROM canvas_note WHERE id = '{}'", loop_id('n', 2))),
              R"([{"content":"note 2","position_x":21.0,"synced":true}])");

    // A live long-poll with nothing new is held and answered up to date.
    const auto started = std::chrono::steady_clock::now();
    // With all shapes live the ten GETs form one group and are held at the same time, so the pass
    // lasts about one hold and not ten. The bound of 900 ms leaves some slack below the hold of
    // 1000 ms.
    auto quiet = m_loop->pass();
    ASSERT_TRUE(quiet) << quiet.error().to_string();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    ASSERT_EQ(quiet->groups.size(), 1u);
    EXPECT_EQ(quiet->groups[0].size(), 10u);
    EXPECT_TRUE(quiet->all_live);
    // Lines follow the order of the requests, so the first one belongs to cef_profile. All four
    // counters are zero: an up-to-date answer writes no rows.
    EXPECT_EQ(quiet->lines[0], "cef_profile applied=0 deleted=0 skipped=0 ownEchoes=0 status=Live");
}

// Follows changes made elsewhere into the tables and the events, then lets rows leave and re-enter
// a shape without being deleted at the peer.
TEST_F(SyncReadLoopPeer, RemoteChangesAndMovesReachTheTablesAndThePoolEvents) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    ASSERT_TRUE(m_loop->until_live());
    // The subscription is made through the test's own connection, yet it has to take effect for
    // applies that run on the worker's connection.
    auto subscribed = queries::live::subscribe_pool_changes(*m_db, {.name = "pool.canvasNote.byContext",
                                                                     .context_id = loop_ctx1});
    ASSERT_TRUE(subscribed) << subscribed.error().to_string();
    // Empties the record, so the events checked below come from the changes made next.
    take_events();

    // Another device: a new note, a changed note, a deleted search entry.
    ASSERT_TRUE(m_peer->apply(Json::array(
        {loop_note(6, loop_ctx1, std::nullopt),
         {{"op", "update"}, {"table", "canvas_note"}, {"id", loop_id('n', 1)}, {"set", {{"content", "edited"}}}},
         {{"op", "delete"}, {"table", "search_history"}, {"id", loop_id('h', 1)}}})));
    ASSERT_TRUE(m_loop->until_live());
    expect_all_rows_equal();
    EXPECT_EQ(rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", loop_id('n', 1))),
              R"([{"content":"edited"}])");
    const auto events = take_events();
    // A set, because neither the order of the events nor further events beside the expected ones
    // matter here.
    const std::set<std::string> seen(events.begin(), events.end());
    EXPECT_TRUE(seen.contains(fmt::format("pool.canvasNote.byContext INSERT {} server-echo", loop_id('n', 6))))
        << fmt::format("{}", fmt::join(events, "\n"));
    // The edited note is expected as INSERT and not UPDATE, the same as the new one, so a receiver
    // cannot take INSERT to mean an id it has not seen.
    EXPECT_TRUE(seen.contains(fmt::format("pool.canvasNote.byContext INSERT {} server-echo", loop_id('n', 1))))
        << fmt::format("{}", fmt::join(events, "\n"));

    // Archiving context 1 moves its notes out, except those of the pinned group.
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "pin"}, {"group_id", loop_group1}}})));
    ASSERT_TRUE(m_peer->apply(Json::array(
        {{{"op", "update"}, {"table", "context"}, {"id", loop_ctx1}, {"set", {{"archived", true}}}}})));
    ASSERT_TRUE(m_loop->until_live());
    // Of notes 1 to 6, 3 and 6 are in context 1 without a group and leave; 1 and 2 stay through
    // the pinned group, 4 and 5 through context 2. One last digit is enough to tell them apart, as
    // all numbers are below ten.
    EXPECT_EQ(rows("SELECT right(id::text, 1) AS n FROM canvas_note ORDER BY id"),
              R"([{"n":"1"},{"n":"2"},{"n":"4"},{"n":"5"}])");
    // The notes that moved out still exist at the peer, so canvas_note differs from the local
    // table at this point and is left out. Other tables must not have changed with it.
    for (const auto& table : sync_tables()) {
        if (table.key != "canvas_note") expect_same_rows(table);
    }

    // Unpinning moves the rest out; unarchiving moves them all back in.
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "pin"}, {"group_id", loop_group1}, {"pinned", false}}})));
    ASSERT_TRUE(m_loop->until_live());
    // Without the pin nothing keeps notes 1 and 2, so only those of context 2 remain.
    EXPECT_EQ(rows("SELECT right(id::text, 1) AS n FROM canvas_note ORDER BY id"), R"([{"n":"4"},{"n":"5"}])");
    ASSERT_TRUE(m_peer->apply(Json::array(
        {{{"op", "update"}, {"table", "context"}, {"id", loop_ctx1}, {"set", {{"archived", false}}}}})));
    ASSERT_TRUE(m_loop->until_live());
    // Now canvas_note can be compared again: the notes that left must all be back, 3 and 6 as well
    // as 1 and 2.
    expect_all_rows_equal();
}


// A partial update carries only the changed column. Position 31.5, which is 10.5 * 3, and the
// colour come from the seed, so an apply that filled absent columns with null or defaults would
// lose them.
TEST_F(SyncReadLoopPeer, APartialRowUpdateKeepsTheOtherColumns) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    ASSERT_TRUE(m_loop->until_live());
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "update"},
                                            {"table", "canvas_note"},
                                            {"id", loop_id('n', 3)},
                                            {"set", {{"content", "only this"}}},
                                            {"partial", true}}})));
    ASSERT_TRUE(m_loop->until_live());
    EXPECT_EQ(rows(fmt::format("SELECT content, position_x, color, group_id, synced FROM canvas_note WHERE id = '{}'",
                               loop_id('n', 3))),
              R"([{"color":"#F7EECC","content":"only this","group_id":null,"position_x":31.5,"synced":true}])");
}

// Kills the peer after `pages` snapshot pages of canvas_note (of five).
class SyncReadLoopRestart : public SyncReadLoopPeer {
protected:
    // Seeds ten notes, five pages of two, and runs passes until the stored offset shows the wanted
    // page; for pages = 2 it looks for "0_2". The offset is checked before each pass, so no
    // further page is read once it is reached. The limit of 30 passes turns a snapshot that makes
    // no progress into a failure.
    void read_part_of_the_note_snapshot(int pages) {
        Json ops = loop_seed();
        for (int n = 6; n <= 10; ++n) ops.push_back(loop_note(n, loop_ctx1, std::nullopt));
        ASSERT_TRUE(m_peer->apply(ops));
        // Every parent live first, then the notes page by page.
        for (int pass = 0; pass < 30; ++pass) {
            auto note = rows("SELECT \"offset\" FROM sync_shape_state WHERE shape_key = 'canvas_note'");
            if (note.find("0_" + std::to_string(pages)) != std::string::npos) return;
            auto report = m_loop->pass();
            ASSERT_TRUE(report) << report.error().to_string();
        }
        FAIL() << "the note snapshot never reached page " << pages;
    }

    // Includes the handle, since an offset has meaning only together with the handle it was given
    // under.
    std::string note_position() {
        return rows("SELECT status, \"offset\", handle FROM sync_shape_state WHERE shape_key = 'canvas_note'");
    }
};

// The peer comes back with the same handles, so the stored offset still counts and the snapshot
// must go on in the middle.
TEST_F(SyncReadLoopRestart, AKilledPeerWithItsJournalContinuesFromTheStoredPosition) {
    read_part_of_the_note_snapshot(2);
    const auto before = note_position();
    ASSERT_TRUE(m_peer->kill_hard());
    // The peer is gone: the read fails retryably and the position stays.
    auto down = m_loop->pass();
    // The pass itself succeeds even without a peer: the preparation needs only the local database,
    // and failed GETs show up as all_live = false.
    ASSERT_TRUE(down) << down.error().to_string();
    EXPECT_FALSE(down->all_live);
    ASSERT_TRUE(m_peer->restart());
    // Clears the log, because the first read of the notes did start at offset=-1 and would
    // otherwise fail the check below.
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    ASSERT_TRUE(m_loop->until_live());
    expect_all_rows_equal();
    // It went on from page 2, never from the start.
    for (const auto& target : request_targets()) {
        if (target.starts_with("/sync/shapes/canvas-note?")) {
            EXPECT_EQ(target.find("offset=-1"), std::string::npos) << target;
        }
    }
    // Confirms the starting point: the kill really came after page 2 and not after a finished
    // snapshot.
    EXPECT_NE(before.find("0_2"), std::string::npos) << before;
    // All ten notes are there, each once, so resuming neither skipped nor repeated a page.
    EXPECT_EQ(rows("SELECT count(*) AS n, count(DISTINCT id) AS d FROM canvas_note"), R"([{"d":10,"n":10}])");
}

// Differs from the test before in one step: the handles change after the restart, so stored
// positions are refused and each shape has to begin again.
TEST_F(SyncReadLoopRestart, AKilledPeerWithRotatedHandlesMakesTheClientRefetch) {
    read_part_of_the_note_snapshot(2);
    ASSERT_TRUE(m_peer->kill_hard());
    ASSERT_TRUE(m_peer->restart());
    ASSERT_TRUE(m_peer->control(Json{{"rotate", true}}));
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    auto refused = m_loop->pass();
    ASSERT_TRUE(refused) << refused.error().to_string();
    // The rotation hits all shapes, and cef_profile is first in the pass, so its refusal is the
    // first line. The text after the kind is the message of the transport error.
    EXPECT_EQ(refused->lines.front(), "cef_profile must_refetch: Shape offset is no longer valid");
    // The refusal must also clear the handle, so that the next request starts over and does not
    // repeat the refused position.
    EXPECT_EQ(rows("SELECT status, handle FROM sync_shape_state WHERE shape_key = 'canvas_note'"),
              R"([{"handle":null,"status":"must_refetch"}])");
    // A peer row removed meanwhile must not outlive the refetch locally.
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "delete"}, {"table", "canvas_note"}, {"id", loop_id('n', 7)}}})));
    ASSERT_TRUE(m_loop->until_live());
    expect_all_rows_equal();
    // Equal tables alone would not show how they came about; a request with offset=-1 after the
    // reset proves that the notes were read from the start.
    bool refetched = false;
    for (const auto& target : request_targets()) {
        if (target.starts_with("/sync/shapes/canvas-note?offset=-1")) refetched = true;
    }
    EXPECT_TRUE(refetched);
}

// Covers answers that break off or come too late. Note 6 waits at the peer in both cases, so an
// answer that was taken in part would be visible as a row or as a moved position.
TEST_F(SyncReadLoopPeer, ACutBodyOrASlowReplyAppliesNothingAndTheNextPassRetries) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    ASSERT_TRUE(m_loop->until_live());
    ASSERT_TRUE(m_peer->apply(Json::array({loop_note(6, loop_ctx1, std::nullopt)})));
    const auto position = rows("SELECT handle, \"offset\" FROM sync_shape_state WHERE shape_key = 'canvas_note'");

    struct Case {
        Json fault;
        // The beginning of the expected line. For the cut body it ends after the kind, because the
        // rest of the message is left open.
        std::string line;
    };
    // One second is less than the fault's delay of 2500 ms, so this client gives up, while the
    // fixture's client with its five seconds would wait for the answer.
    auto quick = build_sync_http_client({.extra_ca_pem = m_peer->ca_pem()}, std::chrono::seconds(1));
    ASSERT_TRUE(quick);
    const std::vector<Case> cases = {
        {{{"shape", "canvas-note"}, {"kind", "cut"}}, "canvas_note retryable: "},
        {{{"shape", "canvas-note"}, {"kind", "delay"}, {"ms", 2500}}, "canvas_note retryable: request timed out"},
    };
    TestReadLoop slow_loop(m_worker->sender(), transport(*quick), std::string(loop_user));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({c.fault})}}));
        auto report = slow_loop.pass();
        ASSERT_TRUE(report) << report.error().to_string();
        bool found = false;
        // Only the line of the notes is looked for. Other shapes may time out as well, as their
        // live polls are held for about as long as this client waits.
        for (const auto& line : report->lines) found = found || line.starts_with(c.line);
        EXPECT_TRUE(found) << fmt::format("{}", fmt::join(report->lines, "\n"));
        EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM canvas_note WHERE id = '{}'", loop_id('n', 6))),
                  R"([{"n":0}])");
        // Handle and offset stay as they were although the status becomes error; this is what lets
        // the next read ask for the same rows again.
        EXPECT_EQ(rows("SELECT handle, \"offset\" FROM sync_shape_state WHERE shape_key = 'canvas_note'"), position);
        EXPECT_EQ(rows("SELECT status FROM sync_shape_state WHERE shape_key = 'canvas_note'"),
                  R"([{"status":"error"}])");
    }
    // Back to the client with five seconds: the error status must not keep the shape from being
    // read again, and note 6 has to arrive now.
    ASSERT_TRUE(m_loop->until_live());
    expect_all_rows_equal();
}

// Here the answer arrives whole but its content or headers are unusable. Each case checks the
// exact stored error, the unmoved position and the absence of note 6.
TEST_F(SyncReadLoopPeer, BadAnswersStoreTheErrorWriteNothingAndKeepThePosition) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    ASSERT_TRUE(m_loop->until_live());
    ASSERT_TRUE(m_peer->apply(Json::array({loop_note(6, loop_ctx1, std::nullopt)})));
    const auto position = rows("SELECT handle, \"offset\" FROM sync_shape_state WHERE shape_key = 'canvas_note'");
    auto peer_json = m_peer->rows("canvas_note");
    ASSERT_TRUE(peer_json);
    // Complete cursor headers, so that in the first case only the body is at fault. Their handle
    // "h" and offset 9_9 differ from the stored ones and would show in the position check if they
    // were saved.
    const Json json_type = {{"content-type", "application/json"}, {"electric-handle", "h"}, {"electric-offset", "9_9"}};
    struct Case {
        Json fault;
        std::string last_error;
    };
    // The first two bodies, a bare number and HTML, end in the same message. The third has a valid
    // empty list, but its handle contains a non-ASCII character and so counts as missing. The last
    // is one byte over the limit: 67108864 is 64 * 1024 * 1024, and 67108865 bytes are sent.
    const std::vector<Case> cases = {
        {{{"kind", "raw"}, {"headers", json_type}, {"body", "5"}},
         "Invalid shape response: shape message must be an object"},
        {{{"kind", "raw"}, {"headers", {{"content-type", "text/html"}}}, {"body", "<html>x</html>"}},
         "Invalid shape response: shape message must be an object"},
        {{{"kind", "raw"},
          {"headers", {{"content-type", "application/json"}, {"electric-handle", "h\xc3\xa9"}, {"electric-offset", "9_9"}}},
          {"body", "[]"}},
         "shape response is missing Electric cursor headers"},
        {{{"kind", "overCap"}, {"bytes", max_shape_body_bytes + 1}},
         "Invalid shape response: response body exceeds 67108864 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_error);
        // The cases are const, so each fault is copied before the shape it applies to is added.
        Json fault = c.fault;
        fault["shape"] = "canvas-note";
        ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({fault})}, {"resetCounters", true}}));
        auto report = m_loop->pass();
        ASSERT_TRUE(report) << report.error().to_string();
        // The expectation is built and dumped as JSON, so quoting is handled the same on both
        // sides. last_error comes first because the keys are sorted.
        EXPECT_EQ(rows("SELECT status, last_error FROM sync_shape_state WHERE shape_key = 'canvas_note'"),
                  Json::array({{{"last_error", c.last_error}, {"status", "error"}}}).dump());
        EXPECT_EQ(rows("SELECT handle, \"offset\" FROM sync_shape_state WHERE shape_key = 'canvas_note'"), position);
        EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM canvas_note WHERE id = '{}'", loop_id('n', 6))),
                  R"([{"n":0}])");
    }
    // The next read asks for the same position and gets the row.
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    ASSERT_TRUE(m_loop->until_live());
    const auto targets = request_targets();
    // position is JSON text with one row. If it could not be parsed, an empty object takes its
    // place and the offset becomes "?", so the search below fails with a message and not with an
    // exception.
    const Json stored = json::parse(position).value_or(Json::array({Json::object()}));
    bool same = false;
    for (const auto& t : targets) {
        same = same || (t.starts_with("/sync/shapes/canvas-note?") &&
                        t.find("offset=" + stored[0].value("offset", "?")) != std::string::npos);
    }
    EXPECT_TRUE(same);
    expect_all_rows_equal();
}

// The state a run leaves: every synced row and every shape position and
// membership (not the times of the bookkeeping).
std::string loop_state_dump(connection::DbExecutor& db) {
    // Two dumps are compared as text, so each query has a fixed order. Handles and offsets are
    // part of it; dumps of two databases can thus be equal only if both were filled from the same
    // state of the peer.
    std::string out;
    for (const auto& table : sync_tables()) {
        const std::string owned = table.context_scoped ? "" : fmt::format(" WHERE user_id = '{}'", loop_user);
        out += std::string(table.key) + ": " +
               migrations::testing::sql_rows(
                   db, fmt::format("SELECT * FROM {}{} ORDER BY id", table.local_table, owned)) +
               "\n";
    }
    // last_error is included, so a run that recovered must not leave an old error behind.
    out += migrations::testing::sql_rows(db, "SELECT shape_key, handle, \"offset\", cursor, status, membership, "
                                             "last_error FROM sync_shape_state ORDER BY shape_key");
    // Besides the rows themselves, the stored membership of each row has to agree, including
    // entries still pending.
    out += "\n" + migrations::testing::sql_rows(db, "SELECT shape_key, row_id, entry, pending FROM "
                                                   "sync_shape_membership_row ORDER BY shape_key, row_id");
    return out;
}

// Runs the driver as a process of its own, because SIGKILL would otherwise end the test program
// too. Each scenario gets a database beside the fixture's, on the same server, and all read from
// the same peer.
class SyncCrashDriver : public SyncReadLoopPeer {
protected:
    // A fresh database whose current user is the loop's user.
    std::string fresh_user_database() {
        std::string conninfo = loop_test_server->fresh_database();
        auto db = EmbeddedDbConnection::connect(conninfo);
        EXPECT_TRUE(db) << db.error().to_string();
        EXPECT_EQ(migrations::testing::sql_outcome(
                      *db, fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1", loop_user)),
                  "OK");
        return conninfo;
    }

    // Writes the peer's certificate to a file, since the driver takes a path. The process id in
    // the name keeps test programs that run side by side apart. The temporary stream closes at the
    // end of its statement, so the file is complete before the driver starts, and it is removed
    // once the run has ended. No MODE is passed, so the driver only reads.
    DriverRun run_driver(const std::string& conninfo, const std::string& point, int n) {
        const std::string ca_path = fmt::format("/tmp/bc-crash-driver-ca-{}.pem", ::getpid());
        std::ofstream(ca_path) << m_peer->ca_pem();
        auto run = run_crash_driver(BC_SYNC_CRASH_DRIVER, {conninfo, m_peer->origin(), ca_path, std::string(loop_user),
                                                           "tok-loop", point, std::to_string(n)});
        std::remove(ca_path.c_str());
        return run;
    }
};

// Compares a crashed and restarted sync with an undisturbed one. The peer's rows are applied once,
// before the first run, so that all runs read the same data.
TEST_F(SyncCrashDriver, ACrashInsideTheApplyOrAfterItsCommitEndsInTheStateOfARunWithout) {
    Json ops = loop_seed();
    // Seven more notes make twelve, six pages of two, so a crash can fall in the middle of the
    // snapshot.
    for (int n = 6; n <= 12; ++n) ops.push_back(loop_note(n, loop_ctx1, std::nullopt));
    ASSERT_TRUE(m_peer->apply(ops));

    // The run without a crash gives the state that the others must reach.
    const std::string reference = fresh_user_database();
    auto clean = run_driver(reference, "none", 0);
    ASSERT_EQ(clean.exit_code, 0);
    ASSERT_FALSE(clean.lines.empty());
    EXPECT_EQ(clean.lines.back(), "live");
    auto reference_db = EmbeddedDbConnection::connect(reference);
    ASSERT_TRUE(reference_db);
    const std::string expected = loop_state_dump(*reference_db);

    // The 9th apply is a page of the note snapshot.
    for (const std::string point : {"inside shape apply", "after shape commit"}) {
        SCOPED_TRACE(point);
        const std::string conninfo = fresh_user_database();
        // The driver counts only calls of the given point, so 9 means the ninth apply for either
        // point.
        auto crashed = run_driver(conninfo, point, 9);
        EXPECT_EQ(crashed.signal, SIGKILL);
        ASSERT_FALSE(crashed.lines.empty());
        // The driver flushes this line before it kills itself, so it is the last one even though
        // the process had no chance to clean up.
        EXPECT_EQ(crashed.lines.back(), "crash " + point + " 9");
        // Effects ran for the eight committed applies only: none for the
        // rolled-back one, none for the one whose process died after COMMIT.
        EXPECT_EQ(std::count_if(crashed.lines.begin(), crashed.lines.end(),
                                [](const std::string& l) { return l.starts_with("events "); }),
                  8);
        // The second run uses the same database. After "inside shape apply" the ninth page was
        // rolled back and is read again; after "after shape commit" its rows and its position are
        // both stored, and the run goes on behind it.
        auto again = run_driver(conninfo, "none", 0);
        ASSERT_EQ(again.exit_code, 0);
        EXPECT_EQ(again.lines.back(), "live");
        auto db = EmbeddedDbConnection::connect(conninfo);
        ASSERT_TRUE(db);
        // Equality covers rows, positions and membership, so it fails if a page was lost as well
        // as if the bookkeeping and the rows had come apart.
        EXPECT_EQ(loop_state_dump(*db), expected);
    }
}

// The hook receives only the name of the point, so the connection string and the flag reach it as
// globals. The test sets both before it installs the hook.
std::string loop_kill_conninfo;
bool loop_kill_done = false;

// Ends the worker's server process while its apply transaction is open.
void loop_kill_backend(std::string_view point) {
    // Acts once: without the flag, later applies of the same pass would lose their server process
    // as well.
    if (point != "inside shape apply" || loop_kill_done) return;
    loop_kill_done = true;
    // The worker is stopped inside its transaction while the hook runs, so a second connection has
    // to do this. Between two statements of an open transaction the worker's server process is
    // listed as idle in transaction; the test's own resting connection has no transaction open and
    // is spared.
    auto other = EmbeddedDbConnection::connect(loop_kill_conninfo);
    if (!other) return;
    (void)other->query_rows(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid() AND state = 'idle in transaction'");
    // pg_terminate_backend only sends the signal and does not wait. The pause gives the process
    // time to end before the apply continues.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Loses the database connection in the middle of an apply, with the worker process itself still
// running, and expects the worker to carry on afterwards.
TEST_F(SyncReadLoopPeer, TheDatabaseServerProcessKilledDuringAnApplyFailsItWholeAndTheNextPassCompletes) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    loop_kill_conninfo = m_conninfo;
    loop_kill_done = false;
    worker::sync_crash_hook = loop_kill_backend;
    auto first = m_loop->pass();
    // Taken out before the first assertion, because a failed ASSERT returns at once and would
    // leave the hook in place for later tests.
    worker::sync_crash_hook = nullptr;
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(loop_kill_done);
    EXPECT_TRUE(first->lines.front().starts_with("cef_profile apply failed: ")) << first->lines.front();
    // The filter matters: a local default profile without this user exists in any case and would
    // be counted otherwise.
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM cef_profile WHERE user_id = '{}'", loop_user)),
              R"([{"n":0}])");
    // The status is still idle and not error, because pass() marks a shape only after a failed
    // GET; a failed apply just leaves a line. The null handle shows that the position was rolled
    // back with the rows.
    EXPECT_EQ(rows("SELECT handle, status FROM sync_shape_state WHERE shape_key = 'cef_profile'"),
              R"([{"handle":null,"status":"idle"}])");
    ASSERT_TRUE(m_loop->until_live());
    expect_all_rows_equal();
}

// An accepted own update of a note, sent two minutes ago, whose echo never came.
std::string loop_accepted_write(const std::string& note, const std::string& mutation_id) {
    const Json pk = {{"id", note}};
    return fmt::format(
        "INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status, sent_at, "
        "acked_at) VALUES ('b-{1}', '{2}', 'sha256:0', '{{}}', 'acked', now() - interval '2 minutes', "
        "now() - interval '2 minutes');"
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, modified_columns, status, accepted_at, created_at) VALUES ('{1}', 'b-{1}', '{2}', 'canvas_note', "
        "'update', '{3}', '{4}', ARRAY['content'], 'accepted_waiting_echo', now() - interval '2 minutes', "
        "now() - interval '3 minutes');"
        "UPDATE canvas_note SET content = 'mine' WHERE id = '{0}';"
        "UPDATE canvas_note SET sent_to_server = true WHERE id = '{0}';",
        note, mutation_id, loop_user, json::dump(pk), canonical_json_hash(pk));
}

// The peer's row carries "theirs-1" as its last mutation, so a fresh snapshot after the rotation
// will not mention "mine-1". Its missing echo must not keep the shape from becoming live.
TEST_F(SyncReadLoopPeer, AStaleEchoNeverStopsSyncWhenAnotherDeviceEditedTheRowAcrossARotation) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    ASSERT_TRUE(m_loop->until_live());
    ASSERT_EQ(sql(loop_accepted_write(loop_id('n', 1), "mine-1")), "OK");
    ASSERT_TRUE(m_peer->control(Json{{"rotate", true}}));
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "update"},
                                            {"table", "canvas_note"},
                                            {"id", loop_id('n', 1)},
                                            {"set", {{"content", "other device"}, {"last_client_mutation_id", "theirs-1"}}}}})));
    auto passes = m_loop->until_live();
    ASSERT_TRUE(passes) << passes.error().to_string();
    EXPECT_EQ(shape_states(), loop_all_live);
    // The waiting mutation is closed as echoed although its echo did not come, since otherwise it
    // would wait for good.
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_mutation WHERE client_mutation_id = 'mine-1'"),
              R"([{"status":"echoed"}])");
    // The note said "mine" before; the later edit at the peer wins.
    EXPECT_EQ(rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", loop_id('n', 1))),
              R"([{"content":"other device"}])");
    // Later passes stay live.
    auto later = m_loop->pass();
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_TRUE(later->all_live);
}

// Unlike the test before, the peer has no such row at all and the test rotates nothing. The local
// note must neither block the sync nor disappear.
TEST_F(SyncReadLoopPeer, AnInsertThePeerLostIsSettledAfterTheRefetchAndMarkedForSendingAgain) {
    ASSERT_TRUE(m_peer->apply(loop_seed()));
    ASSERT_TRUE(m_loop->until_live());
    // A note made here, sent and accepted, that the peer never kept.
    const std::string lost = loop_id('n', 9);
    ASSERT_EQ(sql(fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) "
                              "VALUES ('{}', '{}', 0, 0, 'made here')",
                              lost, loop_ctx1)),
              "OK");
    // Turns the prepared update into an insert; both words with their quotes have eight
    // characters. Then the statements that change the note are cut off, so its content remains
    // "made here", and only the one that marks it as sent is added again.
    std::string write = loop_accepted_write(lost, "mine-2");
    write.replace(write.find("'update'"), 8, "'insert'");
    write = write.substr(0, write.find("UPDATE canvas_note SET content"));
    ASSERT_EQ(sql(write + fmt::format("UPDATE canvas_note SET sent_to_server = true WHERE id = '{}';", lost)), "OK");
    auto passes = m_loop->until_live();
    ASSERT_TRUE(passes) << passes.error().to_string();
    EXPECT_EQ(shape_states(), loop_all_live);
    // The mutation counts as echoed, and last_error says that it was settled without an echo,
    // which tells it apart from an ordinary one.
    EXPECT_EQ(rows("SELECT status, last_error FROM sync_outbox_mutation WHERE client_mutation_id = 'mine-2'"),
              Json::array({{{"last_error", std::string(stale_echo_settled_text)}, {"status", "echoed"}}}).dump());
    // The row stays, marked so that the outbox sends it again as an insert.
    EXPECT_EQ(rows(fmt::format("SELECT content, \"new\", sent_to_server FROM canvas_note WHERE id = '{}'", lost)),
              R"([{"content":"made here","new":true,"sent_to_server":false}])");
    // One more pass shows that the state is stable and that the note now waiting to be sent does
    // not disturb reading.
    auto later = m_loop->pass();
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_TRUE(later->all_live);
}

}  // namespace
}  // namespace bc::plugins::db::sync::testing
