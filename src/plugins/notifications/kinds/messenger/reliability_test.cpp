// The worker under a flood, a slow or failing database, faults in one
// event's handling, many enqueuing threads, and an application let go while
// its worker is busy.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/testing_worker.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

using Events = std::vector<std::string>;
using HookAnswer = std::optional<std::optional<Result<query::Rows>>>;

// Holds every query until opened.
class Gate {
public:
    // Announces itself before blocking, which is what wait_for_holder looks for. Once the gate is
    // open the predicate holds at once, so later queries pass straight through.
    void wait() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Until a query is held (10 s at most).
    bool wait_for_holder() {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so a query that arrived before this call is
        // not missed. A timeout returns false, so the test fails instead of hanging.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting > 0; });
    }
    // There is no way back: a gate stays open, and a test that needs another hold makes a new one.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    // Guards both m_waiting and m_open, which the worker's thread and the test's thread touch.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Counts the calls of wait so far and is never lowered, so it does not tell how many are
    // blocked now.
    int m_waiting = 0;
    bool m_open = false;
};

using MessengerWorker = messenger::testing::MessengerWorkerTest;

// The gate opens only after the sending loop, so an enqueue that waited for room would never
// return and the test would hang.
TEST_F(MessengerWorker, AFloodWhileTheWorkerIsHeldKeepsTheQueueBoundedAndEnqueueNeverWaits) {
    add_chat("c0000000-0000-4000-8000-00000000000b", messenger::testing::worker_auth, "nowhere", R"({"title":"X"})");
    Gate gate;
    // Returning an empty answer after the wait lets the query go on to the database; the hook only
    // delays it.
    pg.set_hook([&gate](std::string_view, const query::Params&) -> HookAnswer {
        gate.wait();
        return std::nullopt;
    });
    constexpr int flood = 100000;
    std::chrono::nanoseconds longest{0};
    for (int i = 0; i < flood; ++i) {
        const auto start = std::chrono::steady_clock::now();
        send(Notification{message("msg:1:nowhere:" + std::to_string(i), i, "x", "nowhere")});
        // The longest time is recorded and printed but not checked, so a slow machine does not
        // fail the test.
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        if (i == 0) {
            // Waiting here, before the second event is sent, fixes the counts below: one event is
            // with the worker, and all the others compete for the queue.
            ASSERT_TRUE(gate.wait_for_holder()) << "the worker took the first event";
        }
    }
    // The first event is in the worker's hands; the queue holds the bound.
    EXPECT_EQ(testing::queued(app()), queue_capacity);
    const double longest_us = std::chrono::duration<double, std::micro>(longest).count();
    RecordProperty("longest_enqueue_us", std::to_string(longest_us));
    std::printf("longest of %d enqueues: %.1f us\n", flood, longest_us);
    // Thousands of events are dropped, yet the burst gives a single line; the total follows once
    // the queue has drained.
    EXPECT_EQ(lines_of("WARN [enqueue]"), (Events{"WARN [enqueue] notification queue is full, dropping events"}));

    gate.open();
    // Each queued event still costs its query.
    settle(std::chrono::seconds(120));
    EXPECT_EQ(testing::queued(app()), 0u);
    // Of the 100000 events one was held by the worker and queue_capacity were queued; the rest
    // must all appear in this one total.
    EXPECT_EQ(lines_of("WARN [enqueue]"),
              (Events{"WARN [enqueue] dropped " + std::to_string(flood - 1 - static_cast<int>(queue_capacity)) +
                      " event(s) while the queue was full"}));
    // One query for the held event and one for each queued event, so a dropped event never reached
    // the database.
    EXPECT_EQ(pg.queries(), 1 + static_cast<int>(queue_capacity));
    EXPECT_EQ(short_events(), Events{});
    EXPECT_TRUE(center::list(app()).empty()) << "the journal is unchanged";

    // The next burst warns again.
    pg.set_hook({});
    send(Notification{message("msg:after", 1, "after")});
    settle();
    EXPECT_EQ(short_events(), (Events{"published msg:after after"}));
}

