// The sync scheduler on a runtime with a manual clock and fake ticks that the
// tests answer one by one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/testing_registry.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/log_capture.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::db::state {
namespace {

using sync::state::SyncAuthSnapshot;
using sync::state::SyncState;
using sync::state::SyncStateOptions;
using sync::state::normalize_sync_run_input;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::DbSyncTickOutput;
using sync::DbSyncTickStatus;
using sync::SyncLane;
using S = DbSyncTickStatus;

// Limit in real time for the waits below, so that a missing event fails a test instead of hanging
// it. The manual clock is not moved by it.
constexpr std::chrono::milliseconds sched_bound = 20s;

// Ticks that record each call and answer when the test says, or at once.
class SchedFakeTicks {
public:
    // What the scheduler passed to one tick. `at` is the manual clock's time since its start, so
    // tests can compare it directly with values such as 1000ms.
    struct Call {
        SyncLane lane;
        std::uint64_t generation;
        runtime::Duration at;
        sync::DbSyncRunInput input;
    };

    explicit SchedFakeTicks(std::shared_ptr<runtime::ManualClock> clock) : m_clock(std::move(clock)) {}

    // Called by the scheduler on the runtime's threads, and blocks the calling thread until the
    // test answers or closes. The index is taken under the lock, so that m_calls[index] and
    // m_answers[index] belong to the same tick even when both lanes start together.
    Result<DbSyncTickOutput> tick(SyncLane lane, sync::DbSyncRunInput input, std::uint64_t generation) {
        std::unique_lock lock(m_mutex);
        const std::size_t index = m_calls.size();
        m_calls.push_back({lane, generation, m_clock->now().time_since_epoch(), std::move(input)});
        m_answers.emplace_back();
        // Wakes a test that sits in wait_call. Recording comes before the at-once check, so ticks
        // answered at once are counted too.
        m_cv.notify_all();
        if (const auto& at_once = m_at_once[lane_index(lane)]) return *at_once;
        // The slot is looked up by index on each wake-up, since other ticks may have added theirs
        // meanwhile. The wait releases the mutex, which lets the test call answer().
        m_cv.wait(lock, [&] { return m_answers[index].has_value() || m_closed; });
        // After close() an answer that was already given still wins; a tick without one returns a
        // failure.
        if (!m_answers[index]) return fail("the test ended");
        return *m_answers[index];
    }

    // From now on the lane's ticks answer this at once (none: they wait).
    void answer_at_once(SyncLane lane, std::optional<Result<DbSyncTickOutput>> answer) {
        // Affects ticks that start later. One that is already waiting is not woken and still needs
        // answer() or close().
        std::lock_guard lock(m_mutex);
        m_at_once[lane_index(lane)] = std::move(answer);
    }

