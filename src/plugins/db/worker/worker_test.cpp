#include "plugins/db/worker/handle.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/engine/engine.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::worker {
namespace {

namespace fs = std::filesystem;
using connection::EmbeddedDbConnection;

constexpr auto worker_test_guard = std::chrono::seconds(60);

// The loop does not look into a mutation: a numbered one is enough here.
types::mutation::DbMutationInput worker_test_mutation(int n) {
    return types::mutation::DbMutationInput(types::mutation::RemoveCefProfile{std::to_string(n)});
}
int worker_test_mutation_number(const types::mutation::DbMutationInput& input) {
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
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(std::string(log::level_label(record.level)) + " " + std::string(record.message));
        }
        m_changed.notify_all();
    }
    void flush() override {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool wait_for(const std::string& line) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, worker_test_guard, [&] {
            for (const auto& l : m_lines) {
                if (l == line) return true;
            }
            return false;
        });
    }
    std::size_t count_starting_with(const std::string& prefix) const {
        std::size_t n = 0;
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
    void pass() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, worker_test_guard, [&] { return m_open; });
    }
    bool wait_entered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, worker_test_guard, [&] { return m_entered; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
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

std::string worker_test_error(const auto& result) { return result ? "OK" : result.error().to_string(); }

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<WorkerTestLog>();
        log::testing::replace_logger(m_log, log::Level::Debug);
        m_conninfo = worker_test_server->fresh_database();
    }
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    // Connects to this test's database and counts the openings.
    DbOpenFunction counting_open() {
        return [conninfo = m_conninfo, opens = m_opens]() {
            ++*opens;
            return EmbeddedDbConnection::connect(conninfo);
        };
    }

    // A mutation handler that records its input (and waits at the gate when the
    // input is 0).
    DbHandler<ExecuteMutation> recording_mutation() {
        return [seen = m_seen, gate = m_gate](DbWorkerContext&, ExecuteMutation& m) -> Result<bool> {
            const int n = worker_test_mutation_number(m.input);
            {
                std::lock_guard lock(seen->mutex);
                seen->inputs.push_back(n);
                seen->thread_names.push_back(runtime::current_thread_name());
            }
            if (n == 0) gate->pass();
            return n % 2 == 0;
        };
    }

    DbWorkerHandle start(DbWorkerOptions options) {
        auto handle = DbWorkerHandle::start(std::move(options));
        EXPECT_TRUE(handle.has_value()) << handle.error().to_string();
        return std::move(*handle);
    }

    DbWorkerOptions recording_options() {
        DbWorkerOptions options;
        options.open = counting_open();
        options.handlers.set<ExecuteMutation>(recording_mutation());
        return options;
    }

    static runtime::OneShotReceiver<DbReply<bool>> send_mutation(DbWorkerSender& sender, int n) {
        auto [reply, receiver] = runtime::oneshot<DbReply<bool>>();
        auto sent = sender.try_send(DbWorkerRequest(ExecuteMutation{.input = worker_test_mutation(n), .reply = std::move(reply)}));
        EXPECT_TRUE(sent.has_value()) << "request " << n << " was refused";
        return std::move(receiver);
    }

    std::vector<int> seen_inputs() {
        std::lock_guard lock(m_seen->mutex);
        return m_seen->inputs;
    }

    std::shared_ptr<WorkerTestLog> m_log;
    std::string m_conninfo;
    std::shared_ptr<std::atomic<int>> m_opens = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<WorkerTestSeen> m_seen = std::make_shared<WorkerTestSeen>();
    std::shared_ptr<WorkerTestGate> m_gate = std::make_shared<WorkerTestGate>();
};