// The sleep runs inside the hook, on the worker's side, so the senders would notice it only if
// enqueue waited for the worker.
TEST_F(MessengerWorker, ASlowDatabaseHoldsOnlyTheWorker) {
    std::atomic<int> slowed{0};
    pg.set_hook([this, &slowed](std::string_view, const query::Params&) -> HookAnswer {
        // fetch_add returns the value before the addition, so only the first query sleeps and the
        // later ones run at normal speed.
        if (slowed.fetch_add(1) == 0) {
            auto slept = pg.readonly("SELECT pg_sleep(4)::text AS slept");
            EXPECT_TRUE(slept.has_value()) << slept.error().to_string();
        }
        return std::nullopt;
    });
    const auto start = std::chrono::steady_clock::now();
    send(Notification{message("m1", 1, "one")});
    send(Notification{message("m2", 2, "two")});
    send(NotificationEdited{message("m1", 1, "one edited")});
    const auto enqueued = std::chrono::steady_clock::now() - start;
    // The limit lies well below the 4 s sleep, so the check fails if even one enqueue waits for
    // it.
    EXPECT_LT(enqueued, std::chrono::seconds(2)) << "enqueue returned while the database slept";
    settle();
    // Shows that the sleep really took place; without it the short enqueue time would prove
    // nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(short_events(), (Events{"published m1 one", "published m2 two", "updated m1 one edited"}));
    EXPECT_EQ(kind_logs(), Events{});
}

TEST_F(MessengerWorker, EventsWhoseQueryFailsAreDroppedWithOneWarningEachAndTheNextOnesPublish) {
    std::atomic<int> asked{0};
    pg.set_hook([this, &asked](std::string_view, const query::Params&) -> HookAnswer {
        const int n = ++asked;
        // The hook runs before its query, so the right is already missing for query 2 and is back
        // for query 4. Queries 2 and 3 are refused, which is why m2 and m3 are lost.
        if (n == 2) pg.exec("REVOKE SELECT ON messenger_added_chat FROM brindlecourt_reader");
        if (n == 4) pg.exec("GRANT SELECT ON messenger_added_chat TO brindlecourt_reader");
        return std::nullopt;
    });
    for (int i = 1; i <= 5; ++i) send(Notification{message("m" + std::to_string(i), i, "t" + std::to_string(i))});
    settle();
    EXPECT_EQ(short_events(), (Events{"published m1 t1", "published m4 t4", "published m5 t5"}));
    const std::string refused =
        "WARN [resolve] failed to resolve target: the read-only query was refused: "
        "permission denied for table messenger_added_chat";
    EXPECT_EQ(kind_logs(), (Events{refused, refused}));
    // Five events and five queries: a refused query is not tried again.
    EXPECT_EQ(asked.load(), 5) << "no event handled twice";
    // Dropped, not registered: their removal dismisses nothing.
    send(NotificationsDeleted{messages({2, 3})});
    settle();
    EXPECT_EQ(short_events(), Events{});
}

TEST_F(MessengerWorker, AnExceptionInOneEventIsLoggedAndTheNextIsHandled) {
    std::atomic<int> asked{0};
    pg.set_hook([&asked](std::string_view, const query::Params&) -> HookAnswer {
        // Throws only for the first query. If the exception escaped the handling of its event, m2
        // would not be published.
        if (++asked == 1) throw std::runtime_error("the query function broke");
        return std::nullopt;
    });
    send(Notification{message("m1", 1, "lost")});
    send(Notification{message("m2", 2, "kept")});
    settle();
    EXPECT_EQ(short_events(), (Events{"published m2 kept"}));
    EXPECT_EQ(take_logs("brindlecourt_lib::plugins::notifications::kinds::messenger::lifecycle"),
              (Events{"ERROR [process] the query function broke"}));
}

