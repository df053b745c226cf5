// The read and write ticks of the database state against the backend peer,
// with a real database, a real worker and an in-process sign-in state.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/sync/json.hpp"
#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/testing_effects.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::db::state {
namespace {

using sync::state::SyncAuthSnapshot;
using sync::state::SyncState;
using sync::state::SyncStateOptions;
using sync::state::normalize_sync_run_input;

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;
using sync::DbSyncTickOutput;
using sync::DbSyncTickStatus;

// Set during static initialisation, before a fixture asks for it. SetUp passes it to open(), which
// is where each test gets the database it works on.
connection::testing::TestServer* ticks_test_server = migrations::testing::add_schema_test_server("sync-ticks");

// The same user stands behind the peer's token, the owner of the database, the sign-in session and
// the user_id of the seeded rows. A test that wants a mismatch changes one of these on purpose.
constexpr const char* ticks_user = "6d2e1f4a-3b5c-4d7e-8f90-a1b2c3d4e5f6";
constexpr const char* ticks_token = "tok-ticks";
constexpr const char* ticks_stamp = "2026-03-01T10:00:00.000Z";

// The kind is printed as the hexadecimal code of its character and n as twelve decimal digits:
// ('p', 1) gives 00000070-0000-4000-8000-000000000001. Different kinds with the same n therefore
// do not collide.
std::string ticks_id(char kind, int n) { return fmt::format("{:08x}-0000-4000-8000-{:012d}", kind, n); }
const std::string ticks_profile = ticks_id('p', 1);
const std::string ticks_ctx = ticks_id('c', 1);

// Wraps a row as an insert operation for the peer's apply(). It overwrites updated_at and deleted,
// so a caller cannot set those two through the row.
Json ticks_insert(std::string_view table, Json row) {
    row["updated_at"] = ticks_stamp;
    row["deleted"] = false;
    return Json{{"op", "insert"}, {"table", table}, {"row", std::move(row)}};
}

Json ticks_profile_row() {
    return ticks_insert("cef_profile", {{"id", ticks_profile},
                                        {"user_id", ticks_user},
                                        {"name", "Default"},
                                        {"is_default", true},
                                        {"created_at", ticks_stamp}});
}

// Refers to ticks_profile, so the profile row goes before it in a list for apply(). The group,
// history and note rows below refer to ticks_ctx in the same way and come after the context.
Json ticks_context_row(const std::string& id) {
    return ticks_insert("context", {{"id", id},
                                    {"user_id", ticks_user},
                                    {"cef_profile_id", ticks_profile},
                                    {"title", "Work"},
                                    {"description", ""},
                                    {"color", "#112233"},
                                    {"last_visit_at", ticks_stamp},
                                    {"archived", false},
                                    {"created_at", ticks_stamp}});
}

Json ticks_group_row(int n) {
    return ticks_insert("canvas_group", {{"id", ticks_id('g', n)}, {"context_id", ticks_ctx}, {"color", "#A1B2C3FF"}});
}

// The peer knows this table as search_history, but its rows arrive locally in
// search_query_history, which is the name the tests count by.
Json ticks_history_row(int n) {
    return ticks_insert("search_history", {{"id", ticks_id('h', n)},
                                           {"context_id", ticks_ctx},
                                           {"query", fmt::format("query {}", n)},
                                           {"created_at", ticks_stamp}});
}

Json ticks_note_row(int n, std::string_view content) {
    // An empty Json is null, so the note belongs to no group and needs no group row beside it.
    return ticks_insert("canvas_note", {{"id", ticks_id('n', n)},
                                        {"context_id", ticks_ctx},
                                        {"group_id", Json()},
                                        {"position_x", 1},
                                        {"position_y", 2},
                                        {"scale", 1},
                                        {"color", "#F7EECC"},
                                        {"content", content},
                                        {"created_at", ticks_stamp}});
}

// Takes a plain function pointer, so a lambda passed here must not capture. Fields that the
// function leaves alone keep their defaults.
sync::SyncSettingOverrides ticks_overrides(void (*set)(sync::SyncSettingOverrides&)) {
    sync::SyncSettingOverrides o;
    set(o);
    return o;
}

// Flattens a tick's result to "status delay message", so one comparison covers all three. An idle
// tick with a delay of 1000 ms and no message reads "idle 1000 -", a missing delay reads "none",
// and an error starts with "failed: ".
std::string tick_text(const Result<DbSyncTickOutput>& output) {
    if (!output) return "failed: " + output.error().to_string();
    return fmt::format("{} {} {}", sync::tick_status_name(output->status),
                       output->next_delay_ms ? std::to_string(*output->next_delay_ms) : "none",
                       output->message.value_or("-"));
}

// Keeps every record, and lets a test act at one line before the writer goes on.
class TicksLogger final : public log::Logger {
public:
    // Lets every level through, so Debug lines that tests compare or parse reach the capture.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        // Recorded before the hook runs, so the line is already in the capture while the hook
        // holds up its writer.
        capture.log(r);
        std::function<void(std::string_view)> hook;
        {
            // The hook is copied under the lock and called after it is released. A hook may block
            // for long or cause further log lines, and those would deadlock on the mutex if it
            // were still held.
            std::lock_guard lock(m_mutex);
            hook = on_record;
        }
        if (hook) hook(r.message);
    }
    void flush() override {}
    // Does not wait for a hook that is already running, since log() works on its own copy. What a
    // hook refers to must therefore outlive any call still in progress.
    void set_hook(std::function<void(std::string_view)> hook) {
        std::lock_guard lock(m_mutex);
        on_record = std::move(hook);
    }

    log::testing::CaptureLogger capture;

private:
    std::mutex m_mutex;
    std::function<void(std::string_view)> on_record;
};

// Runs read and write ticks directly on the test's own threads, through read() and write(),
// against a peer shared by the tests. A scheduler really runs, because a tick may apply its result
// only under a current generation, but its own ticks are replaced by idle ones. Faults given to
// the peer shape its next answers, and the log, the peer's request counters and the local tables
// show what a tick did.
class SyncTicksPeer : public migrations::testing::SchemaFixture {
protected:
    void SetUp() override {
        m_peer = sync::testing::BackendPeer::shared();
        // Skipping in SetUp leaves out the test body but not TearDown, which is why TearDown asks
        // whether m_db and m_root were set.
        if (m_peer == nullptr) GTEST_SKIP() << "node is not installed";
        // Sets all three values for every test, because the peer is shared and some tests change
        // the page size or the hold. A live poll without news is held for 300 ms, which keeps the
        // idle read ticks short.
        ASSERT_TRUE(m_peer->control(
            Json{{"settings", {{"tokens", {{ticks_token, ticks_user}}}, {"pageSize", 100}, {"liveHoldMs", 300}}}}));
        m_logger = std::make_shared<TicksLogger>();
        // Points into m_logger, so it is valid only while that logger is kept.
        m_log = &m_logger->capture;
        // Has to be in place before the scheduler starts, since started_generation() reads the
        // generation from a Debug line written at that moment.
        log::testing::replace_logger(m_logger, log::Level::Debug);

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        m_root = connection::testing::temp_server_folder("sync-ticks-root");
        ASSERT_FALSE(m_root.empty());
        open(ticks_test_server);
        set_owner(ticks_user);
        m_db.emplace(DbState::create(m_app->handle(), options()));
        m_sync.emplace(SyncState::create(m_app->handle(), *m_db, sync_options()));
        // A tick may apply only while the scheduler of its generation runs.
        m_sync->start_sync_scheduler();
        // Each tick passes this number along. After a restart the old number is stale, so a test
        // that restarts the scheduler has to read it again.
        m_generation = started_generation();
        sign_in();
    }

