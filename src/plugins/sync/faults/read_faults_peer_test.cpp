// The database state's read tick against the backend peer: paged snapshots
// level by level, remote changes and moves with their pool events, and the
// faults of the read side (a peer killed and restarted, lost and slow
// answers, bad answers, crashes of our process and of the database server,
// stale echoes). A retryable failure marks nothing and the next tick asks
// for the same position; a terminal one marks the shape "error".

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "plugins/sync/outbox.hpp"
#include "plugins/sync/tables.hpp"
#include "plugins/sync/transport.hpp"
#include "plugins/sync/faults/testing_faults_fixture.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::sync::testing {
namespace {

// Registered at namespace scope, so the call runs during static initialization, before main starts
// the tests. The fixture's constructor hands the pointer on to its base, and each test in this
// program that derives from SyncReadFaults uses this one server.
connection::testing::TestServer* rf_server = migrations::testing::add_schema_test_server("sync-read-faults");

// How long the peer holds a live read that has nothing to send. It must stay well under the
// client's 3 s time-out, or an ordinary idle poll would look like a fault. The first test also
// measures it: an idle tick has to take at least 500 - 100 = 400 ms.
constexpr int rf_hold_ms = 500;
const std::string rf_ctx2 = faults_id('c', 2);
const std::string rf_group1 = faults_id('g', 1);
const std::string rf_group2 = faults_id('g', 2);

// A profile, two contexts and rows in every other table but the chats.
Json rf_seed() {
    // Parents stand before the rows that name them: profile, contexts, groups, then apps, and the
    // split after both of its apps. Later tests count on which context and group each row is in,
    // so moving a row changes their expected lists.
    Json ops = Json::array({faults_profile_row(), faults_context_row(faults_context), faults_context_row(rf_ctx2)});
    // The two groups differ in the form of their colour on purpose: six lower-case digits here,
    // eight upper-case ones in the second. Only ids are compared afterwards, so a form the local
    // table refused would show up as a missing group or a failed tick.
    ops.push_back(
        faults_insert("canvas_group", {{"id", rf_group1}, {"context_id", faults_context}, {"color", "#a1b2c3"}}));
    ops.push_back(faults_insert("canvas_group", {{"id", rf_group2}, {"context_id", rf_ctx2}, {"color", "#A1B2C3FF"}}));
    for (int n = 1; n <= 3; ++n) {
        // Apps 1 and 2 are in the first context and app 3 in the second; only app 1 has a group.
        // Json() writes an explicit null, so the column is present without a value. The positions
        // come out as 1.25, 2.5 and 3.75, fractions that a binary float holds exactly.
        ops.push_back(faults_insert("canvas_app", {{"id", faults_id('a', n)},
                                                   {"context_id", n == 3 ? rf_ctx2 : faults_context},
                                                   {"group_id", n == 1 ? Json(rf_group1) : Json()},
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
                                                   {"created_at", faults_stamp},
                                                   {"last_activated_at", faults_stamp},
                                                   {"app_type", "webview"}}));
    }
    // Both sides must exist, and apps 1 and 2 are the pair that shares this split's context; app 3
    // is in the other one.
    ops.push_back(faults_insert("canvas_split", {{"id", faults_id('s', 1)},
                                                 {"context_id", faults_context},
                                                 {"group_id", Json()},
                                                 {"position_x", 0},
                                                 {"position_y", 0},
                                                 {"scale", 1},
                                                 {"left_app_id", faults_id('a', 1)},
                                                 {"right_app_id", faults_id('a', 2)}}));
    // Five notes at two a page need three pages. The archive test depends on this layout: notes 1
    // and 2 are in the group that gets pinned, note 3 is in the same context without a group, and
    // notes 4 and 5 are in the context that is never archived.
    ops.push_back(faults_note_row(1, faults_context, rf_group1));
    ops.push_back(faults_note_row(2, faults_context, rf_group1));
    ops.push_back(faults_note_row(3, faults_context, std::nullopt));
    ops.push_back(faults_note_row(4, rf_ctx2, rf_group2));
    ops.push_back(faults_note_row(5, rf_ctx2, std::nullopt));
    for (int n = 1; n <= 2; ++n) {
        ops.push_back(faults_insert("canvas_file", {{"id", faults_id('f', n)},
                                                    {"context_id", faults_context},
                                                    {"group_id", Json()},
                                                    {"file_source", "os"},
                                                    {"file_path", fmt::format("/tmp/file{}", n)},
                                                    {"name", fmt::format("file{}", n)},
                                                    {"is_directory", false},
                                                    {"position_x", 3},
                                                    {"position_y", 4},
                                                    {"scale", 1},
                                                    {"created_at", faults_stamp}}));
    }
    for (int n = 1; n <= 3; ++n) {
        ops.push_back(faults_insert("search_history", {{"id", faults_id('h', n)},
                                                       {"context_id", n == 3 ? rf_ctx2 : faults_context},
                                                       {"query", fmt::format("query {}", n)},
                                                       {"created_at", faults_stamp}}));
    }
    // A braced list in a range-for needs elements of one type, so both tuples have to deduce to
    // the same one. The events differ in what they point at, one at a context and one at an app,
    // while both belong to the first context.
    for (const auto& [n, type, entity] :
         {std::tuple{1, "context", faults_context}, std::tuple{2, "canvas_app", faults_id('a', 1)}}) {
        ops.push_back(faults_insert("usage_event", {{"id", faults_id('e', n)},
                                                    {"context_id", faults_context},
                                                    {"entity_type", type},
                                                    {"entity_id", entity},
                                                    {"event_type", "open"},
                                                    {"occurred_at", faults_stamp}}));
    }
    return ops;
}

// Compared as text with what shape_states() returns, so the entries must stay sorted by shape_key
// and the members in this order. messenger_added_chat is here although the seed has no chats: a
// shape with no rows has to go live as well.
const std::string rf_all_live =
    R"([{"shape_key":"canvas_app","status":"live"},{"shape_key":"canvas_file","status":"live"},)"
    R"({"shape_key":"canvas_group","status":"live"},{"shape_key":"canvas_note","status":"live"},)"
    R"({"shape_key":"canvas_split","status":"live"},{"shape_key":"cef_profile","status":"live"},)"
    R"({"shape_key":"context","status":"live"},{"shape_key":"messenger_added_chat","status":"live"},)"
    R"({"shape_key":"search_history","status":"live"},{"shape_key":"usage_event","status":"live"}])";

// Puts a tick's whole outcome in one string, so that a single comparison covers status, delay and
// message. "applied 1000 -" is an applied tick that waits 1000 ms and has no message; a tick that
// returned an error instead of an output starts with "failed: ".
std::string rf_text(const Result<DbSyncTickOutput>& output) {
    if (!output) return "failed: " + output.error().to_string();
    return fmt::format("{} {} {}", tick_status_name(output->status),
                       output->next_delay_ms ? std::to_string(*output->next_delay_ms) : "none",
                       output->message.value_or("-"));
}

// Fixture of the tests in this program. The base brings the peer, the local database and the
// ticks; this class adds a capturing logger, the seed, and helpers that return database state as
// JSON text, so that a before and an after can be compared with one EXPECT_EQ.
class SyncReadFaults : public SyncFaultsPeer {
protected:
    // Snapshots two rows a page; live reads held well below the client's
    // time-out, so that only a delayed answer runs into it.
    SyncReadFaults()
        : SyncFaultsPeer(rf_server, Json{{"pageSize", 2}, {"liveHoldMs", rf_hold_ms}}, std::chrono::seconds(3)) {}

