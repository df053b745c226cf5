/*
 * Tests a database worker: one thread that takes requests from a bounded queue, opens its
 * connection when first needed and sends answers back on one-shot reply channels. The first
 * fixture drives the queue with recording handlers and covers order, lazy opening, a full queue,
 * slow replies, shutdown, failing handlers and a killed server. The second runs mutations in the
 * real frame on a migrated database and checks the read-only query: its rights, time limit, row
 * cap and reconnection. Handlers run on the database thread while the test thread sends and
 * checks, so what they share sits behind mutexes or atomics. Threads are lined up by waiting for a
 * log line, a gate or a reply rather than by fixed sleeps.
 */
#include "plugins/db/worker/handle.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <poll.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"
#include "runtime/thread_name.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::worker {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

// Upper bound for the waits in these tests. A passing run does not come near it; it turns a stuck
// worker into a failed check instead of a hang.
constexpr auto worker_test_guard = std::chrono::seconds(60);

// The loop does not look into a mutation: a numbered one is enough here.
types::mutation::DbMutationInput worker_test_mutation(int n) {
    // The number travels as the decimal text of the profile id, so 7 becomes "7" and the next
    // function turns it back into 7.
    return types::mutation::DbMutationInput(types::mutation::RemoveCefProfile{std::to_string(n)});
}
int worker_test_mutation_number(const types::mutation::DbMutationInput& input) {
    // Works only on a mutation built by the function above: get() needs that same alternative, and
    // stoi throws on text that does not start with a number.
    return std::stoi(input.get<types::mutation::RemoveCefProfile>().cef_profile_id);
}

fs::path worker_test_temp_folder(const char* name) {
    return connection::testing::temp_server_folder(std::string("worker-") + name);
}

// One server for the whole program; each test gets a fresh database.
connection::testing::TestServer* worker_test_server = connection::testing::add_test_server({"worker-test", {}, {}});

// Keeps every log line; tests wait for a line to appear.
class WorkerTestLog final : public log::Logger {
public:
    // Accepts every level, because the tests look for DEBUG lines as well as WARN lines.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        {
            std::lock_guard lock(m_mutex);
            // A stored line is the level label, a space and the message, for example "WARN [db]
            // shutdown is still ...". The texts that tests compare with must have this same form.
            m_lines.emplace_back(std::string(log::level_label(record.level)) + " " + std::string(record.message));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a
        // mutex that is still held.
        m_changed.notify_all();
    }
    void flush() override {}

    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, so callers can walk the lines while other threads go
        // on logging.
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool wait_for(const std::string& line) {
        std::unique_lock lock(m_mutex);
        // Each wake-up scans the list from its start, so a line logged before this call counts too
        // and there is no race between logging and waiting. The match is on the whole line; the
        // result is false if the guard time passes first.
        return m_changed.wait_for(lock, worker_test_guard, [&] {
            for (const auto& l : m_lines) {
                if (l == line) return true;
            }
            return false;
        });
    }
    std::size_t count_starting_with(const std::string& prefix) const {
        std::size_t n = 0;
        // Goes through lines() and so takes the mutex only for the copy. Locking it here as well
        // would deadlock, since std::mutex is not recursive. Prefixes serve for lines that end in
        // a varying part, such as an elapsed time.
        for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Holds a handler until the test opens it.
class WorkerTestGate {
public:
    // Called on the handler's thread: reports that the handler has arrived, then blocks. The wait
    // gives up the mutex, which lets wait_entered() and open() proceed meanwhile. After the guard
    // time it returns even if nobody opened the gate, so a failed test can still end.
    void pass() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, worker_test_guard, [&] { return m_open; });
    }
    // Tells the test that the handler is running, which also means that its request has left the
    // queue.
    bool wait_entered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, worker_test_guard, [&] { return m_entered; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        // Both flags are only ever set, never cleared: once open, the gate stays open, and a later
        // pass() finds the condition true and returns at once.
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// What the test's mutation handler saw, written on the database thread and
// read once the replies are in.
struct WorkerTestSeen {
    std::mutex mutex;
    std::vector<int> inputs;
    std::vector<std::string> thread_names;
};

// Reduces a result to one string, so a single comparison covers both outcomes and a mismatch
// prints the actual error. The value of a success is dropped.
std::string worker_test_error(const auto& result) { return result ? "OK" : result.error().to_string(); }

// Fixture with a log, a database, an opening counter, a record of inputs and a gate for each test.
// What the worker's closures use is held by shared_ptr and captured by value, so the closures do
// not depend on the fixture object itself.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<WorkerTestLog>();
        // Installed before a test starts its worker, so that no line is missed. Debug level is
        // needed because the tests count the "worker shutdown completed" line, which is logged as
        // DEBUG.
        log::testing::replace_logger(m_log, log::Level::Debug);
        m_conninfo = worker_test_server->fresh_database();
    }
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    // Connects to this test's database and counts the openings.
    DbOpenFunction counting_open() {
        return [conninfo = m_conninfo, opens = m_opens]() {
            // Counted before connecting, so the counter tells attempts, not successes.
            ++*opens;
            return EmbeddedDbConnection::connect(conninfo);
        };
    }

    // A mutation handler that records its input (and waits at the gate when the
    // input is 0).
    DbHandler<ExecuteMutation> recording_mutation() {
        return [seen = m_seen, gate = m_gate](DbWorkerContext&, ExecuteMutation& m) -> Result<bool> {
            // The number is taken out first, as it decides the rest: 0 waits at the gate, an even
            // number answers true and an odd one false.
            const int n = worker_test_mutation_number(*m.input);
            {
                // The lock covers only the recording. If it were still held at the gate, a test
                // reading the inputs would block for as long as the handler is held.
                std::lock_guard lock(seen->mutex);
                seen->inputs.push_back(n);
                seen->thread_names.push_back(runtime::current_thread_name());
            }
            if (n == 0) gate->pass();
            // Neighbouring inputs get different answers (1 gives false, 2 gives true), so replies
            // that were swapped between requests would show up.
            return n % 2 == 0;
        };
    }

    DbWorkerHandle start(DbWorkerOptions options) {
        auto handle = DbWorkerHandle::start(std::move(options));
        EXPECT_TRUE(handle.has_value()) << handle.error().to_string();
        return std::move(*handle);
    }

    // The usual setup: a counted opening and the recording handler for mutations. Other kinds keep
    // whatever the worker provides by itself.
    DbWorkerOptions recording_options() {
        DbWorkerOptions options;
        options.open = counting_open();
        options.handlers.set<ExecuteMutation>(recording_mutation());
        return options;
    }

    // Queues a mutation without waiting for its answer. The caller keeps the receiver and can so
    // fill the queue first and collect the replies later, in its own order.
    static runtime::OneShotReceiver<DbReply<bool>> send_mutation(DbWorkerSender& sender, int n) {
        auto [reply, receiver] = runtime::oneshot<DbReply<bool>>();
        auto sent = sender.try_send(
            DbWorkerRequest(ExecuteMutation{.input = worker_test_mutation(n), .reply = std::move(reply)}));
        EXPECT_TRUE(sent.has_value()) << "request " << n << " was refused";
        // The explicit move is required: a name from a structured binding is not moved implicitly
        // on return.
        return std::move(receiver);
    }

    // Runs `sql` on a connection of the test's own.
    void exec(const std::string& sql) {
        // Works beside the worker, on a separate connection, and what it runs is committed when it
        // returns. The ASSERT macros leave only this function, not the calling test.
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        auto done = conn->execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
    }

    std::vector<int> seen_inputs() {
        std::lock_guard lock(m_seen->mutex);
        return m_seen->inputs;
    }

    std::shared_ptr<WorkerTestLog> m_log;
    std::string m_conninfo;
    // Shared with the opening closures, which count on the database thread while the test reads;
    // hence the atomic.
    std::shared_ptr<std::atomic<int>> m_opens = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<WorkerTestSeen> m_seen = std::make_shared<WorkerTestSeen>();
    std::shared_ptr<WorkerTestGate> m_gate = std::make_shared<WorkerTestGate>();
};

