/*
 * Tests task posting, object lifetime, the engine slot, values and title cutting without a
 * browser. The fixture installs an engine over a standalone loop and a manual clock; in pumped
 * mode the test's own thread is the UI thread, tasks run inside pump() and time moves only through
 * advance(). One test starts a real UI thread instead. The installed engine is shared by the whole
 * process and the slot takes only one, so tests that install an engine must take it out again.
 * Witness objects captured by tasks show whether, and on which thread, a task's contents are
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/cef/engine.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::cef {
namespace {

using namespace std::chrono_literals;

// An engine with nothing but tasks, over a standalone loop.
class TaskOnlyEngine final : public Engine {
public:
    using Engine::Engine;
    // The factories and managers answer null because no test here asks the installed engine for a
    // view, window, context or manager; what is tested lives in the Engine base and the loop.
    RefPtr<BrowserView> browser_view_create(RefPtr<Client>, std::string_view, const BrowserSettings&,
                                            RefPtr<RequestContext>, RefPtr<BrowserViewDelegate>) override {
        return nullptr;
    }
    RefPtr<Window> window_create_top_level(RefPtr<WindowDelegate>) override { return nullptr; }
    RefPtr<RequestContext> request_context_create_context(const RequestContextSettings&,
                                                          RefPtr<RequestContextHandler>) override {
        return nullptr;
    }
    RefPtr<PreferenceManager> preference_manager_get_global() override { return nullptr; }
    RefPtr<ProfileManager> profile_manager_get_global() override { return nullptr; }
    RefPtr<PasswordManager> password_manager_get_global() override { return nullptr; }
    RefPtr<ExtensionManager> extension_manager_get_global() override { return nullptr; }
    RefPtr<NotificationManager> notification_manager_get_global() override { return nullptr; }
};

// Counts its destructions; says on which thread the last one ran.
struct Witness final : RefCounted {
    explicit Witness(std::atomic<int>& deaths, std::atomic<std::thread::id>* where = nullptr)
        : m_deaths(deaths), m_where(where) {}
    ~Witness() override {
        // Stored before the count goes up, so a reader that sees the new count also sees the
        // thread that belongs to it.
        if (m_where) m_where->store(std::this_thread::get_id());
        m_deaths.fetch_add(1);
    }
    // Refers to a counter in the test body, which must outlive any witness that can still be
    // destroyed.
    std::atomic<int>& m_deaths;
    std::atomic<std::thread::id>* m_where;
};

class CoreTest : public ::testing::Test {
protected:
    // Leaves the loop unstarted: each test picks pumped or threaded mode, and one case needs a
    // loop that was not started at all. The assertion fails when an earlier test left its engine
    // in the slot.
    void SetUp() override {
        loop = std::make_shared<StandaloneUiLoop>(clock);
        engine = std::make_shared<TaskOnlyEngine>(loop);
        ASSERT_TRUE(install_engine(engine));
    }
    void TearDown() override { uninstall_engine(); }

    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<StandaloneUiLoop> loop;
    std::shared_ptr<TaskOnlyEngine> engine;
};

TEST_F(CoreTest, PostsRunOnTheUiThreadInOrderAndDelayedOnesByTheClock) {
    loop->start_pumped();
    EXPECT_TRUE(cef_currently_on(ThreadId::ui));
    std::vector<std::string> ran;
    // The later one is posted first, so the expected order can only come from the due times and
    // not from the order of posting.
    ASSERT_TRUE(cef_post_delayed_task(ThreadId::ui, make_task([&] { ran.push_back("4000"); }), 4000));
    ASSERT_TRUE(cef_post_delayed_task(ThreadId::ui, make_task([&] { ran.push_back("50"); }), 50));
    ASSERT_TRUE(cef_post_task(ThreadId::ui, make_task([&] { ran.push_back("a"); })));
    ASSERT_TRUE(cef_post_task(ThreadId::ui, make_task([&] { ran.push_back("b"); })));
    EXPECT_TRUE(ran.empty());  // posted even on the UI thread
    loop->pump();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    // The steps add up to the due times: at 49 ms nothing new may run, 1 ms more reaches 50, and
    // 3950 more reaches 4000.
    clock->advance(49ms);
    loop->pump();
    EXPECT_EQ(ran.size(), 2u);
    clock->advance(1ms);
    loop->pump();
    clock->advance(3950ms);
    loop->pump();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "50", "4000"}));
}

TEST_F(CoreTest, ARefusedTaskIsKeptForEverAndCounted) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // The lambdas capture the fixture by reference, so prepare() acts on the loop made for its own
    // case further down and not on the one that existed when the table was built.
    std::vector<Case> cases = {
        {"before start", [] {}},
        {"refusing",
         [&] {
             loop->start_pumped();
             loop->set_refuse_posts(true);
         }},
        {"after shutdown",
         [&] {
             loop->start_pumped();
             loop->shutdown();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slot still holds the engine of SetUp or of the previous case, and a second install
        // would be refused. A new engine also starts its leak count at zero, so 2 is exact for
        // each case.
        uninstall_engine();
        loop = std::make_shared<StandaloneUiLoop>(clock);
        engine = std::make_shared<TaskOnlyEngine>(loop);
        ASSERT_TRUE(install_engine(engine));
        c.prepare();
        std::atomic<int> deaths{0};
        auto witness = make_ref<Witness>(deaths);
        bool ran = false;
        // Each lambda holds its own reference to the witness. Destroying a refused task would
        // release that reference, which the death count makes visible.
        EXPECT_FALSE(cef_post_task(ThreadId::ui, make_task([&ran, witness] { ran = true; })));
        EXPECT_FALSE(cef_post_delayed_task(ThreadId::ui, make_task([&ran, witness] { ran = true; }), 250));
        // Drops the test's own reference, so only the two refused tasks keep the witness alive; a
        // count of 0 then proves that neither was destroyed.
        witness.reset();
        loop->pump();
        EXPECT_FALSE(ran);
        EXPECT_EQ(deaths.load(), 0);
        // One for the immediate post and one for the delayed post.
        EXPECT_EQ(engine->counts().leaked_tasks, 2u);
    }
}

TEST_F(CoreTest, ADroppedTaskIsDestroyedUnrunOnTheUiThread) {
    loop->start_thread();
    // The next post is accepted, so it returns true, but its task never runs. Only one is dropped;
    // the second post below runs normally.
    loop->drop_next_accepted(1);
    std::atomic<int> deaths{0};
    std::atomic<std::thread::id> where{};
    std::atomic<bool> ran{false};
    {
        // The inner scope ends the test's own reference. Whichever side lets go last, the
        // destruction must happen on the UI thread: directly when the dropped task is last, or
        // sent there when this scope is.
        auto witness = make_ref<Witness>(deaths, &where);
        ASSERT_TRUE(cef_post_task(ThreadId::ui, make_task([&ran, witness] { ran = true; })));
    }
    std::promise<std::thread::id> ui;
    // Runs on the loop's thread and reports its id; get() below waits for it, so the loop has
    // moved past the dropped task by then.
    ASSERT_TRUE(cef_post_task(ThreadId::ui, make_task([&] { ui.set_value(std::this_thread::get_id()); })));
    const auto ui_id = ui.get_future().get();
    // Shut down before the checks, so that the counters are read after the loop has finished its
    // work.
    loop->shutdown();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(where.load(), ui_id);
}

TEST_F(CoreTest, ALastReleaseOffTheUiThreadDestroysOnTheUiThreadOrNeverAfterShutdown) {
    loop->start_pumped();
    const auto ui = std::this_thread::get_id();
    std::atomic<int> deaths{0};
    std::atomic<std::thread::id> where{};
    // Moves the only reference into another thread and joins it, so the last release has surely
    // happened off the UI thread when this returns.
    auto released_elsewhere = [&] {
        auto witness = make_ref<Witness>(deaths, &where);
        std::thread([w = std::move(witness)]() mutable { w.reset(); }).join();
    };

    released_elsewhere();
    // The release alone destroys nothing; the destruction waits for the next pump.
    EXPECT_EQ(deaths.load(), 0);
    loop->pump();
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(where.load(), ui);

    // On the UI thread itself: at once.
    make_ref<Witness>(deaths).reset();
    EXPECT_EQ(deaths.load(), 2);

    engine->shutdown();
    // Taken as a starting value because this count may already include objects from earlier tests.
    // The engine's own count belongs to this fresh engine and is compared with exactly 1.
    const auto graves = graveyard_count();
    released_elsewhere();
    loop->pump();
    // Still 2: after shutdown the object goes to the graveyard and its destructor does not run,
    // even when the loop is pumped.
    EXPECT_EQ(deaths.load(), 2);
    EXPECT_EQ(graveyard_count(), graves + 1);
    EXPECT_EQ(engine->counts().graveyard, 1u);
}

TEST_F(CoreTest, ATaskRunsOnceEvenWhenExecutedTwice) {
    int runs = 0;
    auto task = make_task([&] { ++runs; });
    // Called directly on an unstarted loop, so the guard against a second run must be in the task
    // itself and not in the loop.
    task->execute();
    task->execute();
    EXPECT_EQ(runs, 1);
}

// Does not use the fixture, because the slot has to be empty at the start.
TEST(EngineSlot, HoldsOneEngineAndAnswersAsShutDownWithoutOne) {
    auto clock = std::make_shared<runtime::ManualClock>();
    auto first = std::make_shared<TaskOnlyEngine>(std::make_shared<StandaloneUiLoop>(clock));
    auto second = std::make_shared<TaskOnlyEngine>(std::make_shared<StandaloneUiLoop>(clock));
    ASSERT_TRUE(install_engine(first));
    // A refused install leaves the first engine in place, as the next two checks show.
    EXPECT_FALSE(install_engine(second));
    EXPECT_EQ(installed_engine(), first);
    EXPECT_EQ(uninstall_engine(), first);

    // Without an engine there is no engine count to raise, so a refused task goes to this separate
    // one. It is compared by difference because other tests may have raised it.
    const auto orphans = orphan_leaked_tasks();
    EXPECT_FALSE(cef_currently_on(ThreadId::ui));
    EXPECT_FALSE(cef_post_task(ThreadId::ui, make_task([] {})));
    EXPECT_EQ(orphan_leaked_tasks(), orphans + 1);
    EXPECT_FALSE(cef_value_create());
    EXPECT_FALSE(cef_profile_manager_get_global());
}

TEST(Values, SettersRefuseAReadOnlyValueAndGettersAnswerNeutrally) {
    auto v = Value::make();
    EXPECT_EQ(v->type(), ValueType::null);
    EXPECT_TRUE(v->set_int(5));
    EXPECT_EQ(v->get_int(), 5);
    // A getter of another type gives its neutral value and does not convert: the stored 5 would be
    // true as a bool.
    EXPECT_FALSE(v->get_bool());
    EXPECT_EQ(v->get_string(), "");
    v->set_read_only();
    EXPECT_FALSE(v->set_bool(true));
    // The refused set_bool changed nothing, so the value is still an integer.
    EXPECT_EQ(v->type(), ValueType::integer);
    auto d = Value::make_dictionary({{"type", Value::make_int(4)}, {"is_managed", Value::make_bool(true)}});
    EXPECT_EQ(d->dict_int("type"), 4);
    EXPECT_TRUE(d->dict_bool("is_managed"));
    // A missing key reads as 0 or false, so these getters cannot tell an absent entry from a
    // stored zero.
    EXPECT_EQ(d->dict_int("missing"), 0);
    EXPECT_FALSE(d->dict_bool("missing"));
    // The list has one element, so index 1 is the first past the end and gives null.
    EXPECT_EQ(Value::make_list({d})->list_at(1), nullptr);
}

}  // namespace
}  // namespace bc::platform::cef

namespace bc::platform::cef {
namespace {

TEST(Titles, ALongTitleIsCutAtOneMebibyteNeverInsideACharacter) {
    const std::size_t max = kMaxTitleBytes;
    struct Case {
        const char* name;
        std::string title;
        std::size_t kept;
    };
    // The two-byte letter starts at max - 1 and ends at max + 1, so the cut moves back one byte to
    // max - 1. The three-byte letter starts at max - 2, so it moves back two. The letter that ends
    // exactly at the limit is kept and only the "b" goes. A UTF-8 character has at most three
    // continuation bytes, hence max - 3 for the ill-formed title.
    const Case cases[] = {
        {"empty", "", 0},
        {"exactly the limit", std::string(max, 'a'), max},
        {"one byte over", std::string(max + 1, 'a'), max},
        {"a two-byte letter across the limit", std::string(max - 1, 'a') + "\u00e9", max - 1},
        {"a three-byte letter across the limit", std::string(max - 2, 'a') + "\u20ac", max - 2},
        {"a four-byte letter across the limit", std::string(max - 1, 'a') + "\U0001F600", max - 1},
        {"a letter ending at the limit", std::string(max - 2, 'a') + "\u00e9" + "b", max},
        // Ill-formed: only as far back as a sequence could reach.
        {"continuation bytes only", std::string(max + 8, '\x80'), max - 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cut = capped_title(c.title);
        EXPECT_EQ(cut.size(), c.kept);
        // The size alone would also fit other contents; this checks that the result is the
        // unchanged start of the title.
        EXPECT_EQ(cut, std::string_view(c.title).substr(0, c.kept));
    }
}

}  // namespace
}  // namespace bc::platform::cef