TEST_F(WorkerTest, RequestsRunInArrivalOrderOnTheDatabaseThread) {
    m_gate->open();
    auto handle = start(recording_options());
    auto sender = handle.sender();
    EXPECT_EQ(m_opens->load(), 0) << "starting must not open the database";

    std::vector<runtime::OneShotReceiver<DbReply<bool>>> replies;
    for (int n = 1; n <= 40; ++n) replies.push_back(send_mutation(sender, n));
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        auto reply = replies[n - 1].wait_for(worker_test_guard);
        ASSERT_TRUE(reply.has_value());
        ASSERT_TRUE(reply->has_value()) << reply->error();
        EXPECT_EQ(**reply, n % 2 == 0);
    }
    std::vector<int> expected;
    for (int n = 1; n <= 40; ++n) expected.push_back(n);
    EXPECT_EQ(seen_inputs(), expected);
    EXPECT_EQ(m_opens->load(), 1);
    std::lock_guard lock(m_seen->mutex);
    EXPECT_EQ(m_seen->thread_names.front(), "brindlecourt-db");
}

TEST_F(WorkerTest, OpensLazilyAndRetriesAFailedOpening) {
    DbWorkerOptions options;
    options.open = [conninfo = m_conninfo, opens = m_opens]() -> Result<EmbeddedDbConnection> {
        if (++*opens == 1) {
            return std::unexpected(Failure("no such folder").context("failed to open embedded DB at /nowhere"));
        }
        return EmbeddedDbConnection::connect(conninfo);
    };
    auto handle = start(std::move(options));
    auto sender = handle.sender();

    EXPECT_EQ(worker_test_error(request_probe(sender)), "failed to open embedded DB at /nowhere: no such folder");
    auto first = request_probe(sender);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(first->version.starts_with("PostgreSQL 15")) << first->version;
    EXPECT_EQ(first->table_count, 0);
    auto second = request_probe(sender);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(second->opened_in_ms, first->opened_in_ms);
    EXPECT_EQ(m_opens->load(), 2);
}

TEST_F(WorkerTest, BuiltInReadsAnswerAndOtherKindsAreNotAvailable) {
    auto handle = start(recording_options());
    auto sender = handle.sender();

    EXPECT_EQ(worker_test_error(request_current_user_id(sender)),
              "failed to query sync SQL: relation \"app_state\" does not exist");
    auto made = request_readonly_query(
        sender, "CREATE TABLE app_state (id int PRIMARY KEY, last_authenticated_user_id text)", {});
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    EXPECT_EQ(request_current_user_id(sender).value_or("error"), std::nullopt);
    ASSERT_TRUE(request_readonly_query(sender, "INSERT INTO app_state VALUES (1, $1)", {Json("user-7")}));
    EXPECT_EQ(request_current_user_id(sender).value_or("error"), "user-7");
    auto rows = request_readonly_query(sender, "SELECT id, $1::text AS t FROM app_state", {Json("x")});
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(json::dump(Json(*rows)), R"([{"id":1,"t":"x"}])");

    // Every kind without a handler in this build says so, with its label.
    std::vector<std::pair<std::string, std::string>> unavailable;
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
    try_kind(PrepareSyncReadGroups{});
    try_kind(ApplySyncShapeResponse{});
    try_kind(MarkSyncShapeState{});
    try_kind(PrepareSyncWrite{});
    try_kind(ApplySyncWriteResponse{});
    try_kind(MarkSyncWriteRetryable{});
    try_kind(MarkSyncWriteTerminal{});
    try_kind(SyncBlockedMutationsStatus{});
    ASSERT_EQ(unavailable.size(), 17u);
    EXPECT_EQ(unavailable[0].first, "canvas app previews query");
    EXPECT_EQ(unavailable[16].first, "sync blocked mutations query");
    for (const auto& [label, error] : unavailable) {
        SCOPED_TRACE(label);
        EXPECT_EQ(error, label + " is not available in this build");
    }
}

TEST_F(WorkerTest, AFullQueueRefusesTheRequestAtOnce) {
    auto handle = start(recording_options());
    auto sender = handle.sender();

    auto blocked = send_mutation(sender, 0);
    ASSERT_TRUE(m_gate->wait_entered());
    std::vector<runtime::OneShotReceiver<DbReply<bool>>> replies;
    for (int n = 1; n <= 128; ++n) replies.push_back(send_mutation(sender, n));

    EXPECT_EQ(worker_test_error(request_execute_mutation(sender, worker_test_mutation(129))),
              "embedded DB worker queue is unavailable for mutation: sending on a full channel");

    m_gate->open();
    ASSERT_TRUE(blocked.wait_for(worker_test_guard).has_value());
    for (auto& reply : replies) ASSERT_TRUE(reply.wait_for(worker_test_guard).has_value());
    auto seen = seen_inputs();
    ASSERT_EQ(seen.size(), 129u);
    EXPECT_EQ(seen.back(), 128) << "the refused request must never run";
}