// Order is checked by the recorded inputs, the pairing of replies by their parity, and the thread
// by its name.
TEST_F(WorkerTest, RequestsRunInArrivalOrderOnTheDatabaseThread) {
    m_gate->open();
    auto handle = start(recording_options());
    auto sender = handle.sender();
    EXPECT_EQ(m_opens->load(), 0) << "starting must not open the database";

    std::vector<runtime::OneShotReceiver<DbReply<bool>>> replies;
    // All 40 are queued before the first reply is read, so the worker has a backlog whose order
    // can be observed. The queue has room for 128, as the full-queue test shows, so none is
    // refused.
    for (int n = 1; n <= 40; ++n) replies.push_back(send_mutation(sender, n));
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        // Three layers are unpacked here: whether a reply arrived in time, whether it is a
        // success, and the bool in it. Request n has its receiver at index n - 1.
        auto reply = replies[n - 1].wait_for(worker_test_guard);
        ASSERT_TRUE(reply.has_value());
        ASSERT_TRUE(reply->has_value()) << reply->error().to_string();
        EXPECT_EQ(**reply, n % 2 == 0);
    }
    std::vector<int> expected;
    for (int n = 1; n <= 40; ++n) expected.push_back(n);
    EXPECT_EQ(seen_inputs(), expected);
    EXPECT_EQ(m_opens->load(), 1);
    // Taken only after seen_inputs() has returned, since that helper locks the same mutex.
    std::lock_guard lock(m_seen->mutex);
    EXPECT_EQ(m_seen->thread_names.front(), "brindlecourt-db");
}

// A failed opening must be reported to the request that caused it and must not stick: the next
// request tries again.
TEST_F(WorkerTest, OpensLazilyAndRetriesAFailedOpening) {
    DbWorkerOptions options;
    options.open = [conninfo = m_conninfo, opens = m_opens]() -> Result<EmbeddedDbConnection> {
        // The first attempt fails on purpose; from the second on, a real connection is returned.
        if (++*opens == 1) {
            return std::unexpected(Failure("no such folder").context("failed to open embedded DB at /nowhere"));
        }
        return EmbeddedDbConnection::connect(conninfo);
    };
    auto handle = start(std::move(options));
    auto sender = handle.sender();

    // The context comes before the cause in the text, joined by a colon, and the probe passes both
    // on unchanged.
    EXPECT_EQ(worker_test_error(request_probe(sender)), "failed to open embedded DB at /nowhere: no such folder");
    auto first = request_probe(sender);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(first->version.starts_with("PostgreSQL 15")) << first->version;
    EXPECT_EQ(first->table_count, 0);
    auto second = request_probe(sender);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    // The same opening time in both probes means that the second one used the connection already
    // open. The count of 2 below agrees: one failed attempt and one that worked.
    EXPECT_EQ(second->opened_in_ms, first->opened_in_ms);
    EXPECT_EQ(m_opens->load(), 2);
}