    void TearDown() override {
        if (m_db) m_db->shutdown();
        // Comes after the shutdown, so that whatever is logged while the worker ends still goes to
        // the test's logger.
        log::testing::replace_logger(nullptr, log::Level::Off);
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }

    DbStateOptions options() {
        DbStateOptions o = testing::write_state_options(m_root, m_conninfo);
        o.worker = [this](const platform::shell::AppHandle&, const fs::path&) {
            worker::DbWorkerOptions w;
            // Copies the connection string, so opening a connection does not depend on when or on
            // which thread the worker does it.
            w.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
            // Reads m_hold at the time of the probe, not when the options are made, so a test can
            // put in a future of its own later. The probe fails in any case, and the tests that
            // use it drop its result.
            w.handlers.set<worker::Probe>(
                [this](worker::DbWorkerContext&, worker::Probe&) -> Result<worker::DbEmbeddedProbe> {
                    // Probes hold the worker while a test wants its queue full.
                    m_hold.wait();
                    return fail("probe held by the test");
                });
            return w;
        };
        return o;
    }
    SyncStateOptions sync_options() {
        SyncStateOptions o;
        o.sync_read_effects = std::make_shared<const worker::WriteEffects>(worker::testing::silent_write_effects());
        // The peer presents a certificate of its own, so the client needs this CA to accept the
        // connection.
        o.sync_http = {.extra_ca_pem = m_peer->ca_pem()};
        // The origin is given with a trailing slash, yet the targets that reach the peer start
        // with a single one, as in /sync/shapes/context?offset=-1.
        o.backend_api_url = [origin = m_peer->origin()]() -> Result<std::string> { return origin + "/"; };
        // The tests run the ticks themselves: the scheduler's own first ticks
        // end idle at once and the next ones wait on a clock that never moves.
        o.sync_runtime = &m_still;
        o.sync_tick = [](sync::SyncLane, sync::DbSyncRunInput, std::uint64_t) -> Result<DbSyncTickOutput> {
            // Ten hours on a clock that stands still: after one tick each, the scheduler's lanes
            // send nothing that could mix with the requests a test counts.
            return DbSyncTickOutput{DbSyncTickStatus::Idle, 36000000, {}};
        };
        return o;
    }

    // Handed to the sync options as a plain pointer. It is declared before m_db and m_sync, so it
    // is destroyed after them.
    runtime::Runtime m_still{
        runtime::RuntimeOptions{.name = "t-still", .clock = std::make_shared<runtime::ManualClock>()}};

    // Replaces the tokens and the session in one step under the auth state's own access. Calling
    // it again with another token is a session change too, and a tick that has already taken its
    // snapshot notices it.
    void sign_in(const std::string& token = ticks_token) {
        m_auth.with_inner([&](auth::AuthInner& inner) {
            auth::replace_tokens_inner(inner,
                                       auth::TokenData{.access_token = token,
                                                       .expires_at = m_now->load() + 3600,
                                                       .user_id = std::string(ticks_user),
                                                       .id_token_sub = std::string(ticks_user)},
                                       auth::AuthSession{std::string(ticks_user), std::nullopt,
                                                         auth::AuthSessionStatus::Authenticated});
            return 0;
        });
    }
    // Leaves no tokens and a default, anonymous session. The owner recorded in the database is not
    // touched, so the user is still known there.
    void sign_out() {
        m_auth.with_inner([&](auth::AuthInner& inner) {
            auth::replace_tokens_inner(inner, std::nullopt, auth::AuthSession{});
            return 0;
        });
    }

    std::uint64_t generation() const { return m_generation; }
    // From the scheduler's start line.
    std::uint64_t started_generation() {
        constexpr std::string_view prefix = "[db-sync] scheduler started: generation=";
        std::uint64_t found = 0;
        // Goes through all matching lines and keeps the last one, so after a restart the newest
        // generation wins. The number is what follows the prefix; if there is no such line, found
        // stays 0 and the check below fails.
        for (const auto& line : lines(log::Level::Debug, prefix)) found = std::stoull(line.substr(prefix.size()));
        EXPECT_NE(found, 0u);
        return found;
    }

    // Calls the tick itself, not through the scheduler, and returns once the tick has ended. Tests
    // that need to act during a tick run this in std::async.
    Result<DbSyncTickOutput> read(sync::SyncSettingOverrides overrides = {}) {
        return m_sync->sync_read_once({overrides, ""}, m_auth, generation());
    }
    Result<DbSyncTickOutput> write(sync::SyncSettingOverrides overrides = {}) {
        return m_sync->sync_write_drain_once({overrides, ""}, m_auth, generation());
    }

    // Read ticks until one reads every level with every shape live.
    void until_live() {
        // The limit turns a shape that does not settle into a failure instead of an endless loop.
        // A fatal assertion leaves just this helper, and the calling test goes on with its next
        // line.
        for (int n = 0; n < 30; ++n) {
            auto out = read();
            ASSERT_TRUE(out) << out.error().to_string();
            // A rotated handle costs a must-refetch on the way.
            ASSERT_TRUE(out->status == DbSyncTickStatus::Idle || out->status == DbSyncTickStatus::Applied ||
                        out->status == DbSyncTickStatus::RetryableFailure)
                << tick_text(out);
            // Both conditions are needed: a delay of 100 ms means that a level is still catching
            // up, and the table must show all ten shapes as live, not just those read in this
            // tick.
            if (out->next_delay_ms == 1000u &&
                rows("SELECT count(*) AS n FROM sync_shape_state WHERE status = 'live'") == R"([{"n":10}])")
                return;
        }
        FAIL() << "the shapes did not all become live: " << shape_states();
    }

    std::string shape_states() { return rows("SELECT shape_key, status FROM sync_shape_state ORDER BY shape_key"); }
    // Shows the handle only as present or not, because its value differs from run to run.
    // no_position is true for a shape not read yet and for one that has to start over.
    std::string shape_state(std::string_view key) {
        return rows(
            fmt::format("SELECT status, last_error, handle IS NULL AS no_position FROM sync_shape_state "
                        "WHERE shape_key = '{}'",
                        key));
    }
    std::string batches() { return rows("SELECT status, last_error FROM sync_outbox_batch ORDER BY created_at"); }

    // The log lines of `level` so far (messages only); clears nothing.
    std::vector<std::string> lines(log::Level level, std::string_view containing = {}) {
        // Copies from the records without taking them, so a test can look at the same log several
        // times. Without a text to look for, every message of the level counts.
        std::vector<std::string> out;
        for (const auto& r : m_log->records()) {
            if (r.level == level && r.message.find(containing) != std::string::npos) out.push_back(r.message);
        }
        return out;
    }

    // A note written here as the user would, unsent.
    void local_note(int n, std::string_view content) {
        // Written with plain SQL and without the bypass setting, so the change is noted for
        // sending. The content goes into the statement as it stands and must not contain a single
        // quote.
        exec(
            fmt::format("INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES "
                        "('{}', '{}', 1, 2, '{}')",
                        ticks_id('n', n), ticks_ctx, content));
    }
    // The peer and this database share the profile and the context, read to live.
    void seeded_and_live() {
        // The local database gets these rows by reading, not by inserting them itself, so they
        // leave nothing in the outbox for the write ticks to send.
        ASSERT_TRUE(m_peer->apply(Json::array({ticks_profile_row(), ticks_context_row(ticks_ctx)})));
        until_live();
    }

    sync::testing::BackendPeer* m_peer = nullptr;
    std::shared_ptr<TicksLogger> m_logger;
    log::testing::CaptureLogger* m_log = nullptr;
    std::uint64_t m_generation = 0;
    std::optional<platform::shell::App> m_app;
    fs::path m_root;
    // The promise is destroyed at once without a value, which makes the future ready with an
    // error. wait() does not throw that error, so probes pass straight through until a test
    // replaces m_hold.
    std::shared_future<void> m_hold = std::promise<void>().get_future().share();
    // Read from the system clock once per test and then left alone, in whole seconds. Only code
    // that stores into it would make the auth state's time move.
    std::shared_ptr<std::atomic<std::int64_t>> m_now = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The clock holds its own reference to the counter, so it stays valid regardless of the order
    // in which the members are destroyed.
    auth::AuthState m_auth = auth::AuthState::with_clock([now = m_now] { return now->load(); });
    std::optional<DbState> m_db;
    // Built from *m_db and declared after it, so it is destroyed first. Both are optionals because
    // they can be made only once SetUp has opened the database.
    std::optional<SyncState> m_sync;
};

// ---- read tick ----

TEST_F(SyncTicksPeer, ReadWithoutAUserIsIdleAndAsksNothing) {
    // The session is still signed in; what is missing is the user in the database. The shared
    // start of the ticks looks there first and ends the tick before it builds a transport.
    set_owner(nullptr);
    ASSERT_TRUE(m_peer->reset());
    EXPECT_EQ(tick_text(read()), "idle 1000 -");
    // An interval of 50 ms is raised to the lowest allowed value, 100 ms.
    EXPECT_EQ(tick_text(read(ticks_overrides([](auto& o) { o.read_interval_ms = 50; }))), "idle 100 -");
    EXPECT_EQ(m_peer->request_targets(), std::vector<std::string>{});
    // Not even the rows that track the shapes have been created, so the tick ended before it
    // touched the shape state.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_shape_state"), R"([{"n":0}])");
}

TEST_F(SyncTicksPeer, ReadLevelsInOrderThenLongPollsAllTenWhenLive) {
    seeded_and_live();
    EXPECT_EQ(rows(fmt::format("SELECT id::text AS id FROM context WHERE user_id = '{}'", ticks_user)),
              Json::array({{{"id", ticks_ctx}}}).dump());
    // Forgets the requests made while the shapes were catching up, so the count of ten below
    // belongs to the single tick that follows.
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    (void)m_log->take();
    // Every long poll answers up to date with nothing: idle, no line of the tick.
    EXPECT_EQ(tick_text(read()), "idle 1000 -");
    auto targets = m_peer->request_targets();
    // One request for each of the ten shapes: once all are live, a tick polls them together
    // instead of going level by level.
    ASSERT_EQ(targets.size(), 10u);
    for (const auto& t : targets) EXPECT_NE(t.find("live=true"), std::string::npos) << t;
    EXPECT_EQ(lines(log::Level::Debug, "[db-sync]"), std::vector<std::string>{});
    EXPECT_EQ(lines(log::Level::Warn), std::vector<std::string>{});
}

TEST_F(SyncTicksPeer, AFailedGetMidLevelAppliesTheEarlierShapesOnlyAndMarksNothingWhenRetryable) {
    ASSERT_TRUE(m_peer->apply(
        Json::array({ticks_profile_row(), ticks_context_row(ticks_ctx), ticks_group_row(1), ticks_history_row(1)})));
    // Hits one shape in the middle of the third level, after the profile and the context have been
    // read. The fault is used up by that request, so later ticks get normal answers.
    ASSERT_TRUE(m_peer->control(
        Json{{"faults", {{{"shape", "canvas-group"}, {"kind", "status"}, {"status", 503}, {"retryAfter", "5"}}}}}));
    // The peer's Retry-After of 5 seconds replaces the usual back-off and comes out as 5000 ms.
    EXPECT_EQ(tick_text(read()), "retryable_failure 5000 Server error");
    // messenger_added_chat stands before canvas_group in the level, so its answer was applied.
    // search_history stands after it and stays untouched, although nothing was wrong with its own
    // request.
    EXPECT_EQ(shape_state("messenger_added_chat"), R"([{"last_error":null,"no_position":false,"status":"live"}])");
    // A retryable failure is not the shape's fault, so the shape keeps its idle status and gets no
    // last_error.
    EXPECT_EQ(shape_state("canvas_group"), R"([{"last_error":null,"no_position":true,"status":"idle"}])");
    EXPECT_EQ(shape_state("search_history"), R"([{"last_error":null,"no_position":true,"status":"idle"}])");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM search_query_history"), R"([{"n":0}])");
    EXPECT_EQ(lines(log::Level::Warn),
              std::vector<std::string>{
                  "[db-sync] shape transport failed: table=canvas_group, kind=retryable, retryAfterMs=5000, "
                  "message=Server error"});
    EXPECT_EQ(lines(log::Level::Debug, "tick output"),
              std::vector<std::string>{
                  "[db-sync] read tick output: status=RetryableFailure, nextDelayMs=5000, message=Server error"});
    // The next tick goes on from where the shapes stand.
    until_live();
    // The history row that was held back arrives now, so stopping in the middle of a level delayed
    // the data but lost none.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM search_query_history"), R"([{"n":1}])");
}

TEST_F(SyncTicksPeer, EachFailedGetEndsTheTickWithItsOutputAndMark) {
    // The fault lacks the shape, which the loop adds. output is compared with tick_text(), and
    // state is the row that shape_state() returns for context after the tick.
    struct Case {
        std::string name;
        Json fault;
        std::string output;
        std::string state;
    };
    // Three kinds of outcome. A lost position drops the handle and marks must_refetch; an answer
    // that cannot be used marks error but keeps the position; a rate limit marks nothing. Without
    // Retry-After the delay is the 30000 ms back-off; with it the delay is kept between one second
    // and one hour, so 0 s gives 1000 ms and 7200 s gives 3600000 ms.
    const std::vector<Case> cases = {
        {"409",
         {{"kind", "status"}, {"status", 409}},
         "retryable_failure 30000 Shape offset is no longer valid",
         R"([{"last_error":"Shape offset is no longer valid","no_position":true,"status":"must_refetch"}])"},
        {"409 with a message",
         {{"kind", "status"}, {"status", 409}, {"body", {{"message", "handle gone"}}}},
         "retryable_failure 30000 handle gone",
         R"([{"last_error":"handle gone","no_position":true,"status":"must_refetch"}])"},
        {"401",
         {{"kind", "status"}, {"status", 401}},
         "terminal_failure 30000 Unauthorized",
         R"([{"last_error":"Unauthorized","no_position":false,"status":"error"}])"},
        {"not JSON",
         {{"kind", "status"}, {"status", 200}, {"contentType", "text/plain"}, {"body", "hello"}},
         "terminal_failure 30000 Invalid shape response: shape message must be an object",
         R"([{"last_error":"Invalid shape response: shape message must be an object","no_position":false,"status":"error"}])"},
        {"must-refetch control",
         {{"kind", "mustRefetch"}},
         "retryable_failure 30000 Shape response requested must-refetch",
         R"([{"last_error":"Shape response requested must-refetch","no_position":true,"status":"must_refetch"}])"},
        {"no cursor headers",
         {{"kind", "status"}, {"status", 200}, {"body", Json::array()}},
         "failed: shape apply failed for table context: shape response is missing Electric cursor headers",
         R"([{"last_error":"shape response is missing Electric cursor headers","no_position":false,"status":"error"}])"},
        {"429 after 0 s",
         {{"kind", "status"}, {"status", 429}, {"retryAfter", "0"}},
         "retryable_failure 1000 Rate limited",
         R"([{"last_error":null,"no_position":false,"status":"live"}])"},
        {"429 after 7200 s",
         {{"kind", "status"}, {"status", 429}, {"retryAfter", "7200"}},
         "retryable_failure 3600000 Rate limited",
         R"([{"last_error":null,"no_position":false,"status":"live"}])"},
    };
    // Done once for all cases. Each case ends with the shapes live again, which is the state the
    // next one starts from.
    seeded_and_live();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json fault = c.fault;
        fault["shape"] = "context";
        ASSERT_TRUE(m_peer->control(Json{{"faults", {fault}}}));
        ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
        EXPECT_EQ(tick_text(read()), c.output);
        EXPECT_EQ(shape_state("context"), c.state);
        // Back to live; a shape that lost its position starts again from -1.
        const bool refetch = c.state.find("must_refetch") != std::string::npos;
        ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
        // Also shows that a shape marked with an error is read again by later ticks and recovers
        // without help.
        until_live();
        bool snapshot = false;
        for (const auto& t : m_peer->request_targets()) snapshot |= t == "/sync/shapes/context?offset=-1";
        // Checked in both directions: a shape that lost its position must ask for a new snapshot,
        // and one that kept it must not fall back to reading everything again.
        EXPECT_EQ(snapshot, refetch);
    }
}

TEST_F(SyncTicksPeer, ASingleObjectBodyIsOneMessage) {
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"shape", "cef-profile"}, {"kind", "single"}}}}}));
    until_live();
    EXPECT_EQ(shape_state("cef_profile"), R"([{"last_error":null,"no_position":false,"status":"live"}])");
    // until_live() tolerates a retryable failure on the way, so the empty list of warnings is what
    // shows that the single object was accepted at the first attempt.
    EXPECT_EQ(lines(log::Level::Warn), std::vector<std::string>{});
}

TEST_F(SyncTicksPeer, ALevelWithOneShapeCatchingUpEndsTheTickAfter100Ms) {
    // Three groups with pages of two rows leave exactly one shape unfinished after the first read,
    // while the shapes with a single row fit on one page.
    ASSERT_TRUE(m_peer->control(Json{{"settings", {{"pageSize", 2}}}}));
    ASSERT_TRUE(m_peer->apply(Json::array({ticks_profile_row(), ticks_context_row(ticks_ctx), ticks_group_row(1),
                                           ticks_group_row(2), ticks_group_row(3), ticks_history_row(1)})));
    // The short delay of 100 ms brings the next page soon, where a finished read would rest for
    // 1000 ms.
    EXPECT_EQ(tick_text(read()), "applied 100 -");
    // The later levels were not read.
    EXPECT_EQ(shape_states(),
              R"([{"shape_key":"canvas_app","status":"idle"},{"shape_key":"canvas_file","status":"idle"},)"
              R"({"shape_key":"canvas_group","status":"catching_up"},{"shape_key":"canvas_note","status":"idle"},)"
              R"({"shape_key":"canvas_split","status":"idle"},{"shape_key":"cef_profile","status":"live"},)"
              R"({"shape_key":"context","status":"live"},{"shape_key":"messenger_added_chat","status":"live"},)"
              R"({"shape_key":"search_history","status":"live"},{"shape_key":"usage_event","status":"idle"}])");
    // Two of the three groups, the first page, are already stored: a page is applied when it
    // arrives and does not wait for the rest of its shape. The history row in the same level is in
    // as well.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_group"), R"([{"n":2}])");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM search_query_history"), R"([{"n":1}])");
    // The next tick starts again at the first level and finishes the groups.
    ASSERT_TRUE(m_peer->control(Json{{"resetCounters", true}}));
    auto next = read();
    // Compares just the first eight characters, the word "applied" and its space, because the
    // delay depends on how far this tick gets through the later levels.
    EXPECT_EQ(tick_text(next).substr(0, 8), "applied ");
    EXPECT_EQ(m_peer->request_targets().at(0).rfind("/sync/shapes/cef-profile?offset=", 0), 0u);
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_group"), R"([{"n":3}])");
}

TEST_F(SyncTicksPeer, ASessionOrSchedulerChangeWhileTheGetsAreInFlightAbortsAndAppliesNothing) {
    // change runs on the test's thread while the tick waits for the peer on another one.
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    // The first two make the token the tick started with out of date, the third its scheduler
    // generation. The restart also updates m_generation, because later ticks under the old number
    // would be aborted as well.
    const std::vector<Case> cases = {
        {"sign-out", [this] { sign_out(); }},
        {"another token", [this] { sign_in("tok-other"); }},
        {"scheduler restarted",
         [this] {
             m_sync->stop_sync_scheduler();
             m_sync->start_sync_scheduler();
             m_generation = started_generation();
         }},
    };
    ASSERT_TRUE(m_peer->apply(Json::array({ticks_profile_row(), ticks_context_row(ticks_ctx)})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the session change of the case before; otherwise the tick would start signed out
        // or with the wrong token.
        sign_in();
        (void)m_log->take();
        // Holds the answer for the very first shape for 1.5 s, so nothing can have been applied
        // when the change comes.
        ASSERT_TRUE(m_peer->control(
            Json{{"resetCounters", true}, {"faults", {{{"shape", "cef-profile"}, {"kind", "delay"}, {"ms", 1500}}}}}));
        // The generation is copied here, before the thread starts. Reading m_generation inside the
        // tick's thread could pick up the number of the restarted scheduler and hide the change.
        auto tick = std::async(std::launch::async, [this, generation = generation()] {
            return m_sync->sync_read_once({}, m_auth, generation);
        });
        // The change must come while the GET is held, not before the tick
        // has taken its auth snapshot: wait for the request to reach the peer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto asked = [this] {
            const auto targets = m_peer->request_targets();
            return std::any_of(targets.begin(), targets.end(),
                               [](const auto& t) { return t.starts_with("/sync/shapes/cef-profile?"); });
        };
        while (!asked()) {
            // If the limit is hit, the test returns from here, and the destructor of the future
            // still waits for the tick, so the thread does not outlive the fixture.
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the tick never asked for cef-profile";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        c.change();
        EXPECT_EQ(tick_text(tick.get()), "aborted 1000 Sync auth changed");
        // The peer did deliver the profile in the end. Its absence shows that the check comes
        // after the answers are in and before they are applied.
        EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM cef_profile WHERE user_id = '{}'", ticks_user)),
                  R"([{"n":0}])");
        EXPECT_EQ(shape_state("cef_profile"), R"([{"last_error":null,"no_position":true,"status":"idle"}])");
        EXPECT_EQ(lines(log::Level::Warn),
                  std::vector<std::string>{"[db-sync] read tick aborted: sync auth changed before apply"});
    }
}

TEST_F(SyncTicksPeer, ALongPollThatBringsDataIsAppliedOnceTheWholeLevelHasBeenRead) {
    seeded_and_live();
    // The longer hold makes room for a look at the table in the middle of the tick. The note is
    // sent at about 500 ms and the count taken at about 1200 ms, well before the other polls end
    // at 2500 ms.
    ASSERT_TRUE(m_peer->control(Json{{"settings", {{"liveHoldMs", 2500}}}}));
    const auto started = std::chrono::steady_clock::now();
    auto tick = std::async(std::launch::async, [this] { return read(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(m_peer->apply(Json::array({ticks_note_row(1, "from elsewhere")})));
    // The note's poll answers at once; the other nine keep their holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_note"), R"([{"n":0}])") << "applied before the level was read";
    EXPECT_EQ(tick_text(tick.get()), "applied 1000 -");
    // 2400 ms instead of 2500 ms leaves a little slack for timers, yet is far more than the time
    // at which the note arrived.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    EXPECT_EQ(rows("SELECT content FROM canvas_note"), R"([{"content":"from elsewhere"}])");
    // Back to the short hold, so the next read does not take another 2.5 seconds.
    ASSERT_TRUE(m_peer->control(Json{{"settings", {{"liveHoldMs", 300}}}}));
    // The note is not applied a second time, so the shape's position moved on together with the
    // data.
    EXPECT_EQ(tick_text(read()), "idle 1000 -");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_shape_state WHERE status = 'live'"), R"([{"n":10}])");
}

TEST_F(SyncTicksPeer, ATransportThatCannotBeBuiltIsTerminal) {
    // A blank token still makes a signed-in session, so the tick gets past the auth snapshot and
    // fails at building the transport. Reads and writes fail with the same text because they share
    // that start.
    sign_in(" ");
    EXPECT_EQ(tick_text(read()), "terminal_failure 30000 sync auth token is not configured");
    EXPECT_EQ(tick_text(write()), "terminal_failure 30000 sync auth token is not configured");
    EXPECT_EQ(
        lines(log::Level::Warn),
        (std::vector<std::string>{"[db-sync] read tick HTTP client init failed: sync auth token is not configured",
                                  "[db-sync] write tick HTTP client init failed: sync auth token is not configured"}));

    // A state whose sync client could not be built at start.
    sign_in();
    // Text that is no PEM certificate keeps the HTTP client from being built. Creating the
    // SyncState still works; the reason is stored in place of the client and repeated by each
    // tick.
    SyncStateOptions broken = sync_options();
    broken.sync_http.extra_ca_pem = "not a certificate";
    const DbState other_db = DbState::create(m_app->handle(), options());
    const SyncState without_client = SyncState::create(m_app->handle(), other_db, std::move(broken));
    without_client.start_sync_scheduler();
    // The reason is read back from the state instead of being written out here, as its wording is
    // not under this test's control.
    const std::string expected =
        fmt::format("terminal_failure 30000 sync HTTP transport is unavailable: {}",
                    *std::get<std::shared_ptr<const std::string>>(without_client.sync_transport()));
    // Passes 1 and not generation(), which belongs to the scheduler of m_sync and says nothing
    // about this second state.
    EXPECT_EQ(tick_text(without_client.sync_read_once({}, m_auth, 1)), expected);
    EXPECT_EQ(tick_text(without_client.sync_write_drain_once({}, m_auth, 1)), expected);
    // TearDown shuts down m_db only, so this second database state is ended here.
    other_db.shutdown();
    EXPECT_EQ(m_peer->count("/sync/writes"), 0u);
}

// ---- write tick ----

TEST_F(SyncTicksPeer, WriteWithoutAUserOrWithoutChangesIsIdleAndPostsNothing) {
    set_owner(nullptr);
    EXPECT_EQ(tick_text(write()), "idle 60000 -");
    set_owner(ticks_user);
    // The same lower limit as for reads: 20 ms becomes 100 ms. There is a user this time, so the
    // tick really looked for changes and found none.
    EXPECT_EQ(tick_text(write(ticks_overrides([](auto& o) { o.idle_write_interval_ms = 20; }))), "idle 100 -");
    EXPECT_EQ(m_peer->count("/sync/writes"), 0u);
}

TEST_F(SyncTicksPeer, ABatchIsPostedItsReplyAppliedAndTheOutboxDrainsBatchByBatch) {
    seeded_and_live();
    for (int n = 1; n <= 3; ++n) local_note(n, fmt::format("note {}", n));
    // Three notes at two per batch make one batch of two and one of one. After each batch the
    // delay is 100 ms, so a backlog is sent quickly instead of at the idle pace of 60 seconds.
    EXPECT_EQ(tick_text(write(ticks_overrides([](auto& o) { o.batch_limit = 2; }))), "sent 100 accepted=2, rejected=0");
    EXPECT_EQ(tick_text(write(ticks_overrides([](auto& o) { o.batch_limit = 2; }))), "sent 100 accepted=1, rejected=0");
    // Idle although no echo has been read yet: an accepted batch no longer counts as something to
    // send.
    EXPECT_EQ(tick_text(write()), "idle 60000 -");
    EXPECT_EQ(lines(log::Level::Debug, "mutationCount=").size(), 2u);
    EXPECT_NE(lines(log::Level::Debug, "mutationCount=2").size(), 0u);
    EXPECT_EQ(lines(log::Level::Debug, "write batch accepted: ").size(), 2u);
    EXPECT_EQ(lines(log::Level::Warn), std::vector<std::string>{});
    auto notes = m_peer->rows("canvas_note");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->size(), 3u);
    // Their echoes settle the outbox.
    until_live();
    // A single row from DISTINCT means that both batches have reached the same status.
    EXPECT_EQ(rows("SELECT DISTINCT status FROM sync_outbox_batch"), R"([{"status":"echoed"}])");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM canvas_note WHERE NOT synced"), R"([{"n":0}])");
}

TEST_F(SyncTicksPeer, ARejectedMutationIsSentWithAWarningAndStaysBlocked) {
    seeded_and_live();
    // A context that is ours here and someone else's at the peer.
    const std::string foreign = ticks_id('c', 2);
    // The peer's copy of this context belongs to another user, which is what makes it refuse a
    // note placed in it.
    ASSERT_TRUE(m_peer->apply(Json::array(
        {{{"op", "insert"}, {"table", "context"}, {"row", {{"id", foreign}, {"user_id", "someone-else"}}}}})));
    // The bypass keeps the context itself out of the outbox, so the note below is the one mutation
    // in the batch. The last argument of set_config limits the setting to this transaction, and
    // without BEGIN and COMMIT it would not cover the insert.
    exec(
        fmt::format("BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); "
                    "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES ('{}', 'Theirs', "
                    "'#112233', '{}', '{}'); COMMIT;",
                    foreign, ticks_user, ticks_profile));
    exec(fmt::format("INSERT INTO canvas_note (context_id, position_x, position_y, content) VALUES ('{}', 0, 0, 'x')",
                     foreign));
    EXPECT_EQ(tick_text(write()), "sent 100 accepted=0, rejected=1");
    const auto warned = lines(log::Level::Warn);
    ASSERT_EQ(warned.size(), 1u);
    // The batch id in the middle differs from run to run, so just the two ends of the line are
    // compared.
    EXPECT_TRUE(warned[0].starts_with("[db-sync] write batch accepted with rejected mutations: clientBatchId="));
    EXPECT_TRUE(warned[0].ends_with(", accepted=0, rejected=1")) << warned[0];
    EXPECT_EQ(rows("SELECT status, last_error FROM sync_outbox_mutation"),
              R"([{"last_error":"context belongs to another user","status":"rejected"}])");
    // The refused payload is not sent again.
    EXPECT_EQ(tick_text(write()), "idle 60000 -");
}

TEST_F(SyncTicksPeer, ABatchWithoutAMutationsArrayCountsNoneAndIsSentAsStored) {
    seeded_and_live();
    local_note(1, "x");
    // Stored, then its request emptied of mutations, then due again.
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "status"}, {"status", 503}}}}}));
    ASSERT_EQ(tick_text(write()), "retryable_failure 30000 Server error");
    // Leaves a request that has its id but no mutations key. The 503 had put the next attempt 30
    // seconds ahead, so the time is moved into the past to make the batch due.
    exec(
        "UPDATE sync_outbox_batch SET request_json = jsonb_build_object('client_batch_id', client_batch_id), "
        "next_retry_at = now() - interval '1 second'");
    (void)m_log->take();
    // The request went out as stored and it is the peer that refuses it; the tick does not reject
    // it beforehand. After a terminal failure the lane waits the idle 60000 ms.
    EXPECT_EQ(tick_text(write()), "terminal_failure 60000 a write needs a client_batch_id and mutations");
    EXPECT_EQ(lines(log::Level::Debug, "mutationCount=0").size(), 1u);
    EXPECT_EQ(batches(),
              R"([{"last_error":"a write needs a client_batch_id and mutations","status":"failed_terminal"}])");
}

TEST_F(SyncTicksPeer, EachFailedPostIsMarkedOnTheBatchWithItsDelay) {
    // batch is the batch's status, followed by the seconds until the next attempt if there is one.
    struct Case {
        std::string name;
        Json fault;
        sync::SyncSettingOverrides overrides;
        std::string output;
        std::string batch;
    };
    // Retry-After is kept between one second and one hour, a date in the past counts as one
    // second, and a back-off of 500 ms is raised to 1000 ms. The delay in the output and the time
    // stored on the batch agree. A 409 gives the batch up, with the peer's message kept as it
    // came, spaces included. A 401 ends the tick as terminal but leaves the batch retryable, since
    // the changes themselves were not refused.
    const std::vector<Case> cases = {
        {"503 after 0 s",
         {{"status", 503}, {"retryAfter", "0"}},
         {},
         "retryable_failure 1000 Server error",
         "failed_retryable 1"},
        {"503 after 7200 s",
         {{"status", 503}, {"retryAfter", "7200"}},
         {},
         "retryable_failure 3600000 Server error",
         "failed_retryable 3600"},
        {"503 at a past date",
         {{"status", 503}, {"retryAfter", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         {},
         "retryable_failure 1000 Server error",
         "failed_retryable 1"},
        {"503 without Retry-After",
         {{"status", 503}},
         {},
         "retryable_failure 30000 Server error",
         "failed_retryable 30"},
        {"429 with a 500 ms back-off",
         {{"status", 429}},
         ticks_overrides([](auto& o) { o.backoff_ms = 500; }),
         "retryable_failure 1000 Rate limited",
         "failed_retryable 1"},
        {"409", {{"status", 409}}, {}, "terminal_failure 60000 Conflict", "failed_terminal"},
        {"409 with a message",
         {{"status", 409}, {"body", {{"message", " in use "}}}},
         {},
         "terminal_failure 60000  in use ",
         "failed_terminal"},
        {"401", {{"status", 401}}, {}, "terminal_failure 30000 Unauthorized", "failed_retryable 30"},
    };
    seeded_and_live();
    local_note(1, "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json fault = c.fault;
        fault["writes"] = true;
        fault["kind"] = "status";
        ASSERT_TRUE(m_peer->control(Json{{"faults", {fault}}}));
        EXPECT_EQ(tick_text(write(c.overrides)), c.output);
        // The batch's status and, for a retry, the seconds until it is due.
        EXPECT_EQ(rows("SELECT status || coalesce(' ' || round(extract(epoch FROM next_retry_at - now()))::text, '') "
                       "AS s FROM sync_outbox_batch"),
                  Json::array({{{"s", c.batch}}}).dump());
        // Due again, for the next case.
        exec(
            "UPDATE sync_outbox_batch SET status = 'pending', next_retry_at = NULL, last_error = NULL; "
            "UPDATE sync_outbox_mutation SET status = 'pending_send', last_error = NULL");
    }
    // Without a fault the same batch goes through.
    EXPECT_EQ(tick_text(write()), "sent 100 accepted=1, rejected=0");
    // One row after eight failed attempts and one success: none of the failures left a copy at the
    // peer.
    EXPECT_EQ(m_peer->rows("canvas_note")->size(), 1u);
}

TEST_F(SyncTicksPeer, The2xxReplyIsReadByItsContentType) {
    struct Case {
        std::string name;
        Json fault;
        std::string output;
    };
    // A body that is not declared as JSON is not read as JSON, and an empty one has no fields, so
    // both lack the batch id and count as a mismatch. The media type is compared without regard to
    // case, and a charset behind it does no harm.
    const std::vector<Case> cases = {
        {"text/plain",
         {{"contentType", "text/plain"}},
         "terminal_failure 60000 sync write response client_batch_id mismatch"},
        {"empty",
         {{"contentType", "application/json"}, {"text", ""}},
         "terminal_failure 60000 sync write response client_batch_id mismatch"},
        {"Application/JSON with a charset",
         {{"contentType", "Application/JSON; charset=utf-8"}},
         "sent 100 accepted=1, rejected=0"},
    };
    seeded_and_live();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a change of its own, because a batch that ended as failed_terminal or
        // acked is not sent again.
        local_note(++n, c.name);
        Json fault = c.fault;
        fault["writes"] = true;
        fault["kind"] = "reply";
        ASSERT_TRUE(m_peer->control(Json{{"faults", {fault}}}));
        EXPECT_EQ(tick_text(write()), c.output);
    }
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_batch ORDER BY created_at"),
              R"([{"status":"failed_terminal"},{"status":"failed_terminal"},{"status":"acked"}])");
    EXPECT_EQ(lines(log::Level::Warn, "write response apply failed").size(), 2u);
}