TEST_F(WorkerTest, SlowReplyWarnsOnceAndThenDelivers) {
    auto handle = start(recording_options());
    auto sender = handle.sender();

    std::optional<Result<bool>> result;
    std::thread caller([&] {
        auto own = sender;
        result = request_kind(own, ExecuteMutation{.input = worker_test_mutation(0), .reply = {}}, std::chrono::seconds(1));
    });
    const std::string warning = "WARN [db] embedded DB worker mutation has not completed after 1 seconds";
    EXPECT_TRUE(m_log->wait_for(warning));
    m_gate->open();
    caller.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(worker_test_error(*result), "OK");
    EXPECT_TRUE(result->value_or(false));
    EXPECT_EQ(m_log->count_starting_with("WARN [db] embedded DB worker"), 1u);
}

TEST_F(WorkerTest, ShutdownAnswersEverythingQueuedBeforeItThenRefuses) {
    auto options = recording_options();
    options.shutdown_warning_after = std::chrono::seconds(1);
    std::optional<DbWorkerHandle> handle(start(std::move(options)));
    auto sender = handle->sender();

    auto blocked = send_mutation(sender, 0);
    ASSERT_TRUE(m_gate->wait_entered());
    std::vector<runtime::OneShotReceiver<DbReply<bool>>> replies;
    for (int n = 1; n <= 10; ++n) replies.push_back(send_mutation(sender, n));

    std::atomic<bool> released = false;
    std::thread releaser([&] {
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
    EXPECT_EQ(seen_inputs().size(), 11u);
    EXPECT_EQ(m_log->count_starting_with("DEBUG [db] worker shutdown completed in "), 1u);
    EXPECT_EQ(m_log->count_starting_with("WARN [db] shutdown is still waiting"), 1u);

    EXPECT_EQ(worker_test_error(request_probe(sender)),
              "embedded DB worker queue is unavailable for probe: sending on a closed channel");
}

TEST_F(WorkerTest, QuickShutdownLogsNoWarning) {
    {
        auto handle = start(recording_options());
        auto sender = handle.sender();
        ASSERT_TRUE(request_probe(sender).has_value());
    }
    EXPECT_EQ(m_log->count_starting_with("WARN"), 0u);
    EXPECT_EQ(m_log->count_starting_with("DEBUG [db] worker shutdown completed in "), 1u);
}

TEST_F(WorkerTest, ARequestQueuedBehindShutdownIsNeverRun) {
    auto [sender, receiver] = runtime::channel<DbWorkerRequest>(worker_queue_capacity);
    ASSERT_TRUE(sender.try_send(DbWorkerRequest(Shutdown{})).has_value());

    DbWorkerHandlers handlers;
    handlers.set<ExecuteMutation>(recording_mutation());
    DbWorkerRuntime runtime(counting_open(), std::move(handlers));
    // The worker starts only once the request is queued (its caller has
    // begun waiting, as the early warning shows).
    std::thread worker([&, receiver = std::move(receiver)]() mutable {
        if (m_log->wait_for("WARN [db] embedded DB worker mutation has not completed after 0 seconds")) {
            run_worker(runtime, std::move(receiver));
        }
    });
    auto result = request_kind(sender, ExecuteMutation{.input = worker_test_mutation(1), .reply = {}}, std::chrono::milliseconds(1));
    worker.join();
    EXPECT_EQ(worker_test_error(result), "embedded DB worker stopped before mutation response: channel closed");
    EXPECT_TRUE(seen_inputs().empty());
    EXPECT_EQ(m_opens->load(), 0) << "a Shutdown first must not open the database";
}

TEST_F(WorkerTest, DroppingEverySenderStopsTheLoop) {
    auto [sender, receiver] = runtime::channel<DbWorkerRequest>(worker_queue_capacity);
    DbWorkerRuntime runtime(counting_open(), DbWorkerHandlers());
    std::thread worker([&, receiver = std::move(receiver)]() mutable { run_worker(runtime, std::move(receiver)); });
    ASSERT_TRUE(request_probe(sender).has_value());
    EXPECT_NE(runtime.connection(), nullptr);
    sender = DbWorkerSender();
    worker.join();
    EXPECT_EQ(runtime.connection(), nullptr) << "the database is closed when the queue closes";
}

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
    auto fault = std::make_shared<std::atomic<WorkerTestFault>>();
    DbWorkerOptions options;
    options.open = counting_open();
    options.handlers.set<ExecuteMutation>([fault](DbWorkerContext& context, ExecuteMutation&) -> Result<bool> {
        auto& conn = context.connection;
        switch (fault->load()) {
        case WorkerTestFault::FailureInTransaction:
            return conn.transaction([](connection::EmbeddedDbTransaction& tx) -> Result<bool> {
                BC_TRY(tx.execute_statement("INSERT INTO t VALUES (1)"));
                return std::unexpected(Failure("boom").context("failed to apply mutation"));
            });
        case WorkerTestFault::ExceptionInTransaction: {
            auto tx = conn.begin();
            if (!tx) return std::unexpected(tx.error());
            BC_TRY(tx->execute_statement("INSERT INTO t VALUES (1)"));
            throw std::runtime_error("boom");
        }
        case WorkerTestFault::FailureAfterRawBegin:
            BC_TRY(conn.execute_batch("BEGIN; INSERT INTO t VALUES (1)"));
            return std::unexpected(Failure("boom"));
        }
        return false;
    });
    auto handle = start(std::move(options));
    auto sender = handle.sender();
    ASSERT_TRUE(request_readonly_query(sender, "CREATE TABLE t (n int)", {}).has_value());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fault->store(c.fault);
        EXPECT_EQ(worker_test_error(request_execute_mutation(sender, worker_test_mutation(1))), c.expected);
        auto rows = request_readonly_query(sender, "SELECT count(*)::int8 AS n FROM t", {});
        ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
        EXPECT_EQ(json::dump(Json(*rows)), R"([{"n":0}])");
    }
    EXPECT_EQ(m_opens->load(), 1);
}

