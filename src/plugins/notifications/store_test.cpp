/*
 * Drives the journal through its public operations and checks the outcome through their results,
 * the listing and snapshots. Four tests follow small, fixed sequences whose order of calls
 * matters, since each step builds on the state the last one left. The final test runs random
 * operations from several threads and checks only what must hold for any interleaving. Every test
 * makes its own store, so none sees another's entries.
 */
#include "plugins/notifications/store.hpp"

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bc::plugins::notifications::store {
namespace {

using envelope::Audience;
using envelope::Dedup;
using envelope::NotificationEnvelope;
using envelope::Origin;

// With the defaults an entry is app-owned, so a change of owner forgets it, and storing its id a
// second time is a duplicate.
NotificationEnvelope entry(std::string id, Dedup dedup = Dedup::Once, Origin origin = Origin::App,
                           Audience audience = Audience::everyone()) {
    NotificationEnvelope out;
    out.id = std::move(id);
    out.audience = std::move(audience);
    out.origin = origin;
    out.dedup = dedup;
    out.content.title = "v1";
    return out;
}

// The order is kept, so comparing the result also checks the order of the envelopes.
std::vector<std::string> ids_of(const std::vector<NotificationEnvelope>& envelopes) {
    std::vector<std::string> out;
    for (const auto& e : envelopes) out.push_back(e.id);
    return out;
}

TEST(NotificationStore, KeepsTheNewest2048CountingDismissedAndDropsSilently) {
    NotificationStore store;
    // This fills the journal exactly to its bound: nothing is evicted yet and n0 is still there to
    // be dismissed.
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(store.take(entry("n" + std::to_string(i))), Taken::Inserted);
    EXPECT_EQ(store.snapshot().order.size(), 2048u);
    // dismiss takes a span, which owns nothing, so the ids live in a named vector.
    const std::vector<std::string> first = {"n0"};
    EXPECT_EQ(store.dismiss(first).size(), 1u);
    store.defer("ctx", "n1");
    // The 2,049th pushes the oldest out, dismissed or not.
    ASSERT_EQ(store.take(entry("n2048")), Taken::Inserted);
    auto snapshot = store.snapshot();
    EXPECT_EQ(snapshot.order.size(), 2048u);
    EXPECT_EQ(snapshot.order.front(), "n1");
    EXPECT_FALSE(store.contains("n0"));
    // A raise protects from eviction; an update in place does not.
    ASSERT_EQ(store.take(entry("n1", Dedup::Replace)), Taken::ReplacedLive);
    // After the raise of n1 the order runs n2, n3 and so on to n2048, n1. The update leaves n2 at
    // the front, so the next insert evicts it.
    EXPECT_TRUE(store.update_in_place(entry("n2")));
    ASSERT_EQ(store.take(entry("n2049")), Taken::Inserted);
    EXPECT_TRUE(store.contains("n1"));
    EXPECT_FALSE(store.contains("n2"));
    EXPECT_EQ(store.snapshot().order.back(), "n2049");
    // The evicted n2 never left ctx's queue; n1 is still known there.
    store.defer("ctx", "n2");
    // defer takes n2 without looking it up, so the queue is n1, n2, and the lookup on the way out
    // leaves n1.
    EXPECT_EQ(ids_of(store.take_deferred_for("ctx")), (std::vector<std::string>{"n1"}));
}

TEST(NotificationStore, ReplaceRaisesAndClearsDismissalWhileUpdateKeepsBoth) {
    NotificationStore store;
    for (const char* id : {"a", "b", "c"}) store.take(entry(id));
    const std::vector<std::string> b = {"b"};
    ASSERT_EQ(store.dismiss(b).size(), 1u);
    // The newest comes first, and b is hidden while it keeps its place in the order.
    EXPECT_EQ(ids_of(store.list()), (std::vector<std::string>{"c", "a"}));
    auto changed = entry("b");
    changed.content.title = "v2";
    EXPECT_TRUE(store.update_in_place(changed));
    EXPECT_EQ(store.snapshot().order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ids_of(store.list()), (std::vector<std::string>{"c", "a"}));
    // This must come before the replace below: it shows that a repeat does not revive b, which is
    // still dismissed for the next line.
    EXPECT_EQ(store.take(entry("b", Dedup::Once)), Taken::Duplicate);
    EXPECT_EQ(store.take(entry("b", Dedup::Replace)), Taken::ReplacedDismissed);
    EXPECT_EQ(store.take(entry("a", Dedup::Replace)), Taken::ReplacedLive);
    // From a, b, c the raise of b gives a, c, b, and the raise of a then gives c, b, a.
    EXPECT_EQ(store.snapshot().order, (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(ids_of(store.list()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(store.update_in_place(entry("zz")));
    EXPECT_FALSE(store.contains("zz"));
}

TEST(NotificationStore, DeferredQueuesHoldFiveWithoutRepeatsAndSkipGoneEntries) {
    NotificationStore store;
    for (int i = 1; i <= 7; ++i) store.take(entry("d" + std::to_string(i)));
    for (int i = 1; i <= 6; ++i) store.defer("ctx", "d" + std::to_string(i));
    store.defer("ctx", "d4");  // a repeat changes nothing
    // The sixth id pushed d1 out. The repeat of d4 neither moved it nor pushed out another.
    EXPECT_EQ(store.snapshot().deferred.at("ctx"), (std::vector<std::string>{"d2", "d3", "d4", "d5", "d6"}));
    const std::vector<std::string> d5 = {"d5"};
    store.dismiss(d5);
    // d5 was still queued but is dismissed, so it is skipped; the rest come oldest first.
    EXPECT_EQ(ids_of(store.take_deferred_for("ctx")), (std::vector<std::string>{"d2", "d3", "d4", "d6"}));
    EXPECT_TRUE(store.take_deferred_for("ctx").empty());
    EXPECT_TRUE(store.take_deferred_for("never").empty());
    // The first take removed the queue with d5 in it, and asking for an unknown context created
    // none.
    EXPECT_TRUE(store.snapshot().deferred.empty());
}

TEST(NotificationStore, AChangeOfOwnerForgetsAppEntriesAndKeepsSystemOnesInOrder) {
    NotificationStore store;
    // Two system and three app entries are mixed, so the change of owner has to remove from
    // between the ones that stay.
    store.take(entry("s1", Dedup::Once, Origin::System));
    store.take(entry("a1", Dedup::Once, Origin::App, Audience::context("c1")));
    store.take(entry("s2", Dedup::Once, Origin::System));
    store.take(entry("a2"));
    store.take(entry("a3"));
    const std::vector<std::string> a3 = {"a3"};
    store.dismiss(a3);
    store.defer("c1", "a1");
    store.defer("c1", "s2");
    store.defer("c2", "a2");
    EXPECT_TRUE(store.claim_for("u1").empty());  // the first owner adopts all
    // The same owner claiming again returns early and forgets nothing.
    EXPECT_TRUE(store.claim_for("u1").empty());
    auto refs = store.claim_for("u2");
    // The refs come in the map's unspecified order, so they are compared as a set.
    std::set<std::string> dropped;
    for (const auto& ref : refs) dropped.insert(ref.id + (ref.audience == Audience::context("c1") ? "@c1" : ""));
    // a3 is forgotten as well, but it was dismissed and so gives no ref.
    EXPECT_EQ(dropped, (std::set<std::string>{"a1@c1", "a2"}));
    const auto snapshot = store.snapshot();
    EXPECT_EQ(snapshot.order, (std::vector<std::string>{"s1", "s2"}));
    // c1 loses a1 and keeps s2. The queue of c2 held just a2, so it goes entirely.
    EXPECT_EQ(snapshot.deferred, (std::map<std::string, std::vector<std::string>>{{"c1", {"s2"}}}));
    EXPECT_EQ(snapshot.owner, "u2");
}

// Random operations from eight threads; the invariants hold at the end (and
// TSan, in build-tsan, watches the lock).
TEST(NotificationStore, InvariantsHoldUnderEightThreadsOfRandomOperations) {
    NotificationStore store;
    constexpr int threads = 8;
    constexpr int operations = 10000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The store is shared by reference and must outlive the joins below; t is copied because
        // the loop goes on changing it.
        workers.emplace_back([&store, t] {
            // Each thread has its own fixed seed, so its sequence of picks repeats from run to
            // run, though the interleaving does not.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
            for (int i = 0; i < operations; ++i) {
                // The 3,000 possible ids exceed the bound of 2,048, so the journal has room to
                // overflow.
                const std::string id = "n" + std::to_string(pick(3000));
                const std::string context = "c" + std::to_string(pick(4));
                // A listing copies the whole journal: kept rare, so the
                // mutations interleave densely.
                const int op = pick(64) == 0 ? 8 : pick(8);
                // pick(8) gives 0 to 7, so case 8 is reached only through the 1 in 64 pick.
                switch (op) {
                    case 0: store.take(entry(id, Dedup::Once, pick(4) == 0 ? Origin::System : Origin::App)); break;
                    // The replacement has the default app origin, so it can turn a system entry
                    // into an app-owned one.
                    case 1: store.take(entry(id, Dedup::Replace)); break;
                    case 2: store.update_in_place(entry(id)); break;
                    case 3: {
                        const std::vector<std::string> ids = {id, "n" + std::to_string(pick(3000))};
                        store.dismiss(ids);
                        break;
                    }
                    case 4: store.defer(context, id); break;
                    case 5: store.take_deferred_for(context); break;
                    case 6: (void)store.contains(id); break;
                    // Mostly u0 claims again, which changes nothing. One claim in 200 picks
                    // between u0 and u1, so about one in 400 names u1.
                    case 7: store.claim_for("u" + std::to_string(pick(200) == 0 ? pick(2) : 0)); break;
                    case 8: (void)store.list(); break;
                }
            }
        });
    }
    // Every thread has to end before the snapshot, so that it shows the final state.
    for (auto& worker : workers) worker.join();
    const auto snapshot = store.snapshot();
    std::vector<std::string> order_sorted = snapshot.order;
    std::sort(order_sorted.begin(), order_sorted.end());
    // Equal lists mean the order and the map hold the same ids, with none left behind in either.
    EXPECT_EQ(order_sorted, snapshot.keys);
    EXPECT_EQ(std::set<std::string>(order_sorted.begin(), order_sorted.end()).size(), order_sorted.size());
    EXPECT_LE(snapshot.order.size(), max_entries);
    // Only length and repeats are checked, because a queue may rightly name an evicted id.
    for (const auto& [context, queue] : snapshot.deferred) {
        SCOPED_TRACE(context);
        EXPECT_LE(queue.size(), max_deferred_per_context);
        EXPECT_EQ(std::set<std::string>(queue.begin(), queue.end()).size(), queue.size());
    }
}

}  // namespace
}  // namespace bc::plugins::notifications::store