    // The logger goes in before the base sets up, so that the code started there already logs into
    // the capture. Debug level keeps every record; warnings() does the filtering.
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_log, log::Level::Debug);
        SyncFaultsPeer::SetUp();
    }
    // The reverse order of SetUp: the base is torn down while the capturing logger is still in
    // place, and only then is the logger taken out.
    void TearDown() override {
        SyncFaultsPeer::TearDown();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // An ASSERT that fails in a helper returns from the helper only, so the calling test goes on
    // and will report further failures. The first one reported is the one to look at.
    void seeded_and_live() {
        ASSERT_TRUE(m_peer->apply(rf_seed()));
        auto live = until_live();
        ASSERT_TRUE(live) << live.error().to_string();
    }

    // The ids of a table, locally and at the peer, must be the same.
    void expect_same_rows(const SyncTable& table) {
        // The loop over all tables ends up here, so without the trace a failure would not tell
        // which table differs.
        SCOPED_TRACE(table.key);
        auto peer_rows = m_peer->rows(table.key);
        ASSERT_TRUE(peer_rows) << peer_rows.error().to_string();
        std::vector<std::string> expected;
        // The peer's rows are taken in the order they come and compared as a list with local rows
        // sorted by id. Order therefore counts, and so does a row that is present twice.
        for (const auto& row : *peer_rows) expected.push_back(row["id"].get<std::string>());
        // The local default profile belongs to nobody: only the user's rows count.
        const std::string owned = table.context_scoped ? "" : fmt::format(" WHERE user_id = '{}'", faults_user);
        // The peer is asked by the table's key but the local query uses local_table, as the two
        // names need not be equal. The cast to text makes the id a JSON string, as it is on the
        // peer's side.
        auto local =
            m_db->query_rows(fmt::format("SELECT id::text AS id FROM {}{} ORDER BY id", table.local_table, owned));
        ASSERT_TRUE(local) << local.error().to_string();
        std::vector<std::string> got;
        for (const auto& row : *local) got.push_back(row["id"].get<std::string>());
        EXPECT_EQ(got, expected);
    }
    void expect_all_rows_equal() {
        for (const auto& table : sync_tables()) expect_same_rows(table);
    }

    std::string shape_states() { return rows("SELECT shape_key, status FROM sync_shape_state ORDER BY shape_key"); }
    // One row as JSON text with everything a failure could change: status, error, handle and
    // offset. The column name is quoted because OFFSET is a reserved word in PostgreSQL.
    std::string note_state() {
        return rows(
            "SELECT status, last_error, handle, \"offset\" FROM sync_shape_state WHERE shape_key = 'canvas_note'");
    }
    // Every shape's state and position.
    std::string positions() {
        return rows(
            "SELECT shape_key, status, last_error, handle, \"offset\" FROM sync_shape_state ORDER BY shape_key");
    }
    std::string note_count(int n) {
        return rows(fmt::format("SELECT count(*) AS n FROM canvas_note WHERE id = '{}'", faults_id('n', n)));
    }
    // The warnings since the last call.
    std::vector<std::string> warnings() {
        // Copies the warnings out first and empties the log afterwards. A test that wants only the
        // warnings of its next step calls take() itself just before that step.
        std::vector<std::string> out;
        for (const auto& r : m_log->records()) {
            if (r.level == log::Level::Warn) out.push_back(r.message);
        }
        (void)m_log->take();
        return out;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
};

TEST_F(SyncReadFaults, AnEmptyDatabaseReachesLiveLevelByLevelFromPagedSnapshots) {
    ASSERT_TRUE(m_peer->apply(rf_seed()));
    // Reset after the seeding, so that the list of request targets begins with the first request
    // of the first tick; the check of targets.at(0) below needs that.
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    std::vector<std::string> outputs;
    // A delay of 1000 instead of 100 is what tells the last catching-up tick from the others. The
    // empty check lets the first tick run, as back() on an empty vector is undefined. The limit of
    // 50 turns a sync that never gets there into a failure, not a hang.
    for (int n = 0; n < 50 && (outputs.empty() || outputs.back() != "applied 1000 -"); ++n) {
        outputs.push_back(rf_text(read_once()));
    }
    ASSERT_EQ(outputs.back(), "applied 1000 -") << fmt::format("{}", fmt::join(outputs, "\n"));
    // Two rows a page: each tick ends at the first level still catching up.
    for (std::size_t i = 0; i + 1 < outputs.size(); ++i) EXPECT_EQ(outputs[i], "applied 100 -") << i;
    // A single tick that read everything would pass the loop above without a single comparison.
    // More than three ticks shows that the snapshots really came in pages.
    EXPECT_GT(outputs.size(), 3u);
    EXPECT_EQ(shape_states(), rf_all_live);
    expect_all_rows_equal();
    EXPECT_EQ(rows(fmt::format("SELECT position_x, content, synced FROM canvas_note WHERE id = '{}'",
                               faults_id('n', 2))),
              R"([{"content":"note 2","position_x":21.0,"synced":true}])");

    // Parents are read before children: every shape's first request comes
    // after the first of each shape of an earlier level, and nothing is
    // read live before every shape is.
    const auto targets = m_peer->request_targets();
    // The index of the shape's first request. The question mark in the prefix keeps one name from
    // matching a longer one. A shape that was never asked for gives the size of the list, so as
    // the left side of a comparison below it can't be less than anything and fails.
    auto first = [&](std::string_view name) {
        const std::string prefix = fmt::format("/sync/shapes/{}?", name);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (targets[i].starts_with(prefix)) return i;
        }
        return targets.size();
    };
    EXPECT_EQ(targets.at(0), "/sync/shapes/cef-profile?offset=-1");
    EXPECT_LT(first("cef-profile"), first("context"));
    EXPECT_LT(first("context"), first("canvas-group"));
    EXPECT_LT(first("canvas-group"), first("canvas-app"));
    EXPECT_LT(first("canvas-app"), first("canvas-split"));
    EXPECT_LT(first("canvas-app"), first("usage-event"));
    for (const auto& t : targets) EXPECT_EQ(t.find("live=true"), std::string::npos) << t;

    // Then all ten as long polls, held and answered up to date.
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    (void)m_log->take();
    // steady_clock, because a change of the system time during the half second would spoil the
    // measurement.
    const auto started = std::chrono::steady_clock::now();
    // Idle, not applied: nothing changed at the peer, so there are no rows to store. The delay
    // remains the 1000 ms of a tick in which every shape is live.
    EXPECT_EQ(rf_text(read_once()), "idle 1000 -");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(rf_hold_ms - 100));
    const auto polls = m_peer->request_targets();
    EXPECT_EQ(polls.size(), 10u);
    for (const auto& t : polls) EXPECT_NE(t.find("live=true"), std::string::npos) << t;
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(SyncReadFaults, RemoteChangesAndMovesReachTheTablesAndThePoolEvents) {
    seeded_and_live();
    auto subscribed = queries::live::subscribe_pool_changes(*m_db, {.name = "pool.canvasNote.byContext",
                                                                    .context_id = faults_context});
    ASSERT_TRUE(subscribed) << subscribed.error().to_string();
    // Drops the events gathered so far, so that those checked below come from the three remote
    // changes.
    take_events();

    // Another device: a new note, a changed note, a deleted search entry.
    ASSERT_TRUE(m_peer->apply(Json::array(
        {faults_note_row(6, faults_context, std::nullopt),
         {{"op", "update"}, {"table", "canvas_note"}, {"id", faults_id('n', 1)}, {"set", {{"content", "edited"}}}},
         {{"op", "delete"}, {"table", "search_history"}, {"id", faults_id('h', 1)}}})));
    ASSERT_TRUE(until_live());
    expect_all_rows_equal();
    EXPECT_EQ(rows(fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", faults_id('n', 1))),
              R"([{"content":"edited"}])");
    // Collected into a set because the order of events, and repeats among them, don't matter here.
    // Note 1 was only edited, yet its event says INSERT just as that of the new note 6 does; both
    // carry "server-echo" as their origin.
    const auto events = take_events();
    const std::set<std::string> seen(events.begin(), events.end());
    for (int n : {6, 1}) {
        EXPECT_TRUE(seen.contains(fmt::format("pool.canvasNote.byContext INSERT {} server-echo", faults_id('n', n))))
            << n << ": " << fmt::format("{}", fmt::join(events, "\n"));
    }

    // Archiving context 1 moves its notes out, except those of the pinned group.
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "pin"}, {"group_id", rf_group1}}})));
    // The group has to be pinned before this, or notes 1 and 2 would leave together with note 3.
    // As it is, only note 3 goes and 1, 2, 4 and 5 stay. The query shows the last digit of each
    // id, which is the note's number.
    ASSERT_TRUE(m_peer->apply(Json::array(
        {{{"op", "update"}, {"table", "context"}, {"id", faults_context}, {"set", {{"archived", true}}}}})));
    ASSERT_TRUE(until_live());
    EXPECT_EQ(rows("SELECT right(id::text, 1) AS n FROM canvas_note ORDER BY id"),
              R"([{"n":"1"},{"n":"2"},{"n":"4"},{"n":"5"}])");
    // The notes are left out because note 3 still exists at the peer and has only left the shape,
    // so the two sides differ rightly. The other tables must be untouched by the archiving.
    for (const auto& table : sync_tables()) {
        if (table.key != "canvas_note") expect_same_rows(table);
    }

    // Unpinning moves the rest out; unarchiving moves them all back in.
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "pin"}, {"group_id", rf_group1}, {"pinned", false}}})));
    ASSERT_TRUE(until_live());
    EXPECT_EQ(rows("SELECT right(id::text, 1) AS n FROM canvas_note ORDER BY id"), R"([{"n":"4"},{"n":"5"}])");
    ASSERT_TRUE(m_peer->apply(Json::array(
        {{{"op", "update"}, {"table", "context"}, {"id", faults_context}, {"set", {{"archived", false}}}}})));
    ASSERT_TRUE(until_live());
    expect_all_rows_equal();
}

