// The contract of the engine's UI loop: where tasks run, in which order, after
// which delay, and what becomes of a task posted after shutdown.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

using namespace std::chrono_literals;

template <class H>
class ContractLoop : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractLoop, ContractEngines, EngineNames);

// Writes its name when run (noting a run off the UI thread) and counts its
// destruction.
class LoopTask final : public Task {
public:
    LoopTask(std::vector<std::string>* ran, std::string name, std::shared_ptr<int> destroyed = nullptr)
        : m_ran(ran), m_name(std::move(name)), m_destroyed(std::move(destroyed)) {}
    ~LoopTask() override {
        if (m_destroyed) ++*m_destroyed;
    }
    void execute() override {
        m_ran->push_back(cef_currently_on(ThreadId::ui) ? m_name : m_name + " off the UI thread");
    }

private:
    std::vector<std::string>* m_ran;
    std::string m_name;
    std::shared_ptr<int> m_destroyed;
};

TYPED_TEST(ContractLoop, TasksRunOnTheUiThreadInPostOrderNeverInline) {
    EXPECT_TRUE(cef_currently_on(ThreadId::ui)) << "cases run on the UI thread";
    std::vector<std::string> ran;
    auto destroyed = std::make_shared<int>(0);
    ASSERT_TRUE(cef_post_task(ThreadId::ui, make_ref<LoopTask>(&ran, "first", destroyed)));
    bool elsewhere_on_ui = true;
    std::thread other([&] {
        elsewhere_on_ui = cef_currently_on(ThreadId::ui);
        EXPECT_TRUE(cef_post_task(ThreadId::ui, make_ref<LoopTask>(&ran, "second", destroyed)));
    });
    other.join();
    EXPECT_FALSE(elsewhere_on_ui);
    ASSERT_TRUE(cef_post_task(ThreadId::ui, make_ref<LoopTask>(&ran, "third", destroyed)));
    EXPECT_TRUE(ran.empty()) << "a post from the UI thread runs later, not inline";

    EXPECT_TRUE(this->wait([&] { return ran.size() == 3 && *destroyed == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

TYPED_TEST(ContractLoop, DelayedTasksRunByDeadlineAndNotBeforeTheirDelay) {
    const auto clock = installed_engine()->loop().clock();
    std::vector<std::string> ran;
    std::vector<runtime::TimePoint> at;
    struct Stamp final : Task {
        Stamp(std::vector<std::string>* ran, std::vector<runtime::TimePoint>* at, std::string name,
              std::shared_ptr<runtime::Clock> clock)
            : ran(ran), at(at), name(std::move(name)), clock(std::move(clock)) {}
        void execute() override {
            ran->push_back(name);
            at->push_back(clock->now());
        }
        std::vector<std::string>* ran;
        std::vector<runtime::TimePoint>* at;
        std::string name;
        std::shared_ptr<runtime::Clock> clock;
    };
    const auto posted = clock->now();
    ASSERT_TRUE(cef_post_delayed_task(ThreadId::ui, make_ref<Stamp>(&ran, &at, "250 ms", clock), 250));
    ASSERT_TRUE(cef_post_delayed_task(ThreadId::ui, make_ref<Stamp>(&ran, &at, "50 ms", clock), 50));
    ASSERT_TRUE(cef_post_delayed_task(ThreadId::ui, make_ref<Stamp>(&ran, &at, "negative", clock), -5));

    ASSERT_TRUE(this->wait([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"negative", "50 ms", "250 ms"}));
    EXPECT_GE(at[1] - posted, 50ms);
    EXPECT_GE(at[2] - posted, 250ms);
}

TYPED_TEST(ContractLoop, AfterShutdownEveryPostIsRefusedAndItsTaskKeptUndestroyed) {
    auto engine = installed_engine();
    const std::size_t leaked = engine->counts().leaked_tasks;
    engine->shutdown();
    EXPECT_TRUE(engine->is_shut_down());

    std::vector<std::string> ran;
    auto destroyed = std::make_shared<int>(0);
    EXPECT_FALSE(cef_post_task(ThreadId::ui, make_ref<LoopTask>(&ran, "refused", destroyed)));
    EXPECT_FALSE(cef_post_delayed_task(ThreadId::ui, make_ref<LoopTask>(&ran, "refused, delayed", destroyed), 50));
    std::thread other(
        [&] { EXPECT_FALSE(cef_post_task(ThreadId::ui, make_ref<LoopTask>(&ran, "refused", destroyed))); });
    other.join();

    this->wait([] { return false; }, 300ms);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(*destroyed, 0) << "a refused task may own engine objects: it is never destroyed";
    EXPECT_EQ(engine->counts().leaked_tasks, leaked + 3);
}

}  // namespace
}  // namespace bc::platform::cef::contract