// Events of different threads may interleave freely; only the order within each thread is checked.
TEST_F(MessengerWorker, ManyThreadsEnqueueAtOnceAndEachThreadsOrderIsKept) {
    // No database: each event's order of handling is seen by the query.
    std::mutex mutex;
    std::vector<std::string> handled;
    pg.set_hook([&](std::string_view, const query::Params& params) -> HookAnswer {
        std::lock_guard lock(mutex);
        // The third query parameter carries the chat id, which here encodes the sender and its
        // counter, such as "3:17" for thread 3, event 17.
        handled.push_back(params.at(2).get<std::string>());
        // The outer optional is set and the inner one is empty, so the hook itself answers, as if
        // there were no database, and no query runs. A plain nullopt would let the query through.
        return std::optional<Result<query::Rows>>(std::nullopt);
    });
    std::atomic<int> observed{0};
    testing::observe(app(),
                     [&observed](const NotificationEvent&) { observed.fetch_add(1, std::memory_order_relaxed); });
    constexpr int threads = 8;
    // Makes 4000 events in all. Every one must be handled, so raising either number can fail the
    // test once the queue fills and drops some.
    constexpr int per_thread = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < per_thread; ++i) {
                send(Notification{message("k" + std::to_string(t) + ":" + std::to_string(i), i, "x",
                                          std::to_string(t) + ":" + std::to_string(i))});
            }
        });
    }
    // All senders must have finished before settle, or events could still arrive after it
    // returned.
    for (auto& s : senders) s.join();
    settle();
    EXPECT_EQ(observed.load(), threads * per_thread);
    std::lock_guard lock(mutex);
    ASSERT_EQ(handled.size(), static_cast<std::size_t>(threads * per_thread));
    std::map<int, int> next;
    for (const auto& peer : handled) {
        const int t = std::stoi(peer.substr(0, peer.find(':')));
        const int i = std::stoi(peer.substr(peer.find(':') + 1));
        // A thread's entry starts at 0 and must rise by one each time, so a gap, a repeat or a
        // swap within a thread fails here.
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

TEST_F(MessengerWorker, AnApplicationLetGoWhileItsWorkerHoldsAnEventEndsThereAndItsQueueIsDropped) {
    Gate gate;
    pg.set_hook([&gate](std::string_view, const query::Params&) -> HookAnswer {
        gate.wait();
        return std::optional<Result<query::Rows>>(std::nullopt);
    });
    auto built = platform::shell::Builder().build({});
    ASSERT_TRUE(built) << built.error().to_string();
    // Held in an optional so that reset can destroy the application in the middle of the test.
    std::optional<platform::shell::App> other(std::move(*built));
    // A weak handle does not keep the application alive, so it can tell when the application is
    // gone.
    const platform::shell::WeakAppHandle gone = other->handle().downgrade();
    // The worker holds the first event and the other two stay queued; those two must vanish with
    // the application.
    for (int i = 0; i < 3; ++i) {
        enqueue(other->handle(), Notification{message("other:" + std::to_string(i), i, "x")});
    }
    ASSERT_TRUE(gate.wait_for_holder()) << "the other application's worker took its first event";
    // The worker's event now holds the last handle: the application and its
    // intake go on the worker's own thread when the event is done.
    other.reset();
    // Opened only after the reset, so the application is let go while its event is still in
    // progress.
    gate.open();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The application ends on another thread at a moment the test cannot know, so it polls, for at
    // most 10 s.
    while (gone.lock() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(gone.lock().has_value()) << "the application outlived its worker's event";
    EXPECT_EQ(pg.queries(), 1) << "events queued for an application that is gone were handled";

    // This test's own application keeps its worker.
    pg.set_hook({});
    send(Notification{message("mine", 1, "mine")});
    settle();
    EXPECT_EQ(short_events(), (Events{"published mine mine"}));
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