// Kills a process and waits until it has exited (its sockets are closed then).
bool worker_test_kill(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    ::kill(pid, SIGKILL);
    pollfd p{fd, POLLIN, 0};
    const bool exited = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(worker_test_guard).count())) == 1;
    ::close(fd);
    return exited;
}

TEST_F(WorkerTest, AKilledServerIsNoticedAndTheNextRequestReopens) {
    const fs::path folder = worker_test_temp_folder("killed");
    ASSERT_FALSE(folder.empty());
    DbWorkerOptions options;
    options.open = [folder, opens = m_opens]() {
        ++*opens;
        engine::EngineOptions engine_options;
        engine_options.data_root = folder / "data-root";
        return EmbeddedDbConnection::open(std::move(engine_options));
    };
    {
        auto handle = start(std::move(options));
        auto sender = handle.sender();
        auto backend = request_readonly_query(sender, "SELECT pg_backend_pid() AS pid", {});
        ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
        const pid_t backend_pid = backend->front()["pid"].get<pid_t>();

        std::ifstream pid_file(folder / "data-root" / "db" / "data" / "postmaster.pid");
        pid_t server_pid = 0;
        ASSERT_TRUE(pid_file >> server_pid);
        ASSERT_TRUE(worker_test_kill(server_pid));
        ASSERT_TRUE(worker_test_kill(backend_pid));

        auto probe = request_probe(sender);
        ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
        EXPECT_TRUE(probe->version.starts_with("PostgreSQL 15"));
        EXPECT_EQ(m_opens->load(), 2);
        EXPECT_EQ(m_log->count_starting_with("WARN [db] embedded DB connection was lost; reopening"), 1u);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace bc::plugins::db::worker