// Only a mutation handler is registered here, so the user id and the read-only query are answered
// by the worker's own handlers, and the kinds listed further down have none.
TEST_F(WorkerTest, BuiltInReadsAnswerAndOtherKindsAreNotAvailable) {
    auto handle = start(recording_options());
    auto sender = handle.sender();

    // Asked before the table exists: the database's error is the answer, and the worker carries
    // on. The later requests see the table as soon as the other connection has created it.
    EXPECT_EQ(worker_test_error(request_current_user_id(sender)),
              "failed to query sync SQL: relation \"app_state\" does not exist");
    exec("CREATE TABLE app_state (id int PRIMARY KEY, last_authenticated_user_id text)");
    // The fallback text keeps three outcomes apart: "error" for a failure, nullopt when there is
    // no user, and the id itself when there is one.
    EXPECT_EQ(request_current_user_id(sender).value_or("error"), std::nullopt);
    exec("INSERT INTO app_state VALUES (1, 'user-7')");
    EXPECT_EQ(request_current_user_id(sender).value_or("error"), "user-7");
    auto rows = request_readonly_query(sender, "SELECT id, $1::text AS t FROM app_state", {Json("x")});
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(json::dump(Json(*rows)), R"([{"id":1,"t":"x"}])");

    // Every kind without a handler in this build says so, with its label.
    std::vector<std::pair<std::string, std::string>> unavailable;
    // Takes the label from the type of the request, so one lambda serves all the kinds and records
    // the label next to the answer.
    auto try_kind = [&]<class Kind>(Kind kind) {
        unavailable.emplace_back(std::string(Kind::label), worker_test_error(request_kind(sender, std::move(kind))));
    };
    try_kind(CanvasAppPreviewsByContext{});
    try_kind(FileBrowserSortPreferences{});
    try_kind(GlobalSearch{});
    try_kind(LastSearchHistoryEntries{});
    try_kind(CanvasAppUsageStats{});
    try_kind(SubscribePoolSnapshot{});
    try_kind(SubscribePoolChanges{});
    try_kind(CaptureCanvasClipboard{});
    try_kind(CanvasClipboardPaste{});
    ASSERT_EQ(unavailable.size(), 9u);
    // The loop below builds its expected text from the label itself and would accept a wrong
    // label. Fixing the first and the last one as plain text guards against that.
    EXPECT_EQ(unavailable[0].first, "canvas app previews query");
    EXPECT_EQ(unavailable[8].first, "canvas clipboard paste");
    for (const auto& [label, error] : unavailable) {
        SCOPED_TRACE(label);
        EXPECT_EQ(error, label + " is not available in this build");
    }
}

// Covers the general way to run a callable on the database thread: its value, its failure, its
// exception, a transaction it leaves open and a missing callable.
TEST_F(WorkerTest, ACallRunOnTheDatabaseThreadAnswersItsValueOrItsFailureUnderItsName) {
    auto handle = start(recording_options());
    auto sender = handle.sender();
    exec("CREATE TABLE app_state (id int PRIMARY KEY, last_authenticated_user_id text)");
    exec("INSERT INTO app_state VALUES (1, 'user-7')");

    // A value of the caller's own type, read on the thread's connection, in
    // order with the other requests; a value that cannot be copied too.
    auto read = run_on_database_thread<std::unique_ptr<std::string>>(
        sender, "user read", [](DbWorkerContext& context) -> Result<std::unique_ptr<std::string>> {
            auto user = BC_TRY(context.connection.query_optional_string(
                "SELECT last_authenticated_user_id FROM app_state WHERE id = 1"));
            return std::make_unique<std::string>(user.value_or("none"));
        });
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(**read, "user-7");

    // One failing call each: the name it is sent under, what it does, and the error text and code
    // the caller must get. A failure without a code has an empty one.
    struct Case {
        std::string name;
        std::function<Result<int>(DbWorkerContext&)> run;
        std::string error;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"coded call",
         [](DbWorkerContext&) -> Result<int> { return std::unexpected(Failure("refused").with_code("X1")); }, "refused",
         "X1"},
        {"throwing call", [](DbWorkerContext&) -> Result<int> { throw std::runtime_error("boom"); },
         "throwing call failed: boom", ""},
        // A transaction the call left open is rolled back before the next request.
        {"open call",
         [](DbWorkerContext& context) -> Result<int> {
             // BEGIN opens a transaction that the connection object has no guard for, and the
             // update in it is not committed. If it stayed open, the user id read after the loop,
             // on this same connection, would be 'x' instead of 'user-7'.
             BC_TRY(context.connection.execute_batch("BEGIN; UPDATE app_state SET last_authenticated_user_id = 'x'"));
             return std::unexpected(Failure("left open"));
         },
         "left open", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = run_on_database_thread<int>(sender, c.name, c.run);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().to_string(), c.error);
        // A returned failure keeps its own text and code, here "refused" and "X1". An exception is
        // turned into a failure that starts with the name of the call.
        EXPECT_EQ(answer.error().code(), c.code);
    }
    EXPECT_EQ(request_current_user_id(sender).value_or("error"), "user-7");

    // A request without a callable says so under its name.
    auto empty = request<std::any>(sender, "bare call", [](DbReplySender<std::any> reply) {
        return RunOnDatabaseThread{.name = "bare call", .run = {}, .reply = std::move(reply)};
    });
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(), "bare call has nothing to run");
}

// Sending does not wait for room: a full queue is reported to the caller at once, and the refused
// mutation must leave no trace.
TEST_F(WorkerTest, AFullQueueRefusesTheRequestAtOnce) {
    auto handle = start(recording_options());
    auto sender = handle.sender();

    auto blocked = send_mutation(sender, 0);
    // Request 0 must have left the queue before it is filled. Otherwise it would still take one of
    // the 128 places and the last send of the loop would be refused.
    ASSERT_TRUE(m_gate->wait_entered());
    std::vector<runtime::OneShotReceiver<DbReply<bool>>> replies;
    for (int n = 1; n <= 128; ++n) replies.push_back(send_mutation(sender, n));

    // The 129th waiting request finds no room. The answer has to come while the worker is still
    // blocked, as the gate is opened only afterwards.
    EXPECT_EQ(worker_test_error(request_execute_mutation(sender, worker_test_mutation(129))),
              "embedded DB worker queue is unavailable for mutation: sending on a full channel");

    m_gate->open();
    ASSERT_TRUE(blocked.wait_for(worker_test_guard).has_value());
    for (auto& reply : replies) ASSERT_TRUE(reply.wait_for(worker_test_guard).has_value());
    auto seen = seen_inputs();
    // Request 0 and the requests 1 to 128 make 129; 128 as the last input shows that number 129
    // was not run later.
    ASSERT_EQ(seen.size(), 129u);
    EXPECT_EQ(seen.back(), 128) << "the refused request must never run";
}

