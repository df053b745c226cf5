/*
 * Checks that shutdown hooks run once and in order, can be withdrawn beforehand, and may call
 * remove() while they run. The hooks record their runs in locals captured by reference, so those
 * locals are declared before the runtime and outlive it.
 */
#include "runtime/shutdown_hooks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bc::runtime {
namespace {

TEST(ShutdownHooks, RunOnceAtShutdownUnlessRemoved) {
    std::vector<std::string> ran;
    ShutdownHook removed;
    {
        Runtime rt({.name = "t-hooks"});
        (void)on_shutdown(rt, [&] { ran.push_back("first"); });
        removed = on_shutdown(rt, [&] { ran.push_back("removed"); });
        (void)on_shutdown(rt, [&] { ran.push_back("second"); });
        EXPECT_TRUE(removed.remove());
        EXPECT_FALSE(removed.remove());
        EXPECT_TRUE(ran.empty());
        rt.shutdown();
        // Hooks run inside shutdown() on this thread, so the list can be read without waiting.
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
        // Registered after the shutdown: runs at once.
        (void)on_shutdown(rt, [&] { ran.push_back("late"); });
        EXPECT_EQ(ran.size(), 3u);
    }
    // The destroyed runtime's hooks are gone; removing is still safe.
    EXPECT_FALSE(removed.remove());
    EXPECT_EQ(ran.back(), "late");
}

TEST(ShutdownHooks, AHookThatRemovesItselfOrAnotherDoesNotDeadlock) {
    Runtime rt({.name = "t-hooks2"});
    // Shared and filled in later, because the first hook is registered before the second one's
    // ticket exists.
    auto other = std::make_shared<ShutdownHook>();
    int runs = 0;
    (void)on_shutdown(rt, [&, other] {
        ++runs;
        EXPECT_FALSE(other->remove());  // already taken out to run
    });
    *other = on_shutdown(rt, [&] { ++runs; });
    rt.shutdown();
    // The first hook runs first, yet cannot stop the second: shutdown took both out of the table
    // before calling either.
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace bc::runtime