    // The global index of the lane's k-th call, once it has started.
    std::optional<std::size_t> wait_call(SyncLane lane, std::size_t k) {
        // `k` counts from 0 within the lane, while the result counts over both lanes. With calls
        // Read, Write, Read, asking for Read and 1 gives 2. After the time limit the result is
        // empty.
        std::unique_lock lock(m_mutex);
        std::optional<std::size_t> found;
        m_cv.wait_for(lock, sched_bound, [&] {
            std::size_t seen = 0;
            for (std::size_t i = 0; i < m_calls.size(); ++i) {
                // `seen` goes up just for calls of the wanted lane, because the left side of the
                // && is tested first.
                if (m_calls[i].lane == lane && seen++ == k) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Returns a copy, which stays valid outside the lock while further calls are added.
    Call call(std::size_t index) const {
        std::lock_guard lock(m_mutex);
        return m_calls.at(index);
    }
    // Counts ticks that have started, whether or not they have been answered.
    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }
    std::size_t count(SyncLane lane) const {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_calls.begin(), m_calls.end(), [&](const Call& c) { return c.lane == lane; }));
    }

    // The index must come from a call that has started, as at() throws otherwise. An answer given
    // before the tick reaches its wait is not lost, because the wait tests the slot first.
    void answer(std::size_t index, Result<DbSyncTickOutput> output) {
        std::lock_guard lock(m_mutex);
        m_answers.at(index) = std::move(output);
        m_cv.notify_all();
    }

    // Lets every waiting tick go (they fail) so the runtime can end.
    void close() {
        // The flag stays set, so a tick that begins after this does not block either.
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_cv.notify_all();
    }

private:
    static std::size_t lane_index(SyncLane lane) { return lane == SyncLane::Read ? 0 : 1; }

    const std::shared_ptr<runtime::ManualClock> m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    // Grows in step with m_answers: one entry in both for each tick, under the same index and the
    // same mutex.
    std::deque<Call> m_calls;
    std::deque<std::optional<Result<DbSyncTickOutput>>> m_answers;
    // One slot per lane, found through lane_index. An empty slot means that the lane's ticks wait
    // for answer().
    std::optional<Result<DbSyncTickOutput>> m_at_once[2];
    bool m_closed = false;
};

// Gives no delay, which leaves the choice to the scheduler: 1 s for the read lane, 60 s for the
// write lane, or 5 s there after a wake.
const DbSyncTickOutput sched_idle{S::Idle, std::nullopt, std::nullopt};
// A read lane that stays out of the way: its next tick in ten hours.
const DbSyncTickOutput sched_quiet{S::Idle, 36000000, std::nullopt};

// Holds one runtime on the manual clock, the fake ticks and the states under test. A test first
// sets the answers, then calls make() and starts the scheduler; time passes for the timers when
// the test advances m_clock.
class DbStateSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = std::make_shared<log::testing::CaptureLogger>();
        // Set before anything is built, so that log lines from construction onwards reach the
        // capture.
        log::testing::replace_logger(m_log, log::Level::Debug);
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        m_root = connection::testing::temp_server_folder("db-state-scheduler");
        ASSERT_FALSE(m_root.empty());
        m_runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.name = "t-sched", .clock = m_clock});
    }
    // The order matters. A tick that still waits would hold up the end of the runtime, so the
    // fakes are closed first. The runtime then ends before the states its tasks work on, and the
    // sync state goes before the database state it was created from.
    void TearDown() override {
        m_ticks->close();
        // Empty when a test fails before make(), for instance because SetUp did not get through.
        if (m_db) m_db->shutdown();
        // Ends the ticks in flight and drops the sleeping timers.
        m_runtime.reset();
        m_sync.reset();
        m_db.reset();
        m_app.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        fs::remove_all(m_root, ignored);
    }

    // Builds new states on the same runtime, clock and fakes. A second call replaces the first
    // pair, so references returned earlier must not be used after it, and the fakes' counts go on
    // from before. The default URL ends in a slash to show that it reaches the tick unchanged.
    const SyncState& make(std::function<Result<std::string>()> api_url = [] {
        return Result<std::string>(std::string("https://api.example/"));
    }) {
        DbStateOptions o;
        const std::string root = m_root.string();
        // Apart from APP_DATA_DIR each variable looks unset, which keeps the settings of the
        // machine out of the test. The path is captured by value so that the returned pointer
        // lives as long as this function object.
        o.environment.getenv = [root](const char* name) -> const char* {
            return std::string_view(name) == "APP_DATA_DIR" ? root.c_str() : nullptr;
        };
        o.is_root = false;
        SyncStateOptions so;
        so.backend_api_url = std::move(api_url);
        so.sync_runtime = m_runtime.get();
        // Ties wall time to the manual clock: at 0 ms it is 09:30:00.000, at 60000 ms
        // 09:31:00.000. This makes the time strings in the status exact.
        so.sync_wall_clock = [clock = m_clock] {
            return sched_wall_origin() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(clock->now().time_since_epoch());
        };
        // Shares ownership of the fakes, so a tick that ends late still has a valid object behind
        // it.
        so.sync_tick = [ticks = m_ticks](SyncLane lane, sync::DbSyncRunInput input, std::uint64_t generation) {
            return ticks->tick(lane, std::move(input), generation);
        };
        m_db.emplace(DbState::create(m_app->handle(), std::move(o)));
        m_sync.emplace(SyncState::create(m_app->handle(), *m_db, std::move(so)));
        return *m_sync;
    }

    // The wall time that belongs to zero on the manual clock; the time strings expected in the
    // tests count from here.
    static std::chrono::system_clock::time_point sched_wall_origin() {
        using namespace std::chrono;
        return sys_days(2025y / January / 31) + 9h + 30min;
    }

    sync::SyncSchedulerState state() const { return m_sync->scheduler().snapshot(); }

    // Waits (bounded) until the scheduler's state satisfies `ready`.
    bool wait_state(const std::function<bool(const sync::SyncSchedulerState&)>& ready) const {
        // Uses the real clock, because the manual one stands still while the test waits.
        const auto until = std::chrono::steady_clock::now() + sched_bound;
        while (!ready(state())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Until the lane's timer is armed at `at` on the manual clock.
    bool wait_due(SyncLane lane, runtime::Duration at) const {
        // Tests wait for this before they advance the clock. A lane re-arms from the time at which
        // its tick ends, so advancing by 1000 ms too early would put the next read at 2000 ms and
        // not at 1000 ms.
        return wait_state([&](const sync::SyncSchedulerState& s) {
            const auto& l = lane == SyncLane::Read ? s.read : s.write;
            return l.due_at == runtime::TimePoint(at);
        });
    }
    // Until every task of the runtime has ended (timers may still sleep).
    bool settle() const {
        // Needed before checking that something did not happen, since a task that is still queued
        // could otherwise start a tick after the check. A tick that waits for its answer keeps a
        // thread busy, so answer it first.
        const auto until = std::chrono::steady_clock::now() + sched_bound;
        for (;;) {
            const auto stats = m_runtime->worker_stats();
            if (stats.threads == stats.idle && stats.queued == 0) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::vector<std::string> sync_lines(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : m_log->records()) {
            // Matches the level exactly, not "at least", and the prefix drops lines that other
            // parts write to the same logger.
            if (r.level == level && r.message.starts_with("[db-sync]")) out.push_back(r.message);
        }
        return out;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::optional<platform::shell::App> m_app;
    fs::path m_root;
    std::shared_ptr<runtime::ManualClock> m_clock = std::make_shared<runtime::ManualClock>();
    // Initialised from m_clock, which must therefore stay declared above it. Fakes and runtime
    // have to share one clock for the recorded times to mean anything.
    std::shared_ptr<SchedFakeTicks> m_ticks = std::make_shared<SchedFakeTicks>(m_clock);
    std::unique_ptr<runtime::Runtime> m_runtime;
    std::optional<DbState> m_db;
    std::optional<SyncState> m_sync;
};

TEST_F(DbStateSchedulerTest, BothLanesTickAtOnceThenAfterTheirIntervals) {
    // Set before the start, because the first ticks run at once and would otherwise wait for an
    // answer.
    m_ticks->answer_at_once(SyncLane::Read, sched_idle);
    m_ticks->answer_at_once(SyncLane::Write, sched_idle);
    const SyncState& sched = make();
    sched.start_sync_scheduler();
    for (const SyncLane lane : {SyncLane::Read, SyncLane::Write}) {
        const auto first = m_ticks->wait_call(lane, 0);
        ASSERT_TRUE(first);
        const auto call = m_ticks->call(*first);
        EXPECT_EQ(call.at, 0ms);
        EXPECT_EQ(call.generation, 1u);
        // The URL is the tick's to normalise; no overrides are set.
        EXPECT_EQ(call.input, (sync::DbSyncRunInput{{}, "https://api.example/"}));
    }
    // 0 + 1 s for reads and 0 + 60 s for writes. Reaching these also shows that both outputs have
    // been processed, so the status below is complete.
    ASSERT_TRUE(wait_due(SyncLane::Read, 1000ms));
    ASSERT_TRUE(wait_due(SyncLane::Write, 60000ms));
    const auto status = sched.status();
    EXPECT_TRUE(status.sync.auth_configured);
    EXPECT_TRUE(status.sync.scheduler_running);
    EXPECT_EQ(status.sync.read.next_run_at, "2025-01-31T09:30:01.000Z");
    EXPECT_EQ(status.sync.write.next_run_at, "2025-01-31T09:31:00.000Z");
    EXPECT_EQ(status.sync.read.last_run_at, "2025-01-31T09:30:00.000Z");
    EXPECT_EQ(status.sync.write.last_status, S::Idle);

    // A second start while running changes nothing and logs nothing.
    sched.start_sync_scheduler();
    EXPECT_EQ(state().generation, 1u);
    EXPECT_EQ(sync_lines(log::Level::Debug), (std::vector<std::string>{"[db-sync] scheduler started: generation=1"}));

    m_clock->advance(999ms);
    // The two ticks are the first one of each lane. At 999 ms the read lane is still 1 ms short.
    EXPECT_EQ(m_ticks->count(), 2u) << "nothing is due yet";
    m_clock->advance(1ms);
    const auto second_read = m_ticks->wait_call(SyncLane::Read, 1);
    ASSERT_TRUE(second_read);
    EXPECT_EQ(m_ticks->call(*second_read).at, 1000ms);
    ASSERT_TRUE(wait_due(SyncLane::Read, 2000ms));

    m_clock->advance(58000ms);  // 59 s: the read timer fires once, late
    ASSERT_TRUE(m_ticks->wait_call(SyncLane::Read, 2));
    // The clock jumped from 1 s to 59 s, past many read intervals. One tick makes up for all of
    // them, and the next is due at 59 + 1 = 60 s, counted from the late run and not from the old
    // due time of 2 s.
    ASSERT_TRUE(wait_due(SyncLane::Read, 60000ms));
    EXPECT_EQ(m_ticks->count(SyncLane::Write), 1u);
    m_clock->advance(1000ms);
    const auto second_write = m_ticks->wait_call(SyncLane::Write, 1);
    ASSERT_TRUE(second_write);
    EXPECT_EQ(m_ticks->call(*second_write).at, 60000ms);
    ASSERT_TRUE(wait_due(SyncLane::Write, 120000ms));
    // By now an extra write tick would have started, so the count below can rule one out.
    ASSERT_TRUE(settle());
    EXPECT_EQ(m_ticks->count(SyncLane::Write), 2u);
    EXPECT_TRUE(sync_lines(log::Level::Warn).empty());
}

TEST_F(DbStateSchedulerTest, AWakeBringsTheIdleWriteTickToFiveSecondsOnce) {
    // Keeps the read lane still for ten hours, so that the clock steps below concern the write
    // lane alone.
    m_ticks->answer_at_once(SyncLane::Read, sched_quiet);
    m_ticks->answer_at_once(SyncLane::Write, sched_idle);
    const SyncState& sched = make();
    sched.start_sync_scheduler();
    ASSERT_TRUE(wait_due(SyncLane::Write, 60000ms));
    m_clock->advance(1000ms);
    sched.request_sync_write_wake();
    // 1000 + 5000 ms, in place of the 60000 ms armed before. It is checked without waiting, since
    // the request has moved the timer by the time it returns.
    EXPECT_EQ(state().write.due_at, runtime::TimePoint(6000ms));
    EXPECT_EQ(sched.status().sync.write.next_run_at, "2025-01-31T09:30:06.000Z");
    m_clock->advance(2000ms);
    sched.request_sync_write_wake();  // within those 5 s: not moved again
    // A second move would have given 3000 + 5000 = 8000 ms. Repeated wakes could then push the
    // tick back again and again.
    EXPECT_EQ(state().write.due_at, runtime::TimePoint(6000ms));
    m_clock->advance(2999ms);
    EXPECT_EQ(m_ticks->count(SyncLane::Write), 1u);
    m_clock->advance(1ms);
    const auto woken = m_ticks->wait_call(SyncLane::Write, 1);
    ASSERT_TRUE(woken);
    EXPECT_EQ(m_ticks->call(*woken).at, 6000ms);
    // The wake is used up by this tick, so the lane returns to its usual interval: 6000 + 60000
    // ms.
    ASSERT_TRUE(wait_due(SyncLane::Write, 66000ms));
    // The superseded 60 s timer ends without a tick.
    m_clock->advance(54000ms);
    // The clock is now at 60000 ms, where the timer replaced by the wake was due.
    ASSERT_TRUE(settle());
    EXPECT_EQ(m_ticks->count(SyncLane::Write), 2u);
    EXPECT_EQ(m_ticks->count(SyncLane::Read), 1u);
}

TEST_F(DbStateSchedulerTest, AWakeDuringAWriteTickShortensItsIdleEndAndLeavesARetryableBackOff) {
    m_ticks->answer_at_once(SyncLane::Read, sched_quiet);
    // No at-once answer is set for the write lane, so its first tick stays in flight until the
    // test answers it.
    const SyncState& sched = make();
    sched.start_sync_scheduler();
    const auto first = m_ticks->wait_call(SyncLane::Write, 0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(sched.status().sync.write.running);
    sched.request_sync_write_wake();
    // With a tick in flight there is no timer to move. The wake is kept as a flag and applied when
    // the tick ends.
    EXPECT_TRUE(state().write.wake_requested);
    m_ticks->answer(*first, sched_idle);
    ASSERT_TRUE(wait_due(SyncLane::Write, 5000ms)) << "not the 60 s of an idle tick";

    m_clock->advance(5000ms);
    const auto second = m_ticks->wait_call(SyncLane::Write, 1);
    ASSERT_TRUE(second);
    m_ticks->answer(*second, DbSyncTickOutput{S::RetryableFailure, 30000, std::string("HTTP 503")});
    // The delay from the output counts from the tick's end: 5000 + 30000 ms.
    ASSERT_TRUE(wait_due(SyncLane::Write, 35000ms));
    sched.request_sync_write_wake();
    // Had the wake been applied as for an idle lane, the tick would be due at 10000 ms, and local
    // changes could defeat the pause after a failure.
    EXPECT_EQ(state().write.due_at, runtime::TimePoint(35000ms)) << "the back-off timer is kept";
    EXPECT_EQ(sched.status().sync.write.last_message, "HTTP 503");
    EXPECT_EQ(sync_lines(log::Level::Warn),
              (std::vector<std::string>{"[db-sync] write tick RetryableFailure: HTTP 503"}));
}

// The front end hears each change of the status, as get_sync_status answers it.
TEST_F(DbStateSchedulerTest, EachSyncStatusChangeGoesToEveryWindowAsItsEvent) {
    ASSERT_TRUE(bindings::testing::register_typed_events(m_app->handle()));
    // Guards `heard`, which the listener fills, possibly on a runtime thread, while the test reads
    // it.
    std::mutex lock;
    std::vector<std::string> heard;
    m_app->handle().listen("sync-status-event", [&](const platform::shell::EventDelivery& d) {
        std::lock_guard guard(lock);
        // An event without a target goes to all windows and is noted as "*".
        heard.push_back((d.target ? *d.target : std::string("*")) + " " + json::dump(d.payload));
    });
    const auto heard_count = [&] {
        std::lock_guard guard(lock);
        return heard.size();
    };
    m_ticks->answer_at_once(SyncLane::Read, sched_quiet);
    const SyncState& sched = make();
    sched.start_sync_scheduler();
    const auto first = m_ticks->wait_call(SyncLane::Write, 0);
    ASSERT_TRUE(first);
    // The quotes in the message check that it is escaped properly inside the JSON payload.
    m_ticks->answer(*first, DbSyncTickOutput{S::RetryableFailure, 30000, std::string("HTTP 503 \"busy\"")});
    // Both "syncing" and "offline" must have arrived before the stop; an output that comes in
    // after a stop is dropped and would not produce "offline".
    const auto until = std::chrono::steady_clock::now() + sched_bound;
    while (heard_count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    sched.stop_sync_scheduler();
    // Taken after the stop and not before: the listener locks the same mutex while "off" is being
    // delivered.
    std::lock_guard guard(lock);
    // Exactly three events. The read lane's idle end changes neither state nor error, so it sends
    // nothing.
    EXPECT_EQ(heard, (std::vector<std::string>{R"(* {"state":"syncing","error":null})",
                                               R"(* {"state":"offline","error":"HTTP 503 \"busy\""})",
                                               R"(* {"state":"off","error":null})"}));
}

TEST_F(DbStateSchedulerTest, TheWarningLineOfATicksEnd) {
    // `warning` is the full line expected at Warn level, or none when the outcome is to pass
    // silently. `recorded` and `message` are what the status shows afterwards.
    struct Case {
        const char* name;
        Result<DbSyncTickOutput> answer;
        std::optional<std::string> warning;
        S recorded;
        std::optional<std::string> message;
    };
    // A context goes in front of its cause, which gives "failed to reach the backend: connection
    // refused".
    Failure refused("connection refused");
    refused.context("failed to reach the backend");
    // The status decides about the warning, not the message: Applied and Sent carry a text and
    // stay silent, while Aborted warns without one. A failed Result is treated as TerminalFailure,
    // with its chain of causes as the message.
    const Case cases[] = {
        {"idle", sched_idle, std::nullopt, S::Idle, std::nullopt},
        {"applied with a message", DbSyncTickOutput{S::Applied, 100, std::string("catching up")}, std::nullopt,
         S::Applied, "catching up"},
        {"sent", DbSyncTickOutput{S::Sent, 100, std::string("batch")}, std::nullopt, S::Sent, "batch"},
        {"aborted without message", DbSyncTickOutput{S::Aborted, 1000, std::nullopt},
         "[db-sync] read tick Aborted: without message", S::Aborted, std::nullopt},
        {"retryable", DbSyncTickOutput{S::RetryableFailure, 2000, std::string("HTTP 429")},
         "[db-sync] read tick RetryableFailure: HTTP 429", S::RetryableFailure, "HTTP 429"},
        {"terminal", DbSyncTickOutput{S::TerminalFailure, 1000, std::string("HTTP 401")},
         "[db-sync] read tick TerminalFailure: HTTP 401", S::TerminalFailure, "HTTP 401"},
        {"an error: terminal with its causes", std::unexpected(refused),
         "[db-sync] read tick TerminalFailure: failed to reach the backend: connection refused", S::TerminalFailure,
         "failed to reach the backend: connection refused"},
    };
    m_ticks->answer_at_once(SyncLane::Write, sched_quiet);
    const SyncState& sched = make();
    // Runs on through all cases, because the fakes keep the calls of earlier rounds.
    std::size_t k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous round, including the halt that a terminal case leaves behind; without
        // a stop the next start would do nothing.
        sched.stop_sync_scheduler();
        // Empties the capture, since the comparison below expects exactly the lines of this case.
        m_log->take();
        sched.start_sync_scheduler();
        const auto call = m_ticks->wait_call(SyncLane::Read, k++);
        ASSERT_TRUE(call);
        m_ticks->answer(*call, c.answer);
        ASSERT_TRUE(wait_state([](const auto& s) { return !s.read.in_flight; }));
        // The state can show the tick as ended before its task is done; waiting for the task makes
        // sure that a warning line would be there.
        ASSERT_TRUE(settle());
        EXPECT_EQ(sync_lines(log::Level::Warn),
                  c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
        const auto lane = sched.status().sync.read;
        EXPECT_EQ(lane.last_status, c.recorded);
        EXPECT_EQ(lane.last_message, c.message);
    }
}

// Runs three ways into the halt, then shows that it withstands time, starts and wakes, and that a
// stop followed by a start ends it.
TEST_F(DbStateSchedulerTest, ATerminalFailureHaltsBothLanesUntilAStopAndAStart) {
    struct Case {
        const char* name;
        std::optional<Result<DbSyncTickOutput>> answer;  // none: the backend URL cannot be read
        std::string message;
    };
    Failure bad("HTTP 401");
    bad.context("sync write failed");
    const Case cases[] = {
        {"a terminal output", DbSyncTickOutput{S::TerminalFailure, 1000, std::string("token rejected")},
         "token rejected"},
        {"a tick error", std::unexpected(bad), "sync write failed: HTTP 401"},
        {"no backend configuration", std::nullopt, "failed to read backend config: no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end of the previous case set both lanes to answer idle at once, so both answers are
        // set again here.
        m_ticks->answer_at_once(SyncLane::Read, sched_quiet);
        m_ticks->answer_at_once(SyncLane::Write, std::nullopt);
        // Shared and atomic: the URL function runs on the runtime's threads while the test flips
        // the flag, and it outlives this round of the loop inside the sync state.
        auto config_ok = std::make_shared<std::atomic<bool>>(c.answer.has_value());
        const SyncState& sched = make([config_ok]() -> Result<std::string> {
            if (!*config_ok) return std::unexpected(Failure("no such file").context("failed to read backend config"));
            return std::string("https://api.example");
        });
        // The fakes live through all three cases, so this case's first write call has the index of
        // the calls made before it.
        const std::size_t writes = m_ticks->count(SyncLane::Write);
        const std::size_t before = m_ticks->count();
        sched.start_sync_scheduler();
        // Without a URL the lane fails before its tick is called, so there would be no call to
        // wait for.
        if (c.answer) {
            const auto call = m_ticks->wait_call(SyncLane::Write, writes);
            ASSERT_TRUE(call);
            m_ticks->answer(*call, *c.answer);
        }
        ASSERT_TRUE(wait_state([](const auto& s) { return s.halted; }));
        ASSERT_TRUE(settle());
        const auto halted = state();
        // A halt is not a stop. The scheduler still counts as running inside, which is why another
        // start has no effect, while the status reports scheduler_running as false.
        EXPECT_TRUE(halted.running);
        const auto status = sched.status();
        EXPECT_TRUE(status.sync.auth_configured);
        EXPECT_FALSE(status.sync.scheduler_running) << "halted";
        // Without a configuration both lanes fail; the one that finishes first halts.
        const auto& failed = status.sync.write.last_status == S::TerminalFailure ? status.sync.write : status.sync.read;
        EXPECT_EQ(failed.last_status, S::TerminalFailure);
        EXPECT_EQ(failed.last_message, c.message);
        // The failure of one lane withdraws the timers of both.
        EXPECT_FALSE(status.sync.read.next_run_at || status.sync.write.next_run_at);
        if (!c.answer) {
            EXPECT_EQ(m_ticks->count(), before) << "no tick ran";
        }

        // Nothing ticks any more, and neither a start nor a wake resumes.
        const std::size_t calls = m_ticks->count();
        // Longer than the ten hours of the quiet read lane, so a read timer left in place would
        // fire here.
        m_clock->advance(24h);
        sched.start_sync_scheduler();
        sched.request_sync_write_wake();
        ASSERT_TRUE(settle());
        EXPECT_EQ(m_ticks->count(), calls);
        // A start that took effect would have raised the generation.
        EXPECT_EQ(state().generation, halted.generation);

        // A stop followed by a start does.
        *config_ok = true;
        m_ticks->answer_at_once(SyncLane::Read, sched_idle);
        m_ticks->answer_at_once(SyncLane::Write, sched_idle);
        sched.stop_sync_scheduler();
        sched.start_sync_scheduler();
        // Waits for the timers as well as the results, because an armed timer on both lanes is
        // what shows that ticking has resumed.
        ASSERT_TRUE(wait_state([](const auto& st) {
            return st.read.last_status == S::Idle && st.write.last_status == S::Idle && st.read.next_run_at &&
                   st.write.next_run_at;
        }));
        EXPECT_TRUE(sched.status().sync.scheduler_running);
        // Stops and drains this scheduler before the next case's make() replaces the states.
        sched.stop_sync_scheduler();
        ASSERT_TRUE(settle());
    }
}

TEST_F(DbStateSchedulerTest, OutputsOfTicksThatOutliveAStopOrARestartAreDropped) {
    m_ticks->answer_at_once(SyncLane::Write, sched_quiet);
    const SyncState& sched = make();
    sched.start_sync_scheduler();
    const auto old_tick = m_ticks->wait_call(SyncLane::Read, 0);
    ASSERT_TRUE(old_tick);
    sched.stop_sync_scheduler();
    // The tick is still blocked in the fake, but the lane no longer counts it as its own once the
    // scheduler has stopped.
    EXPECT_FALSE(sched.status().sync.read.running);
    m_ticks->answer(*old_tick, DbSyncTickOutput{S::Applied, 100, std::string("old")});
    ASSERT_TRUE(settle());
    // Read after settle(), when the late output has arrived and been turned away. It belongs to
    // generation 1, and the stop made it 2.
    auto read = state().read;
    EXPECT_EQ(read.last_status, std::nullopt) << "not recorded";
    EXPECT_FALSE(read.next_run_at || read.in_flight) << "no timer armed";

    // Generation 3 arms a read timer; a stop and a start (generation 5)
    // leave it sleeping, stale.
    sched.start_sync_scheduler();
    const auto g3_tick = m_ticks->wait_call(SyncLane::Read, 1);
    ASSERT_TRUE(g3_tick);
    m_ticks->answer(*g3_tick, sched_idle);
    ASSERT_TRUE(wait_due(SyncLane::Read, 1000ms));
    sched.stop_sync_scheduler();
    sched.start_sync_scheduler();
    const auto g5_tick = m_ticks->wait_call(SyncLane::Read, 2);
    ASSERT_TRUE(g5_tick);
    EXPECT_EQ(m_ticks->call(*g5_tick).generation, 5u);
    // Gives no delay, so the lane takes its 1 s interval and is due at 1000 ms, the same moment as
    // the stale timer of generation 3.
    m_ticks->answer(*g5_tick, DbSyncTickOutput{S::Applied, std::nullopt, std::string("new")});
    ASSERT_TRUE(wait_due(SyncLane::Read, 1000ms));
    EXPECT_EQ(state().read.last_message, "new");
    // Both timers fire at 1 s; only generation 5's ticks.
    m_ticks->answer_at_once(SyncLane::Read, sched_idle);
    m_clock->advance(1000ms);
    ASSERT_TRUE(wait_due(SyncLane::Read, 2000ms));
    ASSERT_TRUE(settle());
    // The ticks of generations 1, 3 and 5, plus one at 1 s. If the stale timer ticked as well
    // there would be five.
    EXPECT_EQ(m_ticks->count(SyncLane::Read), 4u);
    EXPECT_EQ(m_ticks->call(m_ticks->count() - 1).generation, 5u);
    // Starts and stops both raise the generation, so started schedulers have odd numbers here.
    EXPECT_EQ(sync_lines(log::Level::Debug), (std::vector<std::string>{"[db-sync] scheduler started: generation=1",
                                                                       "[db-sync] scheduler stopped: generation=2",
                                                                       "[db-sync] scheduler started: generation=3",
                                                                       "[db-sync] scheduler stopped: generation=4",
                                                                       "[db-sync] scheduler started: generation=5"}));
}

TEST_F(DbStateSchedulerTest, AHugeDelaySaturatesTheClocks) {
    m_ticks->answer_at_once(SyncLane::Read,
                            DbSyncTickOutput{S::Idle, std::numeric_limits<std::uint64_t>::max(), std::nullopt});
    m_ticks->answer_at_once(SyncLane::Write, sched_quiet);
    const SyncState& sched = make();
    sched.start_sync_scheduler();
    // The delay in milliseconds is far beyond what the clock's type can hold. Added without a
    // limit it could wrap to a time in the past and make the lane tick without pause; it has to
    // stop at the latest time point.
    ASSERT_TRUE(wait_state([](const auto& s) { return s.read.due_at == runtime::TimePoint::max(); }));
    // Wall time has its own range and its own largest value, so it is checked apart from the
    // timer's clock.
    EXPECT_EQ(sched.status().sync.read.next_run_at,
              sync::format_wall_time(std::chrono::system_clock::time_point::max()));
    // Even a hundred years do not reach that time point. The write lane's ten hours do pass, which
    // is why just the read ticks are counted.
    m_clock->advance(std::chrono::hours(24 * 365 * 100));
    ASSERT_TRUE(settle());
    EXPECT_EQ(m_ticks->count(SyncLane::Read), 1u);
}

TEST_F(DbStateSchedulerTest, TheStatusShowsBothLanes) {
    m_ticks->answer_at_once(SyncLane::Read, DbSyncTickOutput{S::Applied, 100, std::string("catching up")});
    const SyncState& sched = make();
    sched.start_sync_scheduler();
    const auto write = m_ticks->wait_call(SyncLane::Write, 0);
    ASSERT_TRUE(write);
    ASSERT_TRUE(wait_due(SyncLane::Read, 100ms));
    // Taken while the write tick still waits. Its lane shows running as true and lastRunAt as
    // null, because a run is recorded when it ends.
    const Json sync_json = write_json(sched.status()).at("sync");
    const Json expected = Json::parse(R"({
        "authConfigured": true, "schedulerRunning": true,
        "blockedMutations": {"rejected": 0, "failedTerminal": 0},
        "read": {"running": false, "nextRunAt": "2025-01-31T09:30:00.100Z", "lastRunAt": "2025-01-31T09:30:00.000Z",
                 "lastStatus": "applied", "lastMessage": "catching up"},
        "write": {"running": true, "nextRunAt": null, "lastRunAt": null, "lastStatus": null, "lastMessage": null}})");
    // Both sides are dumped, so a mismatch prints as two readable texts.
    EXPECT_EQ(json::dump(sync_json), json::dump(expected));

    m_ticks->answer(*write, DbSyncTickOutput{S::TerminalFailure, 1000, std::string("HTTP 401")});
    ASSERT_TRUE(wait_state([](const auto& s) { return s.halted; }));
    ASSERT_TRUE(settle());
    const Json halted = write_json(sched.status()).at("sync");
    EXPECT_EQ(halted.at("authConfigured"), true);
    EXPECT_EQ(halted.at("schedulerRunning"), false);
    EXPECT_EQ(halted.at("write").at("lastStatus"), "terminal_failure");
    EXPECT_EQ(halted.at("write").at("lastMessage"), "HTTP 401");
    EXPECT_EQ(halted.at("write").at("nextRunAt"), nullptr);
    // The read lane was due at 100 ms and had not failed; the write lane's failure took its timer
    // away.
    EXPECT_EQ(halted.at("read").at("nextRunAt"), nullptr);
    EXPECT_EQ(halted.at("read").at("lastMessage"), "catching up") << "the last records stay";

    // Unlike the halt, which left authConfigured true, a stop turns it false.
    sched.stop_sync_scheduler();
    const Json stopped = write_json(sched.status()).at("sync");
    EXPECT_EQ(stopped.at("authConfigured"), false);
    EXPECT_EQ(stopped.at("schedulerRunning"), false);
    EXPECT_EQ(stopped.at("read").at("running"), false);
    EXPECT_EQ(stopped.at("write").at("nextRunAt"), nullptr);
}

}  // namespace
}  // namespace bc::plugins::db::state
