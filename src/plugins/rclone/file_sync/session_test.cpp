/*
 * Checks the session from its small parts up to whole runs. The first tests call the payload
 * filter, the event subscription, the wait and the error classes directly. The `SyncSessionTest`
 * cases run a session on its own thread against a daemon process, move a manual clock to make
 * roots due, and judge the outcome by log lines, inventory read counts and files on both sides.
 * Because the session runs concurrently, they wait for a visible sign of one step before causing
 * the next.
 */
#include "plugins/rclone/file_sync/session.hpp"

#include <future>
#include <tuple>

#include <gtest/gtest.h>

#include "plugins/rclone/client.hpp"
#include "plugins/rclone/reconcile.hpp"
#include "plugins/rclone/file_sync/testing_session.hpp"

namespace bc::plugins::rclone::file_sync {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

class SyncSessionTest : public SessionFixture {};

TEST(InventoryPayload, OnlyTheContextPoolAndTheAppStateSnapshotAreRelevant) {
    Json many = {{"sets", Json::array()}};
    // Ten thousand sets that don't match, shared by two cases: alone they must give false, and
    // with a match appended last they must give true, so the scan may not stop early.
    for (int i = 0; i < 10'000; ++i) many["sets"].push_back({{"name", "pool.canvasApp"}, {"changes", Json::array()}});
    Json late = many;
    late["sets"].push_back({{"name", "pool.context"}});
    // Near misses: the right name in the wrong place or of the wrong type. The string case holds
    // JSON text that would match if it were parsed, and "pool.appState" counts at the top level
    // but not inside a set.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"a string", Json("{\"name\":\"pool.appState\"}")},
        {"an array", Json::array({{{"name", "pool.appState"}}})},
        {"null", Json()},
        {"sets not an array", {{"sets", {{"name", "pool.context"}}}}},
        {"a set without name", {{"sets", Json::array({{{"changes", Json::array()}}})}}},
        {"a set that is a string", {{"sets", Json::array({"pool.context"})}}},
        {"a name that is not a string", {{"sets", Json::array({{{"name", Json::array({"pool.context"})}}})}}},
        {"another pool's changes", {{"sets", Json::array({{{"name", "pool.canvasApp"}}})}}},
        {"10,000 sets of another pool", many},
        {"another pool's snapshot", {{"name", "pool.canvasApp"}, {"rows", Json::array()}}},
        {"the snapshot's name in a set", {{"sets", Json::array({{{"name", "pool.appState"}}})}}},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(relevant_pool_payload(payload));
    }
    const std::vector<std::pair<const char*, Json>> relevant = {
        {"the context pool's changes",
         {{"sets", Json::array({{{"name", "pool.canvasApp"}}, {{"name", "pool.context"}}})}}},
        {"the app state snapshot", {{"name", "pool.appState"}, {"rows", Json::array()}}},
        {"the context pool after 10,000 others", late},
    };
    for (const auto& [name, payload] : relevant) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(relevant_pool_payload(payload));
    }
}

// Each `drain` directly follows its `emit` without a wait, so the test relies on the listeners
// having run by the time `emit` returns.
TEST(InventoryPayload, EventsWakeOnceUntilTakenAndNotAfterTheSubscriptionEnds) {
    auto app = session_app();
    const auto handle = app.handle();
    const Json context_changes = {{"sets", Json::array({{{"name", "pool.context"}}})}};
    const Json other_changes = {{"sets", Json::array({{{"name", "pool.canvasApp"}}})}};
    {
        // The inner scope ends the subscription, so the emit after it runs against an application
        // whose listeners have been removed.
        auto events = InventoryEvents::subscribe(handle);
        EXPECT_FALSE(events.drain());
        ASSERT_TRUE(handle.emit("db-pool-changes-event", other_changes));
        ASSERT_TRUE(handle.emit("db-pool-snapshot-event", {{"name", "pool.canvasApp"}}));
        EXPECT_FALSE(events.drain());
        // Twenty events fit into one flag and one channel slot: the first `drain` takes them all
        // and the second finds nothing.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(handle.emit("db-pool-changes-event", context_changes));
        EXPECT_TRUE(events.drain());
        EXPECT_FALSE(events.drain());
        ASSERT_TRUE(handle.emit("db-pool-snapshot-event", {{"name", "pool.appState"}, {"rows", Json::array()}}));
        EXPECT_TRUE(events.drain());
        // Whatever its payload.
        ASSERT_TRUE(handle.emit("db-projection-invalidated-event", Json("not an object")));
        EXPECT_TRUE(events.drain());
    }
    // No listener is left to call.
    EXPECT_TRUE(handle.emit("db-projection-invalidated-event", Json::object()));
}