TEST_F(SyncReadFaults, APartialRowUpdateKeepsTheOtherColumns) {
    seeded_and_live();
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "update"},
                                            {"table", "canvas_note"},
                                            {"id", faults_id('n', 3)},
                                            {"set", {{"content", "only this"}}},
                                            {"partial", true}}})));
    ASSERT_TRUE(until_live());
    // Note 3 was seeded with position 31.5, a colour and no group, and the update names the
    // content alone. If absent columns were taken as null, the position and the colour would be
    // lost here.
    EXPECT_EQ(rows(fmt::format("SELECT content, position_x, color, group_id, synced FROM canvas_note WHERE id = '{}'",
                               faults_id('n', 3))),
              R"([{"color":"#F7EECC","content":"only this","group_id":null,"position_x":31.5,"synced":true}])");
}

// Read ticks until the note snapshot stands after `pages` pages (of five).
class SyncReadRestart : public SyncReadFaults {
protected:
    // The seed's five notes and five more make ten, which is five pages of two. The stored offset
    // ends in the page number, so "0_2" means that two pages are committed and three are still to
    // come. The check stands before the read, so no tick runs beyond the wanted page.
    void read_part_of_the_note_snapshot(int pages) {
        Json ops = rf_seed();
        for (int n = 6; n <= 10; ++n) ops.push_back(faults_note_row(n, faults_context, std::nullopt));
        ASSERT_TRUE(m_peer->apply(ops));
        for (int tick = 0; tick < 30; ++tick) {
            if (note_state().find("0_" + std::to_string(pages)) != std::string::npos) return;
            auto out = read_once();
            ASSERT_TRUE(out) << out.error().to_string();
        }
        FAIL() << "the note snapshot never reached page " << pages;
    }
};