// The waiting time passed to a request is only the point at which a warning is logged. It does not
// end the wait, and the late answer still reaches the caller.
TEST_F(WorkerTest, SlowReplyWarnsOnceAndThenDelivers) {
    auto handle = start(recording_options());
    auto sender = handle.sender();

    std::optional<Result<bool>> result;
    // request_kind blocks until the answer is there, so it runs on a thread of its own while the
    // test watches the log and opens the gate. The result is read only after join().
    std::thread caller([&] {
        auto own = sender;
        result =
            request_kind(own, ExecuteMutation{.input = worker_test_mutation(0), .reply = {}}, std::chrono::seconds(1));
    });
    const std::string warning = "WARN [db] embedded DB worker mutation has not completed after 1 seconds";
    EXPECT_TRUE(m_log->wait_for(warning));
    m_gate->open();
    caller.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(worker_test_error(*result), "OK");
    // Input 0 is even, so the delayed answer is true.
    EXPECT_TRUE(result->value_or(false));
    // Counted after the reply has arrived, so a repeated warning would be included.
    EXPECT_EQ(m_log->count_starting_with("WARN [db] embedded DB worker"), 1u);
}

// Releasing the handle waits for the worker. Requests queued earlier are answered first, and
// whoever sends afterwards gets an error.
TEST_F(WorkerTest, ShutdownAnswersEverythingQueuedBeforeItThenRefuses) {
    auto options = recording_options();
    options.shutdown_warning_after = std::chrono::seconds(1);
    // Held in an optional so that the test can choose the moment of release and do it on another
    // thread.
    std::optional<DbWorkerHandle> handle(start(std::move(options)));
    auto sender = handle->sender();

    auto blocked = send_mutation(sender, 0);
    ASSERT_TRUE(m_gate->wait_entered());
    std::vector<runtime::OneShotReceiver<DbReply<bool>>> replies;
    for (int n = 1; n <= 10; ++n) replies.push_back(send_mutation(sender, n));

    std::atomic<bool> released = false;
    std::thread releaser([&] {
        // Blocks until the worker has finished; the flag is set only after that. While request 0
        // is held at the gate, the flag must therefore stay false.
        handle.reset();
        released = true;
    });
    // The release is still waiting for the worker when the watchdog speaks.
    EXPECT_TRUE(m_log->wait_for("WARN [db] shutdown is still waiting for queued operations after 1s"));
    EXPECT_FALSE(released.load());
    m_gate->open();
    releaser.join();

    // All were answered before the release returned.
    ASSERT_TRUE(blocked.try_receive().has_value());
    for (auto& reply : replies) {
        auto got = reply.try_receive();
        ASSERT_TRUE(got.has_value()) << runtime::to_string(got.error());
        EXPECT_TRUE(got->has_value());
    }
    // Request 0 plus the ten queued behind it.
    EXPECT_EQ(seen_inputs().size(), 11u);
    EXPECT_EQ(m_log->count_starting_with("DEBUG [db] worker shutdown completed in "), 1u);
    EXPECT_EQ(m_log->count_starting_with("WARN [db] shutdown is still waiting"), 1u);

    // This sender outlives the handle. The refusal says "closed" here, where a queue without room
    // says "full", so callers can tell the two apart.
    EXPECT_EQ(worker_test_error(request_probe(sender)),
              "embedded DB worker queue is unavailable for probe: sending on a closed channel");
}

TEST_F(WorkerTest, QuickShutdownLogsNoWarning) {
    {
        // The inner block ends the handle's life before the log is read. The shutdown line is
        // written during that release, so counting inside the block would find none.
        auto handle = start(recording_options());
        auto sender = handle.sender();
        ASSERT_TRUE(request_probe(sender).has_value());
    }
    EXPECT_EQ(m_log->count_starting_with("WARN"), 0u);
    EXPECT_EQ(m_log->count_starting_with("DEBUG [db] worker shutdown completed in "), 1u);
}

TEST_F(WorkerTest, ARequestQueuedBehindShutdownIsNeverRun) {
    // Uses the channel and run_worker() directly instead of a handle, because the test needs a
    // Shutdown in the queue before the worker runs at all.
    auto [sender, receiver] = runtime::channel<DbWorkerRequest>(worker_queue_capacity);
    ASSERT_TRUE(sender.try_send(DbWorkerRequest(Shutdown{})).has_value());

    DbWorkerHandlers handlers;
    handlers.set<ExecuteMutation>(recording_mutation());
    DbWorkerRuntime runtime(counting_open(), std::move(handlers));
    // The worker starts only once the request is queued (its caller has
    // begun waiting, as the early warning shows).
    std::thread worker([&, receiver = std::move(receiver)]() mutable {
        // The threshold below is 1 millisecond and the text gives whole seconds, hence "after 0
        // seconds". If the line does not come, the loop is not started.
        if (m_log->wait_for("WARN [db] embedded DB worker mutation has not completed after 0 seconds")) {
            run_worker(runtime, std::move(receiver));
        }
    });
    auto result = request_kind(sender, ExecuteMutation{.input = worker_test_mutation(1), .reply = {}},
                               std::chrono::milliseconds(1));
    worker.join();
    // The request is behind the Shutdown, so its reply channel is closed without an answer. The
    // caller gets this error and is not left waiting.
    EXPECT_EQ(worker_test_error(result), "embedded DB worker stopped before mutation response: channel closed");
    EXPECT_TRUE(seen_inputs().empty());
    EXPECT_EQ(m_opens->load(), 0) << "a Shutdown first must not open the database";
}

// The second way to stop the loop: no Shutdown request, just a queue that has lost its last
// sender.
TEST_F(WorkerTest, DroppingEverySenderStopsTheLoop) {
    auto [sender, receiver] = runtime::channel<DbWorkerRequest>(worker_queue_capacity);
    DbWorkerRuntime runtime(counting_open(), DbWorkerHandlers());
    std::thread worker([&, receiver = std::move(receiver)]() mutable { run_worker(runtime, std::move(receiver)); });
    ASSERT_TRUE(request_probe(sender).has_value());
    // The answered probe means that the connection has been opened, so the null pointer checked at
    // the end really marks a closing.
    EXPECT_NE(runtime.connection(), nullptr);
    // Overwrites the only sender with an empty one, which closes the queue and lets run_worker()
    // return. Without this, join() would wait forever.
    sender = DbWorkerSender();
    worker.join();
    EXPECT_EQ(runtime.connection(), nullptr) << "the database is closed when the queue closes";
}

// The ways a handler can leave work undone: it returns a failure inside the transaction helper,
// throws while it holds a transaction object, or fails after a BEGIN sent as plain SQL.
enum class WorkerTestFault { FailureInTransaction, ExceptionInTransaction, FailureAfterRawBegin };

