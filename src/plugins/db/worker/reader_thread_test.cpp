// The reader thread: the model's read-only queries run beside the database
// thread, on the read-only login's own connection.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/worker.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::worker {
namespace {

using namespace std::chrono_literals;
using connection::EmbeddedDbConnection;

// This call runs during static initialisation, before any test body; the tests share the one
// server, and SetUp takes a fresh database from it for each.
connection::testing::TestServer* reader_test_server = migrations::testing::add_schema_test_server("worker-reader");

// Each test drives a real worker through m_handle while m_admin, a separate connection to the same
// database, watches the reader's sessions, changes rows and kills backends.
class ReaderThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        // Installed before the worker starts, so the worker's start-up lines are captured too;
        // tests that compare log lines empty the capture first.
        log::testing::replace_logger(m_log, log::Level::Info);
        m_conninfo = reader_test_server->fresh_database();
        auto admin = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
        m_admin.emplace(std::move(*admin));
        DbWorkerOptions options;
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        // A probe that keeps the database thread busy while asked to.
        options.handlers.set<Probe>([this](DbWorkerContext& context, Probe&) -> Result<DbEmbeddedProbe> {
            // The flag is raised before the sleep, so a test that sees m_sleeping knows the
            // database thread is occupied for about 3 s.
            if (m_busy.load()) {
                m_sleeping = true;
                std::this_thread::sleep_for(3s);
            }
            return handle_probe(context);
        });
        auto handle = DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_handle.emplace(std::move(*handle));
    }
    void TearDown() override {
        // The probe handler uses the fixture's atomics, which are declared after m_handle and so
        // would be destroyed before it; resetting here ends the handle while they still exist.
        m_handle.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // Rows and failure both become one string, so a test can compare either outcome with a single
    // EXPECT_EQ.
    static std::string read_on(DbWorkerSender sender, const std::string& sql) {
        auto rows = request_readonly_query(sender, sql, {});
        return rows ? json::dump(Json(*rows)) : rows.error().to_string();
    }
    std::string read(const std::string& sql) { return read_on(m_handle->reader_sender(), sql); }
    // The sender is taken now: the handle may be gone when the thread runs.
    std::future<std::string> read_later(std::string sql) {
        // launch::async forces a real thread, since a deferred call would not start until get().
        // The future's destructor waits for the read, even when a failed ASSERT leaves the test
        // early.
        return std::async(std::launch::async,
                          [sender = m_handle->reader_sender(), sql = std::move(sql)] { return read_on(sender, sql); });
    }
    // Waits until the reader's backend sleeps in `what` (the statement shows
    // as the cursor's FETCH).
    std::string running_reader_pid(const std::string& what) {
        // Polls for at least 30 s (3000 x 10 ms) before giving up. The result is JSON text such as
        // [{"pid":1234}], which callers must parse; after a timeout it is empty and the test goes
        // on, marked failed.
        for (int i = 0; i < 3000; ++i) {
            // The database filter keeps out other databases on the shared server, and the PgSleep
            // wait event proves the statement has reached its sleep, not merely been sent. `what`
            // only words the failure message.
            const std::string pid = migrations::testing::sql_rows(
                *m_admin, "SELECT pid FROM pg_stat_activity WHERE usename = '" + std::string(engine::reader_user) +
                              "' AND datname = current_database() AND state = 'active' AND wait_event = 'PgSleep'");
            if (pid != "[]") return pid;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the reader never ran " << what;
        return {};
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_admin;
    std::optional<DbWorkerHandle> m_handle;
    // Atomic because the test's thread and the database thread both touch these flags without a
    // lock.
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_sleeping{false};
};

TEST_F(ReaderThreadTest, ASlowReadHoldsUpNoOtherRequest) {
    auto slow = read_later("SELECT pg_sleep(4.9) AS slept_a");
    (void)running_reader_pid("slept_a");
    auto sender = m_handle->sender();
    // m_busy is false here, so the probe answers at once unless the database thread is held up by
    // the read.
    auto probe = request_probe(sender);
    ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
    EXPECT_EQ(migrations::testing::sql_outcome(*m_admin, "UPDATE app_state SET active_context_id = NULL"), "OK");
    // A zero wait only asks whether the read is done. Still pending means the probe and the update
    // both finished within its 4.9 s, so this check must come before get().
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the database thread answered first";
    // pg_sleep returns void, which arrives as an empty string.
    EXPECT_EQ(slow.get(), R"([{"slept_a":""}])");
    // The reader's session sees what was committed meanwhile.
    EXPECT_EQ(read("SELECT active_context_id FROM app_state"), R"([{"active_context_id":null}])");
}

TEST_F(ReaderThreadTest, ABusyDatabaseThreadDoesNotStopReads) {
    // The reader gets its login from the database thread, so this first read must finish before
    // that thread is made busy; otherwise the later read would wait behind the probe.
    ASSERT_EQ(read("SELECT 1 AS one"), R"([{"one":1}])");  // logged in
    m_busy = true;
    auto busy = std::async(std::launch::async, [this] {
        auto sender = m_handle->sender();
        return request_probe(sender).has_value();
    });
    // Without this wait the read below could finish before the probe began, and would prove
    // nothing.
    for (int i = 0; i < 3000 && !m_sleeping.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(m_sleeping.load());
    EXPECT_EQ(read("SELECT 2 AS two"), R"([{"two":2}])");
    // The read has returned while the 3 s probe is still pending, so it did not pass through the
    // database thread.
    EXPECT_EQ(busy.wait_for(0s), std::future_status::timeout) << "the probe should still be sleeping";
    EXPECT_TRUE(busy.get());
}

TEST_F(ReaderThreadTest, AKilledReaderFailsThatCallAndTheNextReconnects) {
    // The 30 s sleep is far longer than the test needs, so the kill ends the statement and not its
    // own completion.
    auto doomed = read_later("SELECT pg_sleep(30) AS slept_b");
    const std::string pid = running_reader_pid("slept_b");
    const Json rows = Json::parse(pid);
    ASSERT_EQ(rows.size(), 1u);
    // Drops the lines logged so far, because the comparison below expects the reconnect warning
    // and nothing else.
    m_log->take();
    EXPECT_EQ(migrations::testing::sql_rows(*m_admin, fmt::format("SELECT pg_terminate_backend({}) AS killed",
                                                                  rows[0]["pid"].get<int>())),
              R"([{"killed":true}])");
    // A statement cut off while running is not repeated: its caller gets the server's message, and
    // the next read opens the new connection.
    EXPECT_EQ(doomed.get(), "terminating connection due to administrator command");
    EXPECT_EQ(read("SELECT 3 AS three"), R"([{"three":3}])");
    EXPECT_EQ(m_log->take(), std::vector<std::string>{
                                 "WARN brindlecourt_lib::plugins::db::worker [db] the read-only query's connection "
                                 "was lost; reconnecting"});
    auto sender = m_handle->sender();
    EXPECT_TRUE(request_probe(sender).has_value()) << "the main connection is untouched";
}

TEST_F(ReaderThreadTest, TheActiveContextIsReadAsTheReaderAndSurvivesALostConnection) {
    const std::string reader_sessions = "SELECT pid, query FROM pg_stat_activity WHERE usename = '" +
                                        std::string(engine::reader_user) + "' AND datname = current_database()";
    auto sender = m_handle->reader_sender();
    ASSERT_EQ(migrations::testing::sql_outcome(*m_admin, "UPDATE app_state SET active_context_id = NULL"), "OK");
    auto none = request_active_context_id(sender);
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    // The reply holds a value that is itself nullopt: no active context is an answer, not a
    // failure.
    EXPECT_EQ(*none, std::nullopt);
    const std::string id = "c4000000-0000-4000-8000-000000000001";
    // {0} puts the same id into both statements, and INSERT ... SELECT takes the default profile's
    // id from the database, so none is fixed here.
    ASSERT_EQ(migrations::testing::sql_outcome(
                  *m_admin, fmt::format("INSERT INTO context (id, title, color, cef_profile_id) SELECT '{0}', 'T', "
                                        "'#112233', p.id FROM cef_profile p WHERE p.is_default;"
                                        "UPDATE app_state SET active_context_id = '{0}'",
                                        id)),
              "OK");
    auto active = request_active_context_id(sender);
    ASSERT_TRUE(active.has_value()) << active.error().to_string();
    EXPECT_EQ(*active, id);
    // On the read-only login's own session, not the database thread's.
    const Json sessions = Json::parse(migrations::testing::sql_rows(*m_admin, reader_sessions));
    ASSERT_EQ(sessions.size(), 1u);
    // For an idle session pg_stat_activity shows the last statement it ran, so this text proves
    // the call ran on the reader's session.
    EXPECT_EQ(sessions[0]["query"], "SELECT active_context_id::text AS active_context_id FROM app_state WHERE id = 1");

    // That session killed while idle: the call is made again on a new one.
    m_log->take();
    EXPECT_EQ(migrations::testing::sql_rows(*m_admin, fmt::format("SELECT pg_terminate_backend({}) AS killed",
                                                                  sessions[0]["pid"].get<int>())),
              R"([{"killed":true}])");
    // pg_terminate_backend returns once the signal is sent, not when the backend has ended.
    // Waiting for the session to vanish makes the next call meet a dead connection rather than a
    // dying one.
    for (int i = 0; i < 3000 && migrations::testing::sql_rows(*m_admin, reader_sessions) != "[]"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Unlike a read killed while running, this call succeeds, because the loss is met on an idle
    // session and the call is repeated.
    active = request_active_context_id(sender);
    ASSERT_TRUE(active.has_value()) << active.error().to_string();
    EXPECT_EQ(*active, id);
    // The server's FATAL notice comes before it when libpq read it first.
    std::vector<std::string> worker_lines;
    for (const auto& line : m_log->take()) {
        if (line.starts_with("WARN brindlecourt_lib::plugins::db::worker ")) worker_lines.push_back(line);
    }
    EXPECT_EQ(worker_lines, std::vector<std::string>{
                                "WARN brindlecourt_lib::plugins::db::worker [db] the read-only query's connection "
                                "was lost; reconnecting"});
}

TEST_F(ReaderThreadTest, AnOwnStatementAnswersAsTheSandboxAndIsPreparedOnce) {
    auto sender = m_handle->reader_sender();
    const auto answer = [](Result<connection::Rows> rows) {
        return rows ? json::dump(Json(*rows)) : rows.error().to_string();
    };
    struct Case {
        const char* name;
        std::string sql;
        connection::Params params;
    };
    // The first case yields n = 41 + 1 = 42 and t = "a"; the capped one asks for exactly one row
    // more than readonly_query_row_cap. The others fail or match no row.
    const Case cases[] = {
        {"rows", "SELECT id, $1::int + 1 AS n, $2::text AS t FROM app_state", {Json(41), Json("a")}},
        {"no row", "SELECT id FROM app_state WHERE id = $1::int", {Json(2)}},
        {"a bad cast", "SELECT $1::uuid AS u", {Json("x")}},
        {"too few values", "SELECT $1::int AS n", {}},
        {"over the cap", "SELECT g FROM generate_series(1, $1::int) g", {Json(readonly_query_row_cap + 1)}},
        {"no such table", "SELECT * FROM no_such_table WHERE id = $1::int", {Json(1)}},
        {"refused", "SELECT pg_read_file($1::text)", {Json("/etc/passwd")}},
        {"not a read", "DELETE FROM context WHERE id = $1::uuid", {Json("c4000000-0000-4000-8000-000000000001")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sandboxed answer is itself the expected value, so rows and error texts must match
        // exactly. The own statement runs twice to cover both preparing it and reusing it.
        const std::string sandboxed = answer(request_readonly_query(sender, c.sql, c.params));
        EXPECT_EQ(answer(request_readonly_statement(sender, c.sql, c.params)), sandboxed);
        EXPECT_EQ(answer(request_readonly_statement(sender, c.sql, c.params)), sandboxed) << "the second time";
    }
    // This read goes through the sandbox, so the session's prepared statements are gone before the
    // counting below begins.
    EXPECT_EQ(read("SELECT count(*)::int AS n FROM context"), R"([{"n":0}])");

    // Kept by the reader's session under one name, however often it ran (a
    // sandboxed query lets the session's statements go).
    const std::string own = "SELECT id, $1::int + 1 AS n, $2::text AS t FROM app_state";
    // The values differ on each run, giving n = 1, 2, 3, so reusing the statement must still bind
    // fresh parameters.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answer(request_readonly_statement(sender, own, {Json(i), Json("c")})),
                  fmt::format(R"([{{"id":1,"n":{},"t":"c"}}])", i + 1));
    }
    // pg_prepared_statements lists only the current session's entries, so the count must also run
    // as an own statement on the reader's connection. Its own text differs from `own` and is not
    // counted.
    const std::string prepared = answer(request_readonly_statement(
        sender,
        "SELECT count(*)::int AS n, bool_and(current_user = $2::text) AS reader FROM pg_prepared_statements "
        "WHERE statement = $1::text",
        {Json(own), Json(std::string(engine::reader_user))}));
    EXPECT_EQ(prepared, R"([{"n":1,"reader":true}])");

    // Its session killed while idle: answered on a new one.
    const std::string reader_sessions = "SELECT pid FROM pg_stat_activity WHERE usename = '" +
                                        std::string(engine::reader_user) + "' AND datname = current_database()";
    const Json sessions = Json::parse(migrations::testing::sql_rows(*m_admin, reader_sessions));
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(migrations::testing::sql_rows(*m_admin, fmt::format("SELECT pg_terminate_backend({}) AS killed",
                                                                  sessions[0]["pid"].get<int>())),
              R"([{"killed":true}])");
    for (int i = 0; i < 3000 && migrations::testing::sql_rows(*m_admin, reader_sessions) != "[]"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // The new session starts with no prepared statements, so `own` has to be prepared again before
    // it can give n = 1 + 1 = 2.
    EXPECT_EQ(answer(request_readonly_statement(sender, own, {Json(1), Json("b")})), R"([{"id":1,"n":2,"t":"b"}])");
}

TEST_F(ReaderThreadTest, ShutdownCancelsTheRunningReadAndDropsTheQueued) {
    auto running = read_later("SELECT pg_sleep(4) AS slept_c");
    (void)running_reader_pid("slept_c");
    auto queued = read_later("SELECT 4 AS four");
    // Gives the second thread time to queue its read behind the sleeping one. This is likely but
    // not certain, so two texts are accepted below.
    std::this_thread::sleep_for(100ms);
    m_handle.reset();
    const std::string stopped = "embedded DB worker stopped before readonly query response: channel closed";
    // Had the sleep been left to finish, this would be a row with slept_c instead of the stop
    // message.
    EXPECT_EQ(running.get(), stopped);
    // Dropped from the queue, or refused when it came after the queue closed.
    const std::string dropped = queued.get();
    EXPECT_TRUE(dropped == stopped ||
                dropped == "embedded DB worker queue is unavailable for readonly query: sending on a closed channel")
        << dropped;
    // The server lists a closed session until its backend has ended.
    const std::string sessions = "SELECT count(*) AS n FROM pg_stat_activity WHERE usename = '" +
                                 std::string(engine::reader_user) + "' AND datname = current_database()";
    // Polls for at least 10 s if needed; the check after the loop decides the result.
    for (int i = 0; i < 1000 && migrations::testing::sql_rows(*m_admin, sessions) != R"([{"n":0}])"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(migrations::testing::sql_rows(*m_admin, sessions), R"([{"n":0}])");
}

}  // namespace
}  // namespace bc::plugins::db::worker