// The blocks share one subscription, so whatever a block leaves in the channel is met by the next.
// A leftover nudge must not show up there as an event.
TEST(WaitForWork, TheCancelAnEventOrTheInstantEndsTheWait) {
    auto app = session_app();
    const auto handle = app.handle();
    auto events = InventoryEvents::subscribe(handle);
    auto real = runtime::real_clock();
    {
        SCOPED_TRACE("an instant already passed");
        auto [sender, slot] = make_cancel();
        bool stale = false;
        // The instant lies one second back, so the first pass finds it due and returns without
        // sleeping; `stale` stays false because no event came.
        EXPECT_FALSE(wait_for_work(slot, events, real->now() - 1s, stale, *real));
        EXPECT_FALSE(stale);
    }
    {
        SCOPED_TRACE("an event from another thread");
        auto [sender, slot] = make_cancel();
        bool stale = false;
        std::thread emitter([&] {
            // The pause lets the wait fall asleep first. Should the event win the race, the result
            // is the same, as the wait begins by draining.
            std::this_thread::sleep_for(20ms);
            (void)handle.emit("db-projection-invalidated-event", Json::object());
        });
        EXPECT_FALSE(wait_for_work(slot, events, std::nullopt, stale, *real));
        emitter.join();
        EXPECT_TRUE(stale);
    }
    {
        SCOPED_TRACE("the cancel from another thread, no instant");
        auto [sender, slot] = make_cancel();
        bool stale = false;
        std::thread canceller([&, s = std::move(sender)]() mutable {
            std::this_thread::sleep_for(20ms);
            s.send();
        });
        EXPECT_TRUE(wait_for_work(slot, events, std::nullopt, stale, *real));
        canceller.join();
        // The cancel wakes the wait through the events channel, yet its nudge must not be taken
        // for a database change.
        EXPECT_FALSE(stale);
    }
    {
        SCOPED_TRACE("a manual clock reaching the instant");
        runtime::ManualClock manual;
        auto [sender, slot] = make_cancel();
        bool stale = false;
        // The instant is 0 s + 10 s. At 5 s the clock's listener sends nothing; at 5 + 5 = 10 s it
        // nudges the wait, which then finds the instant due. The first pause leaves time to
        // compute the instant before the clock moves.
        std::thread mover([&] {
            std::this_thread::sleep_for(20ms);
            manual.advance(5s);  // short of it: still waiting
            std::this_thread::sleep_for(20ms);
            manual.advance(5s);
        });
        EXPECT_FALSE(wait_for_work(slot, events, manual.now() + 10s, stale, manual));
        mover.join();
        EXPECT_FALSE(stale);
        EXPECT_EQ(manual.now(), runtime::TimePoint{} + 10s);
    }
    {
        SCOPED_TRACE("a cancel and an event both ready: either answer, the event never lost");
        bool ended = false;
        bool continued = false;
        // Both are ready before each call, so a coin toss decides. The loop stops once both
        // answers have been seen; a fair coin would show one side 64 times in a row with a chance
        // of 2 in 2^64.
        for (int i = 0; i < 64 && !(ended && continued); ++i) {
            auto [sender, slot] = make_cancel();
            sender.send();
            ASSERT_TRUE(handle.emit("db-projection-invalidated-event", Json::object()));
            bool stale = false;
            (wait_for_work(slot, events, std::nullopt, stale, *real) ? ended : continued) = true;
            // Holds for either answer: the event was taken from the channel, so it has to be
            // passed on even when the cancel wins.
            EXPECT_TRUE(stale);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(continued);
    }
}

TEST(CycleClass, MarkersAnywhereInTheChainDecideTheClass) {
    const auto unclean = client::marker(client::unclean_job_marker);
    const auto retryable = client::marker(client::retryable_job_marker);
    // The two "both markers" cases swap which marker is the inner error and which the added
    // context, showing that the nesting order does not matter. The case with "!" appended shows
    // that a message must equal the marker, not just contain it.
    const std::vector<std::tuple<const char*, Result<void>, CycleClass>> cases = {
        {"success", Result<void>{}, CycleClass::Succeeded},
        {"unclean", std::unexpected(unclean), CycleClass::UncleanJob},
        {"unclean under a context", std::unexpected(Failure(unclean).context("rclone bisync failed")),
         CycleClass::UncleanJob},
        {"retryable", std::unexpected(Failure(retryable).context("rclone bisync failed")), CycleClass::RetryableJob},
        {"both markers", std::unexpected(Failure(retryable).context(std::string(client::unclean_job_marker))),
         CycleClass::UncleanJob},
        {"both markers the other way",
         std::unexpected(Failure(unclean).context(std::string(client::retryable_job_marker))), CycleClass::UncleanJob},
        {"a marker's text inside a longer text",
         std::unexpected(Failure(std::string(client::retryable_job_marker) + "!")), CycleClass::NeedsAttention},
        {"any other error", std::unexpected(Failure("rclone bisync requires user attention")),
         CycleClass::NeedsAttention},
    };
    for (const auto& [name, result, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(classify_cycle(result), expected);
    }
}

// Checks order, direction and timing in one run: the active context goes first, files cross both
// ways, and nothing runs again until the clock moves.
TEST_F(SyncSessionTest, BothContextsAreBootstrappedActiveFirstAndChangesCrossOnTheNextTurns) {
    put(local(active_context, "a.txt"), "active");
    put(local(other_context, "b.txt"), "other");
    start_session();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    EXPECT_LT(position(bootstrapped(active_context)), position(bootstrapped(other_context)));
    EXPECT_EQ(rclone::testing::read_file(remote(active_context, "a.txt")), "active");
    EXPECT_EQ(rclone::testing::read_file(remote(other_context, "b.txt")), "other");
    // Bootstrapping two roots took a single inventory read; running a root does not cause another.
    EXPECT_EQ(m_reads.load(), 1);

    // Nothing is due until the clock says so: the active root after 30 s,
    // then the other one on its turn.
    put(remote(active_context, "from-library.txt"), "down");
    put(local(other_context, "from-here.txt"), "up");
    // 61 s covers two of the active root's 30 s intervals, yet one synced line is expected below:
    // a missed interval is not made up for.
    m_clock->advance(61s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(other_context)) == 1; }));
    EXPECT_EQ(logged(synced(active_context)), 1u);
    EXPECT_LT(position(synced(active_context)), position(synced(other_context)));
    EXPECT_EQ(rclone::testing::read_file(local(active_context, "from-library.txt")), "down");
    EXPECT_EQ(rclone::testing::read_file(remote(other_context, "from-here.txt")), "up");
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    stop_session();
    EXPECT_TRUE(m_ended);
}