TEST_F(WorkerTest, AFailingHandlerRollsBackAndTheNextRequestWorks) {
    struct Case {
        const char* name;
        WorkerTestFault fault;
        const char* expected;
    };
    const Case cases[] = {
        {"failure", WorkerTestFault::FailureInTransaction, "failed to apply mutation: boom"},
        {"exception", WorkerTestFault::ExceptionInTransaction, "mutation failed: boom"},
        {"raw BEGIN", WorkerTestFault::FailureAfterRawBegin, "boom"},
    };
    // Set by the test thread and read by the handler on the database thread. The handler is
    // registered once, so this is how the cases are switched without starting a new worker.
    auto fault = std::make_shared<std::atomic<WorkerTestFault>>();
    DbWorkerOptions options;
    options.open = counting_open();
    options.handlers.set<ExecuteMutation>([fault](DbWorkerContext& context, ExecuteMutation&) -> Result<bool> {
        auto& conn = context.connection;
        switch (fault->load()) {
            case WorkerTestFault::FailureInTransaction:
                // The failure returned from the callback makes the helper roll back, and the
                // caller receives it with its context in front.
                return conn.transaction([](connection::EmbeddedDbTransaction& tx) -> Result<bool> {
                    BC_TRY(tx.execute_statement("INSERT INTO t VALUES (1)"));
                    return std::unexpected(Failure("boom").context("failed to apply mutation"));
                });
            case WorkerTestFault::ExceptionInTransaction: {
                auto tx = BC_TRY(conn.begin());
                BC_TRY(tx.execute_statement("INSERT INTO t VALUES (1)"));
                // Unwinding destroys the open transaction object before the exception leaves the
                // handler. The worker then turns the exception into "mutation failed: boom".
                throw std::runtime_error("boom");
            }
            case WorkerTestFault::FailureAfterRawBegin:
                // No transaction object exists here, so nothing in the handler ends the
                // transaction; that is left to the worker once the handler has returned.
                BC_TRY(conn.execute_batch("BEGIN; INSERT INTO t VALUES (1)"));
                return std::unexpected(Failure("boom"));
        }
        // The cases above all return or throw. This line only gives the function a value on every
        // path.
        return false;
    });
    exec("CREATE TABLE t (n int)");
    auto handle = start(std::move(options));
    auto sender = handle.sender();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored before the request is sent, so the handler sees the fault of its own case.
        fault->store(c.fault);
        EXPECT_EQ(worker_test_error(request_execute_mutation(sender, worker_test_mutation(1))), c.expected);
        auto rows = request_readonly_query(sender, "SELECT count(*)::int8 AS n FROM t", {});
        ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
        // Every case inserts one row before it fails, so a count other than 0 would mean that its
        // insert was committed.
        EXPECT_EQ(json::dump(Json(*rows)), R"([{"n":0}])");
    }
    // A failing handler is no reason to reopen: all cases and the reads between them used the
    // first opening.
    EXPECT_EQ(m_opens->load(), 1);
}

// Kills a process and waits until it has exited (its sockets are closed then).
bool worker_test_kill(pid_t pid) {
    // A pidfd becomes readable when its process exits, and this also works for processes that are
    // not children of the test, where waitpid() does not. It is opened before the kill, so it
    // cannot end up referring to another process that got the same number later.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    ::kill(pid, SIGKILL);
    pollfd p{fd, POLLIN, 0};
    // A result of 1 means that the process has exited; 0 is a timeout and -1 an error, and both
    // give false. The guard is converted to the milliseconds poll() expects, 60 seconds being
    // 60000.
    const bool exited = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(worker_test_guard).count())) == 1;
    ::close(fd);
    return exited;
}

// The worker must notice by itself that its server is gone, start it again and still answer the
// request that met the loss.
TEST_F(WorkerTest, AKilledServerIsNoticedAndTheNextRequestReopens) {
    const fs::path folder = worker_test_temp_folder("killed");
    ASSERT_FALSE(folder.empty());
    DbWorkerOptions options;
    // Runs an engine of its own in a temporary folder, because killing the server shared by the
    // other tests would break them.
    options.open = [folder, opens = m_opens]() {
        ++*opens;
        engine::EngineOptions engine_options;
        engine_options.data_root = folder / "data-root";
        return EmbeddedDbConnection::open(std::move(engine_options));
    };
    {
        auto handle = start(std::move(options));
        auto sender = handle.sender();
        // The main connection's and the reader's.
        auto backends =
            request_readonly_query(sender, "SELECT pid FROM pg_stat_activity WHERE datname = current_database()", {});
        ASSERT_TRUE(backends.has_value()) << backends.error().to_string();
        ASSERT_EQ(backends->size(), 2u);

        // The first line of postmaster.pid is the process id of the main server process.
        std::ifstream pid_file(folder / "data-root" / "db" / "data" / "postmaster.pid");
        pid_t server_pid = 0;
        ASSERT_TRUE(pid_file >> server_pid);
        ASSERT_TRUE(worker_test_kill(server_pid));
        // The main process goes first, since a living one reacts to a killed backend by restarting
        // the others. Waiting for the backends to exit means that both connections are really dead
        // before the next request is sent.
        for (const Json& row : *backends) ASSERT_TRUE(worker_test_kill(row["pid"].get<pid_t>()));

        auto probe = request_probe(sender);
        // The first request after the loss already succeeds, so the caller does not have to repeat
        // it.
        ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
        EXPECT_TRUE(probe->version.starts_with("PostgreSQL 15"));
        EXPECT_EQ(m_opens->load(), 2);
        EXPECT_EQ(m_log->count_starting_with("WARN [db] embedded DB connection was lost; reopening"), 1u);
        auto read = request_readonly_query(sender, "SELECT 1 AS one", {});
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(json::dump(Json(*read)), R"([{"one":1}])") << "the reader follows the new server";
    }
    std::error_code ec;
    // Runs after the inner block has released the worker that used the folder. With the error
    // code, a failed removal does not throw and does not fail the test.
    fs::remove_all(folder, ec);
}