TEST_F(SyncTicksPeer, SignOutDuringThePostDropsTheReplyAndTheBatchGoesAgainUnchanged) {
    seeded_and_live();
    local_note(1, "x");
    // The peer holds its reply for 1.5 s, so the sign-out at about 400 ms falls between the
    // request and the reply.
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "delay"}, {"ms", 1500}}}}}));
    auto tick = std::async(std::launch::async, [this] { return write(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    sign_out();
    EXPECT_EQ(tick_text(tick.get()), "aborted 1000 Sync auth changed");
    EXPECT_EQ(lines(log::Level::Warn),
              std::vector<std::string>{"[db-sync] write tick aborted: sync auth changed before apply"});
    // The reply was dropped without a mark, so the batch stays as it was when it left. Whether the
    // peer applied it is not known here, which is why it must later go out under the same id.
    EXPECT_EQ(batches(), R"([{"last_error":null,"status":"sending"}])");
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_mutation"), R"([{"status":"sending"}])");
    // Taken before the second attempt, to show below that neither the id nor the body was made
    // anew.
    const std::string stored = rows("SELECT client_batch_id, request_json FROM sync_outbox_batch");

    // Back, but the batch is in flight for less than 2 minutes: nothing to send.
    sign_in();
    EXPECT_EQ(tick_text(write()), "idle 60000 -");
    EXPECT_EQ(m_peer->count("/sync/writes"), 1u);
    // Three minutes are past the two-minute limit after which a batch still marked as sending
    // counts as lost and may be sent again.
    exec("UPDATE sync_outbox_batch SET sent_at = now() - interval '3 minutes'");
    // Sent again under its id with its body: the peer replays its reply
    // (another body would be a 409) and applied it once.
    EXPECT_EQ(tick_text(write()), "sent 100 accepted=1, rejected=0");
    EXPECT_EQ(rows("SELECT client_batch_id, request_json FROM sync_outbox_batch"), stored);
    EXPECT_EQ(m_peer->count("/sync/writes"), 2u);
    // The peer's count of how often it applied each batch: one entry with the value 1, in spite of
    // two posts.
    auto applies = m_peer->applies();
    ASSERT_TRUE(applies);
    ASSERT_EQ(applies->size(), 1u);
    EXPECT_EQ(applies->begin().value(), 1);
}

TEST_F(SyncTicksPeer, ASignOutDuringAFailedPostAbortsAndOnlyA401IsMarked) {
    struct Case {
        int status;
        std::string warning;
        std::string batch;
    };
    // After a 401 the batch is set to be retried. With the other two statuses the answer is
    // dropped just like a reply would be, and the batch stays in flight until the two-minute limit
    // frees it.
    const std::vector<Case> cases = {
        {401, "[db-sync] write tick aborted: sync auth changed after unauthorized response",
         R"([{"last_error":"Sync auth changed","status":"failed_retryable"}])"},
        {503, "[db-sync] write tick aborted: sync auth changed after retryable failure",
         R"([{"last_error":null,"status":"sending"}])"},
        {409, "[db-sync] write tick aborted: sync auth changed after terminal failure",
         R"([{"last_error":null,"status":"sending"}])"},
    };
    seeded_and_live();
    local_note(1, "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        sign_in();
        // sent_at is cleared too, because the two cases that leave the batch in flight would
        // otherwise pass their time of sending on to the next one.
        exec(
            "UPDATE sync_outbox_batch SET status = 'pending', next_retry_at = NULL, sent_at = NULL, last_error = NULL; "
            "UPDATE sync_outbox_mutation SET status = 'pending_send', last_error = NULL");
        (void)m_log->take();
        // The failure itself is held for 1.2 s, so the sign-out at about 400 ms comes before the
        // status is known.
        ASSERT_TRUE(m_peer->control(
            Json{{"faults", {{{"writes", true}, {"kind", "status"}, {"status", c.status}, {"ms", 1200}}}}}));
        auto tick = std::async(std::launch::async, [this] { return write(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sign_out();
        EXPECT_EQ(tick_text(tick.get()), "aborted 1000 Sync auth changed");
        EXPECT_EQ(lines(log::Level::Warn), std::vector<std::string>{c.warning});
        EXPECT_EQ(batches(), c.batch);
    }
}

TEST_F(SyncTicksPeer, AFullWorkerQueueAtTheTerminalMarkFailsTheTickAndTheBatchStaysSending) {
    seeded_and_live();
    local_note(1, "x");
    // A reply that fails its check; while the tick warns about it, probes
    // hold the worker and fill its queue, so the terminal mark is refused.
    ASSERT_TRUE(
        m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "reply"}, {"contentType", "text/plain"}}}}}));
    std::promise<void> release;
    // Replaced before the first probe is started, so no thread reads the future while it is being
    // assigned.
    m_hold = release.get_future().share();
    std::vector<std::future<void>> probes;
    // Runs inside the tick's own log call, so the tick stands still between the failed check and
    // its request to mark the batch. That gap is where the queue has to be filled.
    m_logger->set_hook([&](std::string_view message) {
        if (!message.starts_with("[db-sync] write response apply failed")) return;
        // One probe occupies the worker and capacity many fill the queue; the extra one makes sure
        // that it is full. Each needs a thread of its own, as a probe blocks its caller until it
        // is answered.
        for (std::size_t i = 0; i < worker::worker_queue_capacity + 2; ++i) {
            probes.push_back(std::async(std::launch::async, [this] { (void)m_db->probe(); }));
        }
        // Gives the new threads time to reach the queue before the tick goes on to its mark.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    });
    auto out = write();
    m_logger->set_hook({});
    // Has to come before the gets: the probes wait for this promise, so collecting them first
    // would block for ever.
    release.set_value();
    for (auto& p : probes) p.get();
    ASSERT_FALSE(out) << tick_text(out);
    // The tick answers with an error and not with an output, because the terminal result could not
    // be stored.
    EXPECT_EQ(out.error().to_string(),
              "embedded DB worker queue is unavailable for terminal sync write update: sending on a full channel");
    EXPECT_EQ(batches(), R"([{"last_error":null,"status":"sending"}])");
}

// ---- both ticks: a stale echo never stops sync, and the local state reaches the peer ----

TEST_F(SyncTicksPeer, AnAcknowledgedWriteThePeerLostIsSentAgainAfterTheRefetch) {
    seeded_and_live();
    local_note(1, "made here");
    // The first post fails, so that the stored batch is known; then a reply
    // that acknowledges it while the peer keeps nothing.
    ASSERT_TRUE(m_peer->control(Json{{"faults", {{{"writes", true}, {"kind", "status"}, {"status", 503}}}}}));
    ASSERT_EQ(tick_text(write()), "retryable_failure 30000 Server error");
    // The reply below has to carry the ids of this very batch, or it would be refused as a
    // mismatch. They are made when the batch is stored, so they can only be read from the table.
    auto stored = conn().query_rows("SELECT request_json FROM sync_outbox_batch");
    ASSERT_TRUE(stored && stored->size() == 1u);
    const Json request = *sync::json_or_parse((*stored)[0]["request_json"]);
    const Json& m = request["mutations"][0];
    // Claims that the one mutation was applied. The peer sends this text in place of processing
    // the write, so it and the local database now disagree.
    const Json reply = {{"client_batch_id", request["client_batch_id"]},
                        {"results",
                         {{{"index", 0},
                           {"table", m["table"]},
                           {"op", m["op"]},
                           {"client_mutation_id", m["client_mutation_id"]},
                           {"pk", m["pk"]},
                           {"status", "applied"},
                           {"affected_rows", 1}}}},
                        {"accepted", 1},
                        {"rejected", Json::array()}};
    exec("UPDATE sync_outbox_batch SET next_retry_at = now() - interval '1 second'");
    ASSERT_TRUE(m_peer->control(Json{
        {"faults",
         {{{"writes", true}, {"kind", "reply"}, {"contentType", "application/json"}, {"text", json::dump(reply)}}}}}));
    ASSERT_EQ(tick_text(write()), "sent 100 accepted=1, rejected=0");
    // Confirms the setup: accepted here, absent there.
    EXPECT_EQ(m_peer->rows("canvas_note")->size(), 0u);
    // Its echo never comes: after a minute the read side refetches, settles
    // the write and marks the row for sending again.
    exec("UPDATE sync_outbox_mutation SET accepted_at = now() - interval '2 minutes'");
    until_live();
    // The row counts as new and unsent again, so the next write goes out as an insert instead of
    // an update to a row the peer does not have.
    EXPECT_EQ(rows("SELECT \"new\", sent_to_server FROM canvas_note"), R"([{"new":true,"sent_to_server":false}])");
    EXPECT_EQ(tick_text(write()), "sent 100 accepted=1, rejected=0");
    auto notes = m_peer->rows("canvas_note");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0]["content"], "made here");
    until_live();
    // The second round came to rest: the echo was read this time, and the row is not sent a third
    // time.
    EXPECT_EQ(tick_text(write()), "idle 60000 -");
    EXPECT_EQ(rows("SELECT synced FROM canvas_note"), R"([{"synced":true}])");
}