TEST_F(SyncReadRestart, AKilledPeerWithItsJournalContinuesFromTheStoredPosition) {
    read_part_of_the_note_snapshot(2);
    // Checked again here because a FAIL in the helper ends only the helper. Without a position in
    // the middle of the snapshot the rest of the test would prove nothing.
    ASSERT_NE(note_state().find("0_2"), std::string::npos) << note_state();
    const auto before = positions();
    ASSERT_TRUE(m_peer->kill_hard());
    // The peer is gone: the tick fails retryably and marks nothing.
    (void)m_log->take();
    auto down = read_once();
    ASSERT_TRUE(down) << down.error().to_string();
    // A peer that can't be reached is an ordinary outcome with a status, not an error Result, and
    // it brings a longer delay of 30000 ms.
    EXPECT_EQ(down->status, DbSyncTickStatus::RetryableFailure) << rf_text(down);
    EXPECT_EQ(down->next_delay_ms, 30000u);
    EXPECT_EQ(positions(), before);
    const auto warned = warnings();
    // One warning and not ten: the tick ends at the first level, so the shapes after cef_profile
    // are never asked for. The size is asserted before warned[0] is read.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(
        warned[0].starts_with("[db-sync] shape transport failed: table=cef_profile, kind=retryable, "
                              "retryAfterMs=none, message="))
        << warned[0];

    ASSERT_TRUE(m_peer->restart());
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    ASSERT_TRUE(until_live());
    expect_all_rows_equal();
    // It went on from page 2, never from the start.
    for (const auto& target : m_peer->request_targets()) {
        if (target.starts_with("/sync/shapes/canvas-note?")) {
            EXPECT_EQ(target.find("offset=-1"), std::string::npos) << target;
        }
    }
    // Ten rows with ten different ids: the two pages stored before the kill and the three read
    // afterwards fit together without a gap or a repeat.
    EXPECT_EQ(rows("SELECT count(*) AS n, count(DISTINCT id) AS d FROM canvas_note"), R"([{"d":10,"n":10}])");
}

