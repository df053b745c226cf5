/*
 * Drives a ShellUiLoop from the test thread against a running shell app whose clock moves only
 * when told to. It first checks a plain post, then a delayed one, and last the shutdown, which has
 * to come at the end because the loop takes no posts after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/cef/ui_loop.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::cef {
namespace {

using namespace std::chrono_literals;

// Counts a death only for the object that holds the pointer last: a move hands it on and clears
// the source, so passing a task around adds nothing.
struct Counted {
    explicit Counted(std::atomic<int>& deaths) : m_deaths(&deaths) {}
    Counted(Counted&& o) noexcept : m_deaths(std::exchange(o.m_deaths, nullptr)) {}
    ~Counted() {
        if (m_deaths) m_deaths->fetch_add(1);
    }
    std::atomic<int>* m_deaths;
};

TEST(ShellUiLoop, RunsPostsOnTheMainThreadAndDelayedOnesByTheShellsClock) {
    auto clock = std::make_shared<runtime::ManualClock>();
    shell::testing::RunningAppOptions options;
    options.clock = clock;
    auto loop_thread = std::make_unique<shell::testing::RunningApp>(std::move(options));
    ShellUiLoop loop(loop_thread->app());
    EXPECT_FALSE(loop.currently_on());

    std::promise<bool> on_main;
    runtime::Task task = [&] { on_main.set_value(loop.currently_on()); };
    ASSERT_TRUE(loop.post(task));
    EXPECT_TRUE(on_main.get_future().get());

    std::promise<void> delayed;
    std::atomic<bool> ran{false};
    runtime::Task later = [&] {
        ran = true;
        delayed.set_value();
    };
    ASSERT_TRUE(loop.post_delayed(later, 250ms));
    loop_thread->on_main([] {});
    // The clock has not moved yet, so the 250 ms are not over.
    EXPECT_FALSE(ran.load());
    clock->advance(250ms);
    // The task captures locals of this test by reference, so the test waits for it before going
    // on.
    delayed.get_future().wait();
    EXPECT_TRUE(ran.load());

    // After shutdown: posts are refused and stay with the caller; a delayed
    // task still waiting is kept for ever, its captures never destroyed.
    std::atomic<int> deaths{0};
    runtime::Task waiting = [c = Counted(deaths)] {};
    ASSERT_TRUE(loop.post_delayed(waiting, 4000ms));
    loop.shutdown();
    runtime::Task refused = [] {};
    EXPECT_FALSE(loop.post(refused));
    EXPECT_TRUE(static_cast<bool>(refused));
    // Passes the deadline of the waiting task, which must neither run nor be destroyed now.
    clock->advance(4000ms);
    loop_thread->on_main([] {});
    EXPECT_EQ(deaths.load(), 0);
    // Only the delayed task counts; the refused one stayed with its caller.
    EXPECT_EQ(loop.ledger().leaked_tasks(), 1u);
}

}  // namespace
}  // namespace bc::platform::cef