TEST_F(SyncSessionTest, TwentyEventsDuringAnInventoryReadGiveExactlyOneReadAfterIt) {
    // With no context left, no root runs, and the read counter is the only thing that moves.
    sql("UPDATE context SET deleted = true");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered{false};
    // Blocks the first read only; later reads see a count other than 1 and pass straight through.
    m_hold_read = [&, released] {
        if (m_reads.load() != 1) return;
        entered = true;
        released.wait();
    };
    start_session();
    ASSERT_TRUE(session_eventually([&] { return entered.load(); }));
    const auto app = m_app->handle();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(app.emit("db-pool-changes-event", {{"sets", Json::array({{{"name", "pool.context"}}})}}));
    }
    release.set_value();
    // The events came while the first read was held, so they can't be part of it. They collapse
    // into one further read: 1 + 1 = 2.
    ASSERT_TRUE(session_eventually([&] { return m_reads.load() == 2; }));
    // A surplus read would show up only after the count has reached 2, so the test gives it time
    // to appear. The same is done after the third read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_reads.load(), 2);
    // Another pool's changes do not read again; the context pool's do.
    ASSERT_TRUE(app.emit("db-pool-changes-event", {{"sets", Json::array({{{"name", "pool.canvasApp"}}})}}));
    // Only this event may cause a read, taking the count from 2 to 3; had the "pool.canvasApp"
    // changes counted too, it could go beyond.
    ASSERT_TRUE(app.emit("db-pool-snapshot-event", {{"name", "pool.appState"}, {"rows", Json::array()}}));
    ASSERT_TRUE(session_eventually([&] { return m_reads.load() == 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_reads.load(), 3);
}

TEST_F(SyncSessionTest, WithoutTheDatabaseTheInventoryIsTriedAgainUntilTheCancel) {
    auto bare = session_app();
    // An empty function makes the session fall back to `database_inventory`, which finds no
    // `DbState` in the bare application and fails.
    m_settings.read_inventory = nullptr;
    // The retry has to come round by itself here; with the manual clock the test would have to
    // advance it for each attempt.
    m_settings.clock = runtime::real_clock();
    m_settings.inventory_retry = 20ms;
    start_session(bare.handle());
    const std::string line = "[rclone] context inventory unavailable: database is unavailable for rclone sync";
    // Three equal lines mean at least two retries, so a failed read is not the end of the session.
    // The cancel is then what ends it.
    ASSERT_TRUE(session_eventually([&] { return logged(line) >= 3; }));
    stop_session();
    EXPECT_TRUE(m_ended);
    for (const auto& w : warnings()) EXPECT_EQ(w, line);
}

TEST_F(SyncSessionTest, ADeletedContextLeavesTheInventoryAndIsNotSyncedAgain) {
    start_session();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    sql(fmt::format("UPDATE context SET deleted = true WHERE id = '{}'", other_context));
    // Taken before the event, so the wait below looks for exactly one more read. Only then is the
    // clock moved, when the session has already asked for the list without the deleted context.
    const auto reads = m_reads.load();
    ASSERT_TRUE(m_app->handle().emit("db-pool-changes-event", {{"sets", Json::array({{{"name", "pool.context"}}})}}));
    ASSERT_TRUE(session_eventually([&] { return m_reads.load() == reads + 1; }));
    m_clock->advance(121s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) == 1; }));
    // The cache was cleared without a failure, and the other root's turn
    // does not come.
    m_clock->advance(121s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) == 2; }));
    EXPECT_EQ(logged(synced(other_context)), 0u);
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(SyncSessionTest, ARetiredContextIsNeverRunAndItsRetirementAnswersAtOnce) {
    // Retired before the session starts, while its row is still in the database. The inventory
    // therefore lists it, and it is the coordinator that has to refuse it a run.
    ASSERT_TRUE(retire_context_file_sync(m_state, other_context));
    put(local(other_context, "kept.txt"), "here");
    start_session();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(active_context)) == 1; }));
    m_clock->advance(61s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) == 1; }));
    EXPECT_EQ(logged(bootstrapped(other_context)), 0u);
    // The library side was not even created, while the local file is left as it was.
    EXPECT_FALSE(fsys::exists(remote(other_context)));
    EXPECT_EQ(rclone::testing::read_file(local(other_context, "kept.txt")), "here");
    // Unknown and already retired contexts answer ok too.
    EXPECT_TRUE(retire_context_file_sync(m_state, other_context));
    EXPECT_TRUE(retire_context_file_sync(m_state, "dddddddd-0000-4000-8000-000000000000"));
}