TEST_F(SyncTicksPeer, AnotherDevicesEditAcrossARotationSettlesOurWriteAndBothSidesAgree) {
    // The note comes from the peer, so the local edit below is an update to a row both sides know,
    // not an insert.
    ASSERT_TRUE(
        m_peer->apply(Json::array({ticks_profile_row(), ticks_context_row(ticks_ctx), ticks_note_row(1, "v0")})));
    until_live();
    exec(fmt::format("UPDATE canvas_note SET content = 'mine' WHERE id = '{}'", ticks_id('n', 1)));
    // Our write is accepted, then the peer rotates its handles and another
    // device edits the row before our echo is read.
    ASSERT_EQ(tick_text(write()), "sent 100 accepted=1, rejected=0");
    // After the rotation the old handles are no longer valid, so the shapes go through a
    // must-refetch and see the rows as they are now, not the changes in between.
    ASSERT_TRUE(m_peer->control(Json{{"rotate", true}}));
    // Besides the content this replaces the last mutation id on the row. Our own id is gone from
    // it, so the refetched row cannot be recognised as the echo of our write.
    ASSERT_TRUE(
        m_peer->apply(Json::array({{{"op", "update"},
                                    {"table", "canvas_note"},
                                    {"id", ticks_id('n', 1)},
                                    {"set", {{"content", "theirs"}, {"last_client_mutation_id", "theirs-1"}}}}})));
    // Puts our accepted write past the one-minute limit, after which it is settled even though its
    // echo cannot be found.
    exec("UPDATE sync_outbox_mutation SET accepted_at = now() - interval '2 minutes'");
    until_live();
    EXPECT_EQ(rows("SELECT status FROM sync_outbox_mutation"), R"([{"status":"echoed"}])");
    // The later edit wins on this side as well. Our text had reached the peer before it, so it is
    // not put back or sent again, as the idle write below shows.
    EXPECT_EQ(rows("SELECT content FROM canvas_note"), R"([{"content":"theirs"}])");
    EXPECT_EQ(tick_text(write()), "idle 60000 -");
    EXPECT_EQ((*m_peer->rows("canvas_note"))[0]["content"], "theirs");
}

}  // namespace
}  // namespace bc::plugins::db::state