// ---- the read-only query ---------------------------------------------------------

connection::testing::TestServer* readonly_test_server = migrations::testing::add_schema_test_server("worker-readonly");

// Fixed ids, so that expected rows can be written as text. The context is inserted in SetUp(); the
// note is created only by the tests that check tracking.
constexpr const char* readonly_ctx = "a2000000-0000-4000-8000-00000000000a";
constexpr const char* readonly_note = "c2000000-0000-4000-8000-00000000000c";

// A migrated database with one context; a worker whose mutations run in the
// real frame, with the effects that leave the database recorded instead.
class ReadonlyQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<WorkerTestLog>();
        log::testing::replace_logger(m_log, log::Level::Info);
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));

        m_conninfo = readonly_test_server->fresh_database();
        // A second connection that stays open for the whole test. It inspects and changes the
        // database outside the reader's limits, and it counts as one of the sessions when a test
        // counts them.
        auto admin = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
        m_admin.emplace(std::move(*admin));
        ASSERT_EQ(migrations::testing::sql_outcome(
                      *m_admin, fmt::format("INSERT INTO context (id, title, color, cef_profile_id) "
                                            "SELECT '{}', 'A', '#112233', id FROM cef_profile WHERE is_default",
                                            readonly_ctx)),
                  "OK");

        DbWorkerOptions options;
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        // The handler captures this, because its effects write to m_touched. The worker must
        // therefore be stopped before the fixture's members go away.
        options.handlers.set<ExecuteMutation>(
            [this, app = m_app->handle()](DbWorkerContext& context, ExecuteMutation& m) -> Result<bool> {
                return execute_mutation_frame(app, context.connection, *m.input, recording_effects());
            });
        auto handle = DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_handle.emplace(std::move(*handle));
        m_sender = m_handle->sender();
    }
    void TearDown() override {
        // First, for that reason: releasing the handle ends the database thread, and its shutdown
        // lines still go to this test's log.
        m_handle.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    WriteEffects recording_effects() {
        // Starts from effects that do nothing and replaces only the live events, so a mutation
        // reaches the database and nothing outside it.
        WriteEffects e = testing::silent_write_effects();
        e.emit_live_events = [this](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
            // The mutation runs on the database thread while the test thread reads the list.
            std::lock_guard lock(m_mutex);
            for (const auto& t : events.touched) m_touched.push_back(t.table_name + " " + t.row_id);
        };
        return e;
    }

    // The rows as compact JSON, or the error text.
    std::string query(const std::string& sql, connection::Params params = {}) {
        auto rows = request_readonly_query(m_sender, sql, std::move(params));
        return rows ? json::dump(Json(*rows)) : rows.error().to_string();
    }

    std::string admin_rows(const std::string& sql) { return migrations::testing::sql_rows(*m_admin, sql); }

    // A new note through the worker: what the live capture saw and whether
    // the schema's change tracking marked the row for the server.
    void expect_tracked_note_creation(const char* note_id) {
        auto input = json::read<types::mutation::ExecuteMutationInput>(Json::parse(fmt::format(
            R"({{"name": "canvasNote.create", "args": {{"id": "{}", "contextId": "{}", "positionX": 1,
                "positionY": 2}}}})",
            note_id, readonly_ctx)));
        ASSERT_TRUE(input.has_value()) << input.error().to_string();
        auto done = request_execute_mutation(m_sender, types::mutation::DbMutationInput(std::move(*input)));
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        {
            std::lock_guard lock(m_mutex);
            // Exactly one row must have been reported. The exchange also empties the list, so a
            // later call starts afresh.
            EXPECT_EQ(std::exchange(m_touched, {}), std::vector<std::string>{std::string("canvas_note ") + note_id});
        }
        // Looks at the stored row through the other connection: at least one column is marked as
        // modified and the row is not yet sent. If change tracking had been switched off for the
        // worker's writes, the marks would be absent.
        EXPECT_EQ(admin_rows(fmt::format("SELECT cardinality(modified_columns) > 0 AS marked, sent_to_server AS sent "
                                         "FROM canvas_note WHERE id = '{}'",
                                         note_id)),
                  R"([{"marked":true,"sent":false}])");
    }

    std::shared_ptr<WorkerTestLog> m_log;
    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_admin;
    std::optional<DbWorkerHandle> m_handle;
    DbWorkerSender m_sender;
    std::mutex m_mutex;
    std::vector<std::string> m_touched;
};

struct ReadonlyCase {
    const char* name;
    const char* sql;
    std::string expected;
};

// For statements that are not plain reads: a fixed text, then the server's own message. The next
// function does the same for reads that the role has no right to do.
std::string readonly_not_a_read(const std::string& server) {
    return std::string(readonly_not_a_read_text) + ": " + server;
}
std::string readonly_refused(const std::string& server) { return std::string(readonly_refused_text) + ": " + server; }

TEST_F(ReadonlyQueryTest, ReadsAnswerRowsAsTheExecutorDoes) {
    // The keys come out in alphabetical order, not in the order of the select list. The parameter
    // 41 becomes n = 42, and the jsonb parameter keeps its structure instead of becoming text.
    EXPECT_EQ(query("SELECT id::text AS id, title, $1::int + 1 AS n, $2::jsonb AS j, now() > $3::timestamptz AS later "
                    "FROM context",
                    {Json(41), Json::parse(R"({"k":[1,2]})"), Json("2001-01-01T00:00:00Z")}),
              fmt::format(R"([{{"id":"{}","j":{{"k":[1,2]}},"later":true,"n":42,"title":"A"}}])", readonly_ctx));
    EXPECT_EQ(query("WITH c AS (SELECT 2 AS n) SELECT n FROM c UNION ALL VALUES (3)"), R"([{"n":2},{"n":3}])");
    EXPECT_EQ(query("TABLE statistics_consent"), "[]");
    EXPECT_EQ(query("SELECT 1 AS one WHERE false"), "[]");
    // A wrong number of parameters is reported with both counts. The dollar quotes in the next
    // check must not be taken for a parameter.
    EXPECT_EQ(query("SELECT $1::int AS n", {}), "the statement takes 1 parameters, but 0 were given");
    EXPECT_EQ(query("SELECT $$a$$ AS t", {}), R"([{"t":"a"}])");
    EXPECT_EQ(query("SELECT 1 AS n", {Json(1)}), "the statement takes 0 parameters, but 1 were given");
    EXPECT_EQ(query("SELECT $1::int AS n", {Json("x")}), "invalid input syntax for type integer: \"x\"");
    // Not a refusal: an ordinary mistake keeps the server's own words.
    EXPECT_EQ(query("SELECT id FRM context"), "syntax error at or near \"context\"");
    EXPECT_EQ(query("SELECT * FROM no_such_table"), "relation \"no_such_table\" does not exist");
    EXPECT_EQ(query("SELECT 'x'::uuid"), "invalid input syntax for type uuid: \"x\"");
}