TEST_F(SyncSessionTest, ACancelDuringARootInterruptsItAndEndsTheSession) {
    // 400 files of 4 KiB keep the bootstrap busy, so that the stop arrives while it is still
    // running.
    for (int i = 0; i < 400; ++i) put(local(active_context, fmt::format("f/{}.txt", i)), std::string(4096, 'x'));
    start_session();
    // The check file in the context's folder is the sign that the cycle has begun; stopping sooner
    // could end the session before any root ran.
    ASSERT_TRUE(
        session_eventually([&] { return fsys::exists(local(active_context, ".brindlecourt-sync/RCLONE_TEST")); }));
    stop_session();
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(logged(bootstrapped(other_context)), 0u);
    // `run_root` logs a line for each failing class, so an empty list means that the interrupted
    // cycle was not counted as a failure.
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    // Steps of 97 sample files 0, 97, 194, 291 and 388.
    for (int i = 0; i < 400; i += 97) EXPECT_TRUE(fsys::exists(local(active_context, fmt::format("f/{}.txt", i))));
}

TEST_F(SyncSessionTest, ADaemonThatCannotBeRestartedEndsTheSessionWithTheLimitLine) {
    m_refuse_starts = true;
    {
        SlotGuard slot(m_state.shared->process);
        ASSERT_EQ(::kill(static_cast<pid_t>((*slot)->pid()), SIGKILL), 0);
    }
    // Waits until the killed daemon is seen as gone, so the session's first request for a client
    // needs a restart, which the fixture refuses.
    ASSERT_TRUE(session_eventually([&] { return !BC_MUST(current_client(m_state, session_user)); }));
    start_session();
    ASSERT_TRUE(session_eventually([&] { return m_ended.load(); }));
    EXPECT_EQ(logged("[rclone] process restart limit reached: no binary here"), 1u);
    EXPECT_EQ(logged(bootstrapped(active_context)), 0u);
}