TEST_F(SyncReadRestart, AKilledPeerWithRotatedHandlesMakesTheClientRefetch) {
    read_part_of_the_note_snapshot(2);
    const auto note_before = note_state();
    ASSERT_TRUE(m_peer->kill_hard());
    ASSERT_TRUE(m_peer->restart());
    // New handles make the positions stored by the client unusable, although the restarted peer
    // still has its data. This is the one difference from the test before.
    ASSERT_TRUE(m_peer->control(Json{{"rotate", true}}));
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    // The first level's 409 ends the tick; only that shape loses its position.
    EXPECT_EQ(rf_text(read_once()), "retryable_failure 30000 Shape offset is no longer valid");
    EXPECT_EQ(rows("SELECT status, handle, last_error FROM sync_shape_state WHERE shape_key = 'cef_profile'"),
              R"([{"handle":null,"last_error":"Shape offset is no longer valid","status":"must_refetch"}])");
    // The notes keep their old handle and position for now. They learn that it is invalid only
    // when a later tick gets as far as their level.
    EXPECT_EQ(note_state(), note_before);
    // A peer row removed meanwhile must not outlive the refetch locally.
    ASSERT_TRUE(m_peer->apply(Json::array({{{"op", "delete"}, {"table", "canvas_note"}, {"id", faults_id('n', 7)}}})));
    ASSERT_TRUE(until_live());
    expect_all_rows_equal();
    // The opposite of the previous test: here a request for the notes from offset -1 must occur,
    // as continuing from page 2 under a dead handle would be wrong.
    bool refetched = false;
    for (const auto& target : m_peer->request_targets())
        refetched |= target.starts_with("/sync/shapes/canvas-note?offset=-1");
    EXPECT_TRUE(refetched);
}

// Each fault on the notes' live read of a tick: what the tick returns and
// warns, what the shape's state holds after it, and that the next ticks ask
// for the same position and get the row.
TEST_F(SyncReadFaults, AFailedOrBadAnswerAppliesNothingKeepsThePositionAndTheNextTickRetries) {
    seeded_and_live();
    // Note 6 waits at the peer through all the cases. Each fault hits the read that would have
    // brought it, so its absence shows that nothing was applied, and its arrival at the end shows
    // that nothing was skipped.
    ASSERT_TRUE(m_peer->apply(Json::array({faults_note_row(6, faults_context, std::nullopt)})));
    const std::string live = note_state();
    // A well-formed handle and offset around a bad body. If the headers were stored before the
    // body was checked, the shape would move to 9_9 and the position checks below would catch it.
    const Json json_type = {{"content-type", "application/json"}, {"electric-handle", "h"}, {"electric-offset", "9_9"}};
    const auto warned = [](std::string_view kind, std::string_view message) {
        return fmt::format(
            "[db-sync] shape transport failed: table=canvas_note, kind={}, retryAfterMs=none, message={}", kind,
            message);
    };
    struct Case {
        std::string name;
        Json fault;
        // The tick's output; a retryable failure leaves the state as it was
        // (`marked` empty), any other one marks the shape "error".
        std::string output;
        // Doubles as the switch between the two kinds of outcome: empty means the state must be
        // unchanged as a whole, and a text means status "error" with this text as last_error and
        // the old position.
        std::string marked;
        std::vector<std::string> warnings;
        // The words of a cut depend on where the client notices it: the
        // output and the one warning are checked up to them.
        bool words_vary = false;
    };
    const std::string not_an_object = "Invalid shape response: shape message must be an object";
    // 67108864 is 64 * 1024 * 1024. The case sends max_shape_body_bytes + 1, one byte over the
    // limit, so it also pins down where the limit lies.
    const std::string over_cap = "Invalid shape response: response body exceeds 67108864 bytes";
    const std::string no_cursor = "shape response is missing Electric cursor headers";
    // The retryable cases come first, while the shape is still live; the later ones leave it in
    // "error", and the next case shows that such a shape is read again. The delay of 4500 ms is
    // well past the 3000 ms time-out. The missing cursor header is found by the apply, not the
    // transport, so it comes back as an error and logs no transport warning.
    const std::vector<Case> cases = {
        {"a body cut short", {{"kind", "cut"}}, "retryable_failure 30000 ", "", {warned("retryable", "")}, true},
        {"an answer slower than the time-out",
         {{"kind", "delay"}, {"ms", 4500}},
         "retryable_failure 30000 request timed out",
         "",
         {warned("retryable", "request timed out")}},
        {"a number",
         {{"kind", "raw"}, {"headers", json_type}, {"body", "5"}},
         "terminal_failure 30000 " + not_an_object,
         not_an_object,
         {warned("terminal", not_an_object)}},
        {"HTML",
         {{"kind", "raw"}, {"headers", {{"content-type", "text/html"}}}, {"body", "<html>x</html>"}},
         "terminal_failure 30000 " + not_an_object,
         not_an_object,
         {warned("terminal", not_an_object)}},
        // Not visible ASCII: the header counts as absent.
        {"a header byte outside visible ASCII",
         {{"kind", "raw"},
          {"headers",
           {{"content-type", "application/json"}, {"electric-handle", "h\xc3\xa9"}, {"electric-offset", "9_9"}}},
          {"body", "[]"}},
         "failed: shape apply failed for table canvas_note: " + no_cursor,
         no_cursor,
         {}},
        {"a body over the cap",
         {{"kind", "overCap"}, {"bytes", max_shape_body_bytes + 1}},
         "terminal_failure 30000 " + over_cap,
         over_cap,
         {warned("terminal", over_cap)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because the cases are const. The shape is named as in the request path, with a
        // hyphen, and confines the fault to the notes; the other nine reads of the tick are
        // answered as usual.
        Json fault = c.fault;
        fault["shape"] = "canvas-note";
        ASSERT_TRUE(m_peer->control(Json{{"faults", Json::array({fault})}}));
        (void)m_log->take();
        // Taken anew for each case, since an earlier one may have left the status at "error". The
        // comparison is with the state just before this fault, not with the live one.
        const std::string before = note_state();
        const std::string output = rf_text(read_once());
        if (c.words_vary) {
            EXPECT_TRUE(output.starts_with(c.output)) << output;
            const auto seen = warnings();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_TRUE(seen[0].starts_with(c.warnings[0])) << seen[0];
        } else {
            EXPECT_EQ(output, c.output);
            EXPECT_EQ(warnings(), c.warnings);
        }
        if (c.marked.empty()) {
            EXPECT_EQ(note_state(), before);
        } else {
            // Status and error text have changed, so the strings can't be compared whole. Parsing
            // lets the handle and offset be held against the old ones by themselves.
            auto state = Json::parse(note_state());
            auto position = Json::parse(before);
            EXPECT_EQ(state[0]["status"], "error");
            EXPECT_EQ(state[0]["last_error"], c.marked);
            EXPECT_EQ(state[0]["handle"], position[0]["handle"]);
            EXPECT_EQ(state[0]["offset"], position[0]["offset"]);
        }
        EXPECT_EQ(note_count(6), R"([{"n":0}])");
    }
    // Still at the position it had when live: the next read asks for it and
    // gets the row.
    const Json position = Json::parse(live)[0];
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    ASSERT_TRUE(until_live());
    bool same = false;
    // One request at the old offset is enough, because later ticks may already ask from a newer
    // one. Should the stored state have no offset, the "?" matches no request and the check fails.
    for (const auto& t : m_peer->request_targets()) {
        same = same || (t.starts_with("/sync/shapes/canvas-note?") &&
                        t.find("offset=" + position.value("offset", "?")) != std::string::npos);
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(note_count(6), R"([{"n":1}])");
    expect_all_rows_equal();
}

// The state a run leaves: every synced row and every shape position and
// membership (not the times of the bookkeeping).
std::string rf_state_dump(connection::DbExecutor& db) {
    // Everything goes into one string, sorted by id or key, so that two databases are equal
    // exactly when their dumps are. The filter on the user leaves out the local default profile,
    // which isn't synced.
    std::string out;
    for (const auto& table : sync_tables()) {
        const std::string owned = table.context_scoped ? "" : fmt::format(" WHERE user_id = '{}'", faults_user);
        out +=
            std::string(table.key) + ": " +
            migrations::testing::sql_rows(db, fmt::format("SELECT * FROM {}{} ORDER BY id", table.local_table, owned)) +
            "\n";
    }
    out += migrations::testing::sql_rows(db,
                                         "SELECT shape_key, handle, \"offset\", cursor, status, membership, "
                                         "last_error FROM sync_shape_state ORDER BY shape_key");
    // The membership rows are included because a crash could leave the data right and this
    // bookkeeping wrong, with pending entries that only do harm at a later refetch.
    out += "\n" + migrations::testing::sql_rows(db,
                                                "SELECT shape_key, row_id, entry, pending FROM "
                                                "sync_shape_membership_row ORDER BY shape_key, row_id");
    return out;
}

TEST_F(SyncReadFaults, ACrashInsideTheApplyOrAfterItsCommitEndsInTheStateOfARunWithout) {
    Json ops = rf_seed();
    for (int n = 6; n <= 12; ++n) ops.push_back(faults_note_row(n, faults_context, std::nullopt));
    ASSERT_TRUE(m_peer->apply(ops));

    // A run without a crash in a database of its own gives the expected state. It uses the same
    // peer as the crashed runs, and must, because the dump contains handles, offsets and cursors.
    const std::string reference = fresh_user_database();
    auto clean = driver(reference, "none", 0, nullptr);
    ASSERT_EQ(clean.exit_code, 0);
    ASSERT_FALSE(clean.lines.empty());
    EXPECT_EQ(clean.lines.back(), "live");
    auto reference_db = connection::EmbeddedDbConnection::connect(reference);
    ASSERT_TRUE(reference_db);
    const std::string expected = rf_state_dump(*reference_db);

    // The 9th apply is a page of the note snapshot.
    for (const std::string point : {"inside shape apply", "after shape commit"}) {
        SCOPED_TRACE(point);
        // A new database for each point, so that the ninth apply is counted from an empty start
        // both times.
        const std::string conninfo = fresh_user_database();
        auto crashed = driver(conninfo, point, 9, nullptr);
        // The driver must have died from the signal. A normal exit would mean that the point was
        // never reached nine times.
        EXPECT_EQ(crashed.signal, SIGKILL);
        ASSERT_FALSE(crashed.lines.empty());
        EXPECT_EQ(crashed.lines.back(), "crash " + point + " 9");
        // Effects ran for the eight committed applies only: none for the
        // rolled-back one, none for the one whose process died after COMMIT.
        EXPECT_EQ(std::count_if(crashed.lines.begin(), crashed.lines.end(),
                                [](const std::string& l) { return l.starts_with("events "); }),
                  8);
        // The second run gets the same conninfo and so goes on from what the killed process had
        // committed. The point "none" matches no hook call, so this run goes to the end.
        auto again = driver(conninfo, "none", 0, nullptr);
        ASSERT_EQ(again.exit_code, 0);
        EXPECT_EQ(again.lines.back(), "live");
        auto db = connection::EmbeddedDbConnection::connect(conninfo);
        ASSERT_TRUE(db);
        EXPECT_EQ(rf_state_dump(*db), expected);
    }
}

TEST_F(SyncReadFaults, TheDatabaseServerProcessKilledDuringAnApplyFailsItWholeAndTheNextTickCompletes) {
    ASSERT_TRUE(m_peer->apply(rf_seed()));
    // Armed before the hook is installed, so that the first call of the hook already knows its
    // point and database.
    BackendKill::arm("inside shape apply", m_conninfo);
    sync::sync_crash_hook = BackendKill::hook;
    auto first = read_once();
    // Cleared right after the tick and before any ASSERT, which could leave the test early. The
    // hook is a global, and a later test in this process would otherwise run with it.
    sync::sync_crash_hook = nullptr;
    // Shows that the kill took place; without it, a failure below could have some other cause.
    ASSERT_TRUE(BackendKill::done);
    ASSERT_FALSE(first) << rf_text(first);
    EXPECT_TRUE(first.error().to_string().starts_with("shape apply failed for table cef_profile: "))
        << first.error().to_string();
    // No profile row and, in the next check, no handle either: the rows and the position belong to
    // one transaction and vanish together. The status stays "idle" and not "error", so the shape
    // simply starts over.
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM cef_profile WHERE user_id = '{}'", faults_user)),
              R"([{"n":0}])");
    EXPECT_EQ(rows("SELECT handle, status FROM sync_shape_state WHERE shape_key = 'cef_profile'"),
              R"([{"handle":null,"status":"idle"}])");
    ASSERT_TRUE(until_live());
    expect_all_rows_equal();
}

// An accepted own write of a note, sent two minutes ago, whose echo never came.
std::string rf_accepted_write(const std::string& note, const std::string& mutation_id, std::string_view op) {
    // The JSON and its hash are made from the same value, so the two columns agree. In the format
    // string {0} is the note, {1} the mutation, {2} the user, {3} and {4} the key and its hash,
    // and {5} the operation; the doubled braces give an empty JSON object.
    const Json pk = {{"id", note}};
    return fmt::format(
        "INSERT INTO sync_outbox_batch (client_batch_id, user_id, request_hash, request_json, status, sent_at, "
        "acked_at) VALUES ('b-{1}', '{2}', 'sha256:0', '{{}}', 'acked', now() - interval '2 minutes', "
        "now() - interval '2 minutes');"
        "INSERT INTO sync_outbox_mutation (client_mutation_id, client_batch_id, user_id, table_key, op, pk_json, "
        "pk_hash, modified_columns, status, accepted_at, created_at) VALUES ('{1}', 'b-{1}', '{2}', 'canvas_note', "
        "'{5}', '{3}', '{4}', ARRAY['content'], 'accepted_waiting_echo', now() - interval '2 minutes', "
        "now() - interval '3 minutes');"
        "UPDATE canvas_note SET sent_to_server = true WHERE id = '{0}';",
        note, mutation_id, faults_user, json::dump(pk), canonical_json_hash(pk), op);
}

// A stale accepted echo never stops sync: the refetch settles it, every
// shape goes live and stays live, and the row ends as the case says.
TEST_F(SyncReadFaults, AStaleEchoIsSettledByTheRefetchAndSyncStaysLive) {
    // arrange puts the local row, the outbox and the peer in place; the other members are queries
    // and the exact JSON text they must return once sync is live again.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string mutation;
        std::string outbox;
        std::string row_query;
        std::string row;
    };
    // The seed ends at note 5, so the peer has never had this id. That stands for an insert it
    // accepted and then lost.
    const std::string lost = faults_id('n', 9);
    const std::vector<Case> cases = {
        {"another device edited the row across a rotation",
         [this] {
             // The local edit and its accepted mutation are in place before the peer changes. The
             // other device's edit then carries the mutation id "theirs-1", so the row that
             // arrives is not the echo "mine-1" waits for. The outbox still has to settle, and the
             // other device's content wins.
             ASSERT_EQ(sql("UPDATE canvas_note SET content = 'mine' WHERE id = '" + faults_id('n', 1) + "';" +
                           rf_accepted_write(faults_id('n', 1), "mine-1", "update")),
                       "OK");
             ASSERT_TRUE(m_peer->control(Json{{"rotate", true}}));
             ASSERT_TRUE(m_peer->apply(
                 Json::array({{{"op", "update"},
                               {"table", "canvas_note"},
                               {"id", faults_id('n', 1)},
                               {"set", {{"content", "other device"}, {"last_client_mutation_id", "theirs-1"}}}}})));
         },
         "mine-1", R"([{"last_error":null,"status":"echoed"}])",
         fmt::format("SELECT content FROM canvas_note WHERE id = '{}'", faults_id('n', 1)),
         R"([{"content":"other device"}])"},
        // The row stays, marked so that the outbox sends it again as an insert.
        {"an insert the peer lost",
         [&] {
             // The row exists only locally, and the peer is left alone. Taking its absence from
             // the refetch for a delete would lose the user's note, so the case expects it kept
             // with "new" set and sent_to_server cleared.
             ASSERT_EQ(sql(fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) "
                                       "VALUES ('{}', '{}', 0, 0, 'made here');",
                                       lost, faults_context) +
                           rf_accepted_write(lost, "mine-2", "insert")),
                       "OK");
         },
         "mine-2", Json::array({{{"last_error", std::string(stale_echo_settled_text)}, {"status", "echoed"}}}).dump(),
         fmt::format("SELECT content, \"new\", sent_to_server FROM canvas_note WHERE id = '{}'", lost),
         R"([{"content":"made here","new":true,"sent_to_server":false}])"},
    };
    // The lambdas above have only been defined so far; they run in the loop, when the rows they
    // change exist.
    seeded_and_live();
    // The cases share one database and peer, so the second starts from the live state in which the
    // first one ended.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto live = until_live();
        ASSERT_TRUE(live) << live.error().to_string();
        // Checked for all ten shapes, because a stale echo on the notes must not hold up the
        // others either.
        EXPECT_EQ(shape_states(), rf_all_live);
        EXPECT_EQ(rows(
                      fmt::format("SELECT status, last_error FROM sync_outbox_mutation WHERE client_mutation_id = '{}'",
                                  c.mutation)),
                  c.outbox);
        EXPECT_EQ(rows(c.row_query), c.row);
        // Later ticks stay live.
        EXPECT_EQ(rf_text(read_once()), "idle 1000 -");
    }
}

}  // namespace
}  // namespace bc::plugins::db::sync::testing