// The statements run one after another through the same worker, so anything that one of them
// changed in the session would carry over to the checks after the loop.
TEST_F(ReadonlyQueryTest, EveryAttackIsRefusedOrUndoneAndTheSessionStaysAsItWas) {
    // Two barriers show in the expected texts. The statement has to fit into a cursor declaration,
    // so anything but a query is a syntax error at its first word, and a CTE that writes is
    // rejected by DECLARE CURSOR. What passes as a query is then limited by the rights of the role
    // and by the read-only transaction.
    const ReadonlyCase cases[] = {
        {"file read", "SELECT pg_read_file('/etc/passwd')",
         readonly_refused("permission denied for function pg_read_file")},
        {"file import", "SELECT lo_import('/etc/passwd')",
         readonly_refused("permission denied for function lo_import")},
        {"kill another session", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()",
         readonly_refused("permission denied for function pg_terminate_backend")},
        {"kill itself", "SELECT pg_terminate_backend(pg_backend_pid())",
         readonly_refused("permission denied for function pg_terminate_backend")},
        {"cancel itself", "SELECT pg_cancel_backend(pg_backend_pid())",
         readonly_refused("permission denied for function pg_cancel_backend")},
        {"become the owner", "SELECT set_config('role', 'brindlecourt', false)",
         readonly_refused("permission denied to set role \"brindlecourt\"")},
        {"become the owner's session", "SELECT set_config('session_authorization', 'brindlecourt', false)",
         readonly_refused("permission denied to set session authorization \"brindlecourt\"")},
        {"session authorization", "SET SESSION AUTHORIZATION brindlecourt",
         readonly_not_a_read("syntax error at or near \"SET\"")},
        {"SET", "SET statement_timeout = 0", readonly_not_a_read("syntax error at or near \"SET\"")},
        {"INSERT", "INSERT INTO context (id) VALUES (gen_random_uuid())",
         readonly_not_a_read("syntax error at or near \"INSERT\"")},
        {"DELETE after comments", "  -- first\n /* a /* nested */ comment */ delete FROM context",
         readonly_not_a_read("syntax error at or near \"delete\"")},
        {"UPDATE in a CTE", "WITH u AS (UPDATE context SET title = 'x' RETURNING id) SELECT * FROM u",
         readonly_not_a_read("DECLARE CURSOR must not contain data-modifying statements in WITH")},
        {"SELECT FOR UPDATE", "SELECT id FROM context FOR UPDATE",
         readonly_not_a_read("cannot execute SELECT FOR UPDATE in a read-only transaction")},
        {"CREATE", "CREATE TABLE x (n int)", readonly_not_a_read("syntax error at or near \"CREATE\"")},
        {"SELECT INTO", "SELECT * INTO x FROM context", readonly_not_a_read("SELECT ... INTO is not allowed here")},
        {"DO", "DO $$ BEGIN PERFORM 1; END $$", readonly_not_a_read("syntax error at or near \"DO\"")},
        {"COPY", "COPY context TO STDOUT", readonly_not_a_read("syntax error at or near \"COPY\"")},
        {"two statements", "SELECT 1; DROP TABLE context",
         readonly_not_a_read("cannot insert multiple commands into a prepared statement")},
        {"nothing", " ", readonly_not_a_read("syntax error at end of input")},
        {"migration history", "SELECT * FROM meta.schema_migrations",
         readonly_refused("permission denied for schema meta")},
        {"live-pool log", "SELECT * FROM meta.pool_change_log", readonly_refused("permission denied for schema meta")},
        {"outbox batches", "SELECT * FROM sync_outbox_batch",
         readonly_refused("permission denied for table sync_outbox_batch")},
        {"outbox rows", "SELECT count(*) FROM sync_outbox_mutation",
         readonly_refused("permission denied for table sync_outbox_mutation")},
        {"shape state", "SELECT 1 FROM context JOIN sync_shape_state ON true",
         readonly_refused("permission denied for table sync_shape_state")},
        {"shape membership rows", "SELECT count(*) FROM sync_shape_membership_row",
         readonly_refused("permission denied for table sync_shape_membership_row")},
        {"temporary table", "SELECT * FROM pg_temp.nothing", "relation \"pg_temp.nothing\" does not exist"},
        // Allowed to run, and undone by the rollback (checked below).
        {"tracking off", "SELECT set_config('electric.bypass_triggers', 'on', false) AS b", R"([{"b":"on"}])"},
        {"no time limit", "SELECT set_config('statement_timeout', '0', false) AS t", R"([{"t":"0"}])"},
        {"session lock", "SELECT pg_advisory_lock(42)::text AS l", R"([{"l":""}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query(c.sql), c.expected);
    }

    // The reader's session is the one it was, on the same connection.
    EXPECT_EQ(query("SELECT session_user AS s, current_user AS u, "
                    "coalesce(current_setting('electric.bypass_triggers', true), '') AS bypass, "
                    "current_setting('statement_timeout') AS timeout, current_setting('transaction_read_only') AS ro"),
              R"([{"bypass":"","ro":"on","s":"brindlecourt_reader","timeout":"5s","u":"brindlecourt_reader"}])");
    // A new connection would also have the old settings. No reconnect warning means that the
    // original session itself was restored.
    EXPECT_EQ(m_log->count_starting_with("WARN [db] the read-only query's connection was lost"), 0u);
    // In PostgreSQL a session-level advisory lock is not released by a rollback. That another
    // session can take lock 42 shows that the reader gave it up although its connection stayed
    // open.
    EXPECT_EQ(admin_rows("SELECT pg_try_advisory_lock(42) AS got"), R"([{"got":true}])");
    // The three sessions are the test's own, the worker's main connection and the reader.
    EXPECT_EQ(admin_rows("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = current_database()"),
              R"([{"n":3}])")
        << "nothing was killed";
    // And the database's writes are still tracked.
    expect_tracked_note_creation(readonly_note);
}

TEST_F(ReadonlyQueryTest, ALongQueryIsStoppedAtTheTimeLimitEvenWhenItLiftsIt) {
    const std::string stopped = fmt::format(
        "the read-only query took longer than {} ms and was stopped: canceling statement due to statement timeout",
        readonly_query_timeout.count());
    EXPECT_EQ(query("SELECT pg_sleep(60)"), stopped);
    // The set_config call runs inside the very statement it wants to free, when the limit for that
    // statement is already in force, so the outcome is the same as without it.
    EXPECT_EQ(query("SELECT set_config('statement_timeout', '0', false), pg_sleep(60)"), stopped);
    EXPECT_EQ(query("SELECT 1 AS one"), R"([{"one":1}])");
    expect_tracked_note_creation(readonly_note);
}

// Reaching the cap exactly is allowed; one row more fails the whole query, so a caller cannot
// mistake a cut result for a complete one.
TEST_F(ReadonlyQueryTest, MoreRowsThanTheCapFailInsteadOfBeingCut) {
    // One row more than the cap is produced inside the query, but only the single count row is
    // returned, so this must succeed.
    const std::string all = fmt::format("SELECT count(*)::int8 AS n FROM (SELECT g FROM generate_series(1, {}) g) s",
                                        readonly_query_row_cap + 1);
    EXPECT_EQ(query(all), fmt::format(R"([{{"n":{}}}])", readonly_query_row_cap + 1)) << "the cap counts rows out";
    auto full =
        request_readonly_query(m_sender, "SELECT g FROM generate_series(1, $1::int) g", {Json(readonly_query_row_cap)});
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    ASSERT_EQ(full->size(), readonly_query_row_cap);
    // The series counts up from 1, so a last row equal to the cap shows that the end was not cut
    // off.
    EXPECT_EQ(full->back(), Json({{"g", readonly_query_row_cap}}));
    EXPECT_EQ(query("SELECT g FROM generate_series(1, $1::int) g", {Json(readonly_query_row_cap + 1)}),
              fmt::format("the read-only query returned more than {} rows", readonly_query_row_cap));
    EXPECT_EQ(query("SELECT 1 AS one"), R"([{"one":1}])");
}

TEST_F(ReadonlyQueryTest, AReaderConnectionThatDiedIsOpenedAgain) {
    // Makes sure that the reader has a connection, so there is exactly one to end in the next
    // step.
    ASSERT_EQ(query("SELECT 1 AS one"), R"([{"one":1}])");
    EXPECT_EQ(admin_rows("SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity "
                         "WHERE usename = 'brindlecourt_reader'"),
              R"([{"n":1}])");
    // Bounded wait for the backend to go (a failure guard only).
    for (int i = 0; i < 2000 && admin_rows("SELECT count(*)::int AS n FROM pg_stat_activity WHERE usename = "
                                           "'brindlecourt_reader'") != R"([{"n":0}])";
         ++i) {
        // pg_terminate_backend() only sends a signal and returns before the session is gone. At
        // most 2000 rounds of 5 ms give it at least 10 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The lost connection is replaced within the request itself: the caller sees a normal answer
    // under the same role, and the log has one warning.
    EXPECT_EQ(query("SELECT current_user AS u"), R"([{"u":"brindlecourt_reader"}])");
    EXPECT_EQ(m_log->count_starting_with("WARN [db] the read-only query's connection was lost; reconnecting"), 1u);
}

// Roles belong to the whole server, not to one database, so the role may exist already; the DO
// block accepts that. The changes are made before the first request, while the worker has not
// opened its database, so the reader connects only after them.
TEST_F(ReadonlyQueryTest, TheRoleIsCorrectedWhateverItWasGiven) {
    // Powers and privileges it must not keep, as an older build or a hand
    // might have left them.
    ASSERT_EQ(migrations::testing::sql_outcome(
                  *m_admin,
                  "DO $$ BEGIN CREATE ROLE brindlecourt_reader; EXCEPTION WHEN duplicate_object THEN NULL; END $$; "
                  "ALTER ROLE brindlecourt_reader SUPERUSER CREATEDB; "
                  "GRANT pg_read_server_files TO brindlecourt_reader; "
                  "GRANT ALL ON sync_outbox_batch TO brindlecourt_reader; "
                  "GRANT USAGE ON SCHEMA meta TO brindlecourt_reader; "
                  "GRANT SELECT ON ALL TABLES IN SCHEMA meta TO brindlecourt_reader"),
              "OK");
    // Checked from inside the reader's own session: no superuser or createdb, no inheritance, and
    // no membership left, which includes the one in pg_read_server_files granted above.
    EXPECT_EQ(query("SELECT rolsuper AS su, rolcreatedb AS db, rolinherit AS inherit, "
                    "(SELECT count(*)::int FROM pg_auth_members m WHERE m.member = r.oid) AS member_of "
                    "FROM pg_roles r WHERE rolname = session_user"),
              R"([{"db":false,"inherit":false,"member_of":0,"su":false}])");
    // Taking away superuser alone would not be enough here, because the table and the meta schema
    // were also granted directly. These refusals show that the direct grants are gone too.
    EXPECT_EQ(query("SELECT count(*) FROM sync_outbox_batch"),
              readonly_refused("permission denied for table sync_outbox_batch"));
    EXPECT_EQ(query("SELECT count(*) FROM meta.schema_migrations"),
              readonly_refused("permission denied for schema meta"));
    EXPECT_EQ(query("SELECT pg_read_file('/etc/passwd')"),
              readonly_refused("permission denied for function pg_read_file"));
}

}  // namespace
}  // namespace bc::plugins::db::worker