// Three kills are made good by restarts and the fourth is not, so the count must run over the
// whole session and not start afresh with each retirement.
TEST_F(SyncSessionTest, TheFourthRestartNeededEndsTheSessionWithTheLimitLine) {
    // Each retired context has the daemon's cache cleared, which needs a
    // daemon: killing it before each retirement costs one restart.
    std::vector<std::string> extra;
    for (int i = 1; i <= 4; ++i) {
        extra.push_back(fmt::format("cccccccc-0000-4000-8000-0000000000b{}", i));
        sql(
            fmt::format("INSERT INTO context (id, title, color, cef_profile_id, user_id) SELECT '{}', 'T', '#112233', "
                        "id, user_id FROM cef_profile WHERE is_default AND user_id = '{}'",
                        extra.back(), session_user));
    }
    // No active context: every root is due at once.
    sql("UPDATE app_state SET active_context_id = NULL WHERE id = 1");
    start_session();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(extra.back())) == 1; }));
    // Gives 0 for an empty slot, which lets the loop below tell "no daemon yet" from a new pid.
    const auto daemon = [&]() -> std::uint32_t {
        SlotGuard slot(m_state.shared->process);
        return *slot ? (*slot)->pid() : 0;
    };
    for (const auto& id : extra) {
        SCOPED_TRACE(id);
        const auto killed = daemon();
        ASSERT_NE(killed, 0u);
        ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
        sql(fmt::format("UPDATE context SET deleted = true WHERE id = '{}'", id));
        ASSERT_TRUE(m_app->handle().emit("db-projection-invalidated-event", Json::object()));
        // No new daemon is awaited after the fourth kill, because the session is expected to end
        // instead.
        if (id == extra.back()) break;
        ASSERT_TRUE(session_eventually([&] { return daemon() != killed && daemon() != 0; }));
    }
    ASSERT_TRUE(session_eventually([&] { return m_ended.load(); }));
    EXPECT_EQ(logged("[rclone] process restart limit reached: rclone process restart attempts exhausted"), 1u);
    // The clear itself was not attempted the fourth time: `clear_cache` returns as soon as it gets
    // no client, so the limit must not be reported as a failed clear as well.
    EXPECT_EQ(logged(
                  "[rclone] failed to clear cache after context retirement: rclone process restart attempts exhausted"),
              0u);
}

// A daemon lost while idle costs no root its turn: the next cycle gets a restarted one, on which
// the library is registered again before the root runs.
TEST_F(SyncSessionTest, ADaemonKilledBetweenCyclesIsReplacedAndTheNextCycleGoesOn) {
    start_session();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    std::uint32_t killed = 0;
    {
        SlotGuard slot(m_state.shared->process);
        killed = (*slot)->pid();
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    // The clock is moved only after the loss is visible; otherwise a cycle could start on the
    // dying daemon and fail as a job.
    ASSERT_TRUE(session_eventually([&] { return !BC_MUST(current_client(m_state, session_user)); }));
    put(remote(active_context, "after.txt"), "crossed");
    m_clock->advance(61s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(other_context)) == 1; }));
    EXPECT_EQ(rclone::testing::read_file(local(active_context, "after.txt")), "crossed");
    {
        SlotGuard slot(m_state.shared->process);
        ASSERT_TRUE(*slot);
        EXPECT_NE((*slot)->pid(), killed);
    }
    // Replacing the daemon is not a warning in itself, and neither root failed on the way.
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(SyncSessionTest, RetirementsRacingTheSessionOnEightThreadsAllAnswer) {
    for (int i = 0; i < 50; ++i) put(local(other_context, fmt::format("f{}.txt", i)), "x");
    start_session();
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Two contexts the session may be running at that moment, and one unknown id per
            // thread. Repeating them for three rounds also retires contexts that are already
            // retired.
            const std::string ids[] = {active_context, other_context,
                                       fmt::format("dddddddd-0000-4000-8000-00000000000{}", t)};
            for (int round = 0; round < 3; ++round) {
                for (const auto& id : ids) {
                    // Failures are counted, not asserted, inside the threads; the checks come
                    // after the join.
                    if (!retire_context_file_sync(m_state, id)) ++failed;
                    ++answered;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads × 3 rounds × 3 ids = 72 answers.
    EXPECT_EQ(answered.load(), 8 * 3 * 3);
    EXPECT_EQ(failed.load(), 0);
    // Both contexts are retired: the session runs nothing more and ends at
    // its stop.
    m_clock->advance(121s);
    stop_session();
    EXPECT_TRUE(m_ended);
    // Only synced lines are ruled out. A bootstrap may have finished before the retirements
    // reached it, so those lines are not checked.
    EXPECT_EQ(logged(synced(active_context)) + logged(synced(other_context)), 0u);
    EXPECT_EQ(rclone::testing::read_file(local(other_context, "f0.txt")), "x");
}

TEST_F(SyncSessionTest, ADaemonKilledDuringABootstrapIsReplacedAndNoFileIsLost) {
    // Leaves one root, so the log lines and the new daemon below can only come from the active
    // context.
    sql("UPDATE context SET deleted = true WHERE id = '" + other_context + "'");
    // 400 files of 64 KiB make 25 MiB, enough work for the kill to fall into the bootstrap.
    for (int i = 0; i < 400; ++i) put(local(active_context, fmt::format("f/{}.bin", i)), std::string(64 * 1024, 'y'));
    std::uint32_t killed = 0;
    {
        SlotGuard slot(m_state.shared->process);
        killed = (*slot)->pid();
    }
    start_session();
    ASSERT_TRUE(
        session_eventually([&] { return fsys::exists(local(active_context, ".brindlecourt-sync/RCLONE_TEST")); }));
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    // The cycle fails as a lost job or a retry; the root is tried after 5 s
    // on a new daemon.
    ASSERT_TRUE(session_eventually([&] {
        // How the loss shows depends on where the kill hits the job, so either line will do.
        return logged("[rclone] root job lost its process; retry scheduled") +
                   logged("[rclone] root temporarily unavailable; retry scheduled: context:" + active_context) >=
               1;
    }));
    // 6 s is past the 5 s retry delay, so the root becomes due again and needs a client.
    m_clock->advance(6s);
    ASSERT_TRUE(session_eventually([&] {
        SlotGuard slot(m_state.shared->process);
        return *slot && (*slot)->pid() != killed;
    }));
    // The retry completes, or asks for attention when the cut resync left
    // files on both sides; either way every file is still here.
    const auto attention = [&] {
        // Counted by prefix, because the rest of the line carries the context and an error text
        // that varies.
        std::size_t n = 0;
        for (const auto& r : m_log->records()) n += r.message.starts_with("[rclone] root requires attention: context:");
        return n;
    };
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(active_context)) + attention() >= 1; }));
    for (int i = 0; i < 400; ++i) {
        // The size is compared too, 64 × 1024 = 65,536 bytes, so a file cut short by the lost
        // daemon would fail as much as a missing one.
        ASSERT_EQ(fsys::file_size(local(active_context, fmt::format("f/{}.bin", i))), 64u * 1024) << i;
    }
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync
