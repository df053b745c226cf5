/*
 * Checks where and when closures run, what becomes of those that cannot run, and what is logged. A
 * table drives the UI-thread calls against a model engine: each case makes one call, moves a
 * manual clock and pumps the engine in steps, then compares the outcome with counts of destroyed
 * captures, dropped answers and leaked tasks. Further tests cover a task executed twice, an engine
 * on a running shell, and the main-thread queue with and without an application handle. Engine
 * slot, logger and application handle are process-wide, so the tests set them up before use.
 */
#include "plugins/browser/ui_thread/ui_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::browser::ui_thread {
namespace {

namespace shell = platform::shell;
namespace cef = platform::cef;
using namespace std::chrono_literals;

// Counts its destruction (a moved-from one does not count).
struct Counted {
    explicit Counted(std::shared_ptr<std::atomic<int>> deaths) : m_deaths(std::move(deaths)) {}
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&& other) noexcept {
        if (this != &other) {
            // The object held until now is overwritten here, which counts as its death.
            if (m_deaths) m_deaths->fetch_add(1);
            m_deaths = std::move(other.m_deaths);
        }
        return *this;
    }
    ~Counted() {
        if (m_deaths) m_deaths->fetch_add(1);
    }
    // Shared with the Probe, so the count can still be read after the counted object is gone.
    std::shared_ptr<std::atomic<int>> m_deaths;
};

// Empties the engine slot, also when a test stops early.
struct Uninstall {
    Uninstall() = default;
    // A copy would empty the slot a second time, perhaps after another engine was installed.
    Uninstall(const Uninstall&) = delete;
    Uninstall& operator=(const Uninstall&) = delete;
    ~Uninstall() { (void)cef::uninstall_engine(); }
};

// What a dispatched closure returns: a number to compare, and a counter that shows whether the
// answer was dropped on the way.
struct Answer {
    int number = 0;
    Counted counted;
};

enum class Op { run, run_delayed, dispatch };
// With shut_down the engine stays installed but refuses the post; with drops_next_task it accepts
// the task and never runs it.
enum class EngineState { running, shut_down, drops_next_task };
enum class Caller { ui_thread, runtime_task };

enum class Pump {
    no,
    once,
    // Until the closure is gone: a task the engine drops may hold its last
    // reference on the posting thread, which then posts the destruction.
    until_destroyed,
};

// A clock move (and a pump of the UI loop) and whether the closure has run
// afterwards.
struct Step {
    // Within a step the clock moves first, then the pump runs, so a task that falls due by this
    // move can run in the same step.
    int advance_ms = 0;
    Pump pump = Pump::no;
    bool ran = false;
};

struct Case {
    const char* name;
    Op op;
    EngineState engine;
    Caller caller;
    // True just for the calls that run inline; a posted closure has to wait for a pump.
    bool ran_on_return;
    std::vector<Step> steps;
    // With 0 the outcome is taken before the first step, with 2 of three steps before the third. A
    // value equal to the number of steps takes it after the last one.
    std::size_t outcome_after_steps;  // how many steps pass before the call's outcome is taken
    bool returned;                    // run ops
    std::optional<int> value;         // dispatch
    // 1 when the closure ran or was dropped, 0 when it was refused and therefore leaked.
    int capture_deaths;               // once the engine is gone
    int value_deaths;                 // answers dropped
    std::size_t leaked;
    // {} is the call's line.
    std::vector<std::string> logs;
};

struct Outcome {
    // Meaningful for the two run operations; a dispatch sets it to true and is judged by `value`.
    bool returned = false;
    std::optional<Answer> value;
    unsigned line = 0;
};

// Held by shared_ptr because a leaked closure keeps its share after the case has ended.
struct Probe {
    std::atomic<bool> ran{false};
    std::shared_ptr<std::atomic<int>> capture_deaths = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> value_deaths = std::make_shared<std::atomic<int>>(0);
};

// Closures that own a counted capture.
auto runner(const std::shared_ptr<Probe>& probe) {
    // The counted capture dies with the closure, so capture_deaths tells a destroyed closure from
    // a leaked one.
    return [probe, c = Counted(probe->capture_deaths)] { probe->ran = true; };
}
auto answerer(const std::shared_ptr<Probe>& probe) {
    return [probe, c = Counted(probe->capture_deaths)] {
        probe->ran = true;
        // The answer is counted apart from the capture, since a closure can run and be destroyed
        // while its value is still held by the caller.
        return Answer{7, Counted(probe->value_deaths)};
    };
}

// The call as the case names it, each on one line so that `line` is the
// caller's line that a refusal logs.
Outcome call(Op op, const std::shared_ptr<Probe>& probe, const std::shared_ptr<runtime::Clock>& clock) {
    switch (op) {
        // The default source_location argument takes the line of this call, which is what
        // `__LINE__` gives beside it.
        case Op::run: return Outcome{run_on_cef_ui(runner(probe)), std::nullopt, __LINE__};
        // The steps of the delayed cases are built on these 250 ms.
        case Op::run_delayed: return Outcome{run_on_cef_ui_delayed(250, runner(probe)), std::nullopt, __LINE__};
        case Op::dispatch: return Outcome{true, dispatch_cef_ui(answerer(probe), clock), __LINE__};
    }
    return {};
}

// The placeholder takes the caller's line, and the path starts at "src/" because source_file cuts
// off what stands before it.
constexpr const char* rejected =
    "ERROR brindlecourt_lib::plugins::browser::ui_thread run_on_cef_ui: CEF rejected task from "
    "src/plugins/browser/ui_thread/ui_thread_test.cpp:{}; leaking it to avoid dropping CEF objects off the UI thread";
constexpr const char* rejected_delayed =
    "ERROR brindlecourt_lib::plugins::browser::ui_thread run_on_cef_ui_delayed: CEF rejected task from "
    "src/plugins/browser/ui_thread/ui_thread_test.cpp:{}; leaking it to avoid dropping CEF objects off the UI thread";
constexpr const char* unanswered =
    "ERROR brindlecourt_lib::plugins::browser::ui_thread dispatch_cef_ui: no answer from the UI thread within 10000 ms";

// The engine's UI thread is this test's thread, pumped by hand under a
// manual clock; a runtime task plays the asynchronous caller.
TEST(CefUiThread, EdgeCasesOnAPumpedModelEngine) {
    // The steps sit on both sides of a limit. For the 250 ms delay, the moves 0, 249 and 1 reach
    // 0, 249 and 250, and the closure runs at the last. For the 10000 ms bound, 9999 leaves the
    // caller waiting and 1 more ends the wait. In that last case the outcome is taken before the
    // third step pumps, so the receiver is already gone when the closure answers, and its value
    // counts as one death.
    const std::vector<Case> cases = {
        {"inline on the UI thread, effects visible on return",
         Op::run,
         EngineState::running,
         Caller::ui_thread,
         true,
         {},
         0,
         true,
         std::nullopt,
         1,
         0,
         0,
         {}},
        {"posted from elsewhere, runs when the UI thread does",
         Op::run,
         EngineState::running,
         Caller::runtime_task,
         false,
         {{0, Pump::once, true}},
         0,
         true,
         std::nullopt,
         1,
         0,
         0,
         {}},
        {"refused after shutdown: logged, leaked, captures never destroyed",
         Op::run,
         EngineState::shut_down,
         Caller::runtime_task,
         false,
         {{0, Pump::once, false}},
         0,
         false,
         std::nullopt,
         0,
         0,
         1,
         {rejected}},
        {"delayed on the UI thread still posts and waits for the delay",
         Op::run_delayed,
         EngineState::running,
         Caller::ui_thread,
         false,
         {{0, Pump::once, false}, {249, Pump::once, false}, {1, Pump::once, true}},
         0,
         true,
         std::nullopt,
         1,
         0,
         0,
         {}},
        {"delayed refused after shutdown",
         Op::run_delayed,
         EngineState::shut_down,
         Caller::ui_thread,
         false,
         {{250, Pump::once, false}},
         0,
         false,
         std::nullopt,
         0,
         0,
         1,
         {rejected_delayed}},
        {"dispatch on the UI thread answers inline",
         Op::dispatch,
         EngineState::running,
         Caller::ui_thread,
         true,
         {},
         0,
         true,
         7,
         1,
         0,
         0,
         {}},
        {"dispatch from the runtime gets the UI thread's value",
         Op::dispatch,
         EngineState::running,
         Caller::runtime_task,
         false,
         {{0, Pump::once, true}},
         1,
         true,
         7,
         1,
         0,
         0,
         {}},
        {"dispatch refused: no value without waiting",
         Op::dispatch,
         EngineState::shut_down,
         Caller::runtime_task,
         false,
         {{0, Pump::once, false}},
         0,
         true,
         std::nullopt,
         0,
         0,
         1,
         {rejected}},
        {"dispatch dropped unrun: no value once the closure is destroyed",
         Op::dispatch,
         EngineState::drops_next_task,
         Caller::runtime_task,
         false,
         {{0, Pump::until_destroyed, false}},
         1,
         true,
         std::nullopt,
         1,
         0,
         0,
         {}},
        {"dispatch answered just inside the bound",
         Op::dispatch,
         EngineState::running,
         Caller::runtime_task,
         false,
         {{9999, Pump::no, false}, {0, Pump::once, true}},
         2,
         true,
         7,
         1,
         0,
         0,
         {}},
        {"dispatch unanswered within 10 s: no value; the closure runs later and its value is dropped",
         Op::dispatch,
         EngineState::running,
         Caller::runtime_task,
         false,
         {{9999, Pump::no, false}, {1, Pump::no, false}, {0, Pump::once, true}},
         2,
         true,
         std::nullopt,
         1,
         1,
         0,
         {unanswered}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logger for each case keeps the records of one case out of the comparison of the
        // next.
        auto logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(logs, log::Level::Trace);
        // One clock serves both the engine's delays and the deadline of dispatch_cef_ui, so a
        // single advance moves both.
        auto clock = std::make_shared<runtime::ManualClock>();
        auto engine = cef::model::ModelEngine::standalone(clock);
        ASSERT_TRUE(cef::install_engine(engine));
        // Covers the early returns of the ASSERT macros; on the normal path the slot is already
        // empty when this runs.
        const Uninstall uninstall;
        if (c.engine == EngineState::shut_down) engine->shutdown();
        if (c.engine == EngineState::drops_next_task) engine->standalone_loop()->drop_next_accepted(1);

        auto probe = std::make_shared<Probe>();
        std::optional<Outcome> outcome;
        runtime::OneShotReceiver<Outcome> pending_outcome;
        if (c.caller == Caller::ui_thread) {
            // This thread also does the pumping, so a dispatch that waited here instead of
            // answering inline would find nobody to run its closure.
            outcome = call(c.op, probe, clock);
        } else {
            // The captures are copies, because the task may outlive this iteration if an assertion
            // ends the test early.
            pending_outcome = runtime::spawn_blocking([op = c.op, probe, clock] { return call(op, probe, clock); });
            // Until the task was posted (the call then waits or has returned)
            // or the call returned without posting.
            const auto give_up = runtime::SteadyClock::now() + 30s;
            // dispatch_cef_ui reads the clock for its deadline before it posts. Seeing the task
            // pending therefore proves that the deadline counts from 0, and the steps may move the
            // clock. A refused call leaves nothing pending and ends the loop through its early
            // result.
            while (engine->standalone_loop()->pending() == 0 && runtime::SteadyClock::now() < give_up) {
                auto early = pending_outcome.try_receive();
                if (early) {
                    // The result can be received once, so it is kept here and take_outcome then
                    // returns at once.
                    outcome = std::move(*early);
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_EQ(probe->ran.load(), c.ran_on_return);
        const auto take_outcome = [&] {
            // Makes a repeated call harmless: the outcome may have come early, or a step may
            // already have taken it.
            if (outcome) return;
            auto got = pending_outcome.wait_for(30s);
            // A failed ASSERT leaves just this lambda, which is why the test checks `outcome`
            // again after the last call.
            ASSERT_TRUE(got) << "the call did not return";
            outcome = std::move(*got);
        };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // Taken before this step's clock move and pump, which shows that the call returned
            // without needing them.
            if (i == c.outcome_after_steps) take_outcome();
            clock->advance(std::chrono::milliseconds(c.steps[i].advance_ms));
            if (c.steps[i].pump == Pump::once) engine->pump();
            // The limit is in real time, since the manual clock stands still while the other
            // thread lets go of its reference.
            const auto give_up = runtime::SteadyClock::now() + 30s;
            while (c.steps[i].pump == Pump::until_destroyed && probe->capture_deaths->load() == 0 &&
                   runtime::SteadyClock::now() < give_up) {
                engine->pump();
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_EQ(probe->ran.load(), c.steps[i].ran);
        }
        // Needed for the cases without steps and for those whose outcome is due after the last
        // step.
        take_outcome();
        ASSERT_TRUE(outcome);
        if (c.op == Op::dispatch) {
            EXPECT_EQ(outcome->value.has_value(), c.value.has_value());
            // A mismatch in presence was reported just above; the guard keeps the number check
            // from reading an empty optional.
            if (outcome->value && c.value) {
                EXPECT_EQ(outcome->value->number, *c.value);
            }
        } else {
            EXPECT_EQ(outcome->returned, c.returned);
        }
        // Read while `outcome` still holds any answer received, so a delivered answer counts 0
        // deaths and one that came too late counts 1.
        EXPECT_EQ(probe->value_deaths->load(), c.value_deaths);
        EXPECT_EQ(engine->counts().leaked_tasks, c.leaked);
        std::vector<std::string> expected_logs;
        // The pattern is known only at run time, hence fmt::runtime. A line of 40 turns ":{};"
        // into ":40;", and a pattern without a placeholder ignores the argument.
        for (const auto& line : c.logs) expected_logs.push_back(fmt::format(fmt::runtime(line), outcome->line));
        EXPECT_EQ(logs->take(), expected_logs);

        // The slot must give up its reference first, or the reset below would not be the end of
        // the engine.
        EXPECT_EQ(cef::uninstall_engine(), engine);
        engine.reset();  // destroys what the loop still holds
        // What was refused stays alive for good.
        EXPECT_EQ(probe->capture_deaths->load(), c.capture_deaths);
        log::testing::replace_logger(nullptr, log::Level::Off);
    }
}

// Needs no engine, as execute is called directly. The first call moves the closure out of the
// slot, so the count stays at 1.
TEST(CefUiThread, ATaskExecutedTwiceRunsItsClosureOnce) {
    int runs = 0;
    auto task = UiTask::make([&runs] { ++runs; });
    task->execute();
    task->execute();
    EXPECT_EQ(runs, 1);
}

// In the application the engine's UI thread is the shell's main thread.
TEST(CefUiThread, OnTheShellTheMainThreadIsTheUiThread) {
    // Held by pointer so that the application can be ended in the middle of the test while the
    // engine stays installed.
    auto running = std::make_unique<shell::testing::RunningApp>();
    const shell::AppHandle app = running->app();
    auto engine = cef::model::ModelEngine::on_shell(app);
    ASSERT_TRUE(cef::install_engine(engine));
    const Uninstall uninstall;

    // From elsewhere: posted to the main thread.
    std::promise<bool> posted_ran_on_main;
    EXPECT_TRUE(run_on_cef_ui([&] { posted_ran_on_main.set_value(app.is_main_thread()); }));
    // Waiting for the future keeps the promise, captured by reference, alive until the closure has
    // used it.
    EXPECT_TRUE(posted_ran_on_main.get_future().get());
    EXPECT_EQ(dispatch_cef_ui([&] { return app.is_main_thread(); }), std::optional<bool>(true));

    // On the main thread: inline.
    running->on_main([&] {
        bool ran = false;
        EXPECT_TRUE(run_on_cef_ui([&ran] { ran = true; }));
        // Checked while still inside the main-thread callback, so a closure that had merely been
        // posted could not have run yet.
        EXPECT_TRUE(ran);
        EXPECT_EQ(dispatch_cef_ui([] { return 5; }), std::optional<int>(5));
    });

    // Once the loop has ended, posts are refused and leaked.
    running.reset();
    // Installed after the application has ended, so that its own records do not enter the exact
    // comparison below.
    auto logs = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logs, log::Level::Trace);
    std::atomic<bool> ran_late{false};
    // Nothing may be put between this line and the call: the logged line is the call's own, and
    // the + 1 is counted from here.
    const unsigned line = __LINE__ + 1;  // the call below
    EXPECT_FALSE(run_on_cef_ui([&ran_late] { ran_late = true; }));
    EXPECT_EQ(logs->take(), std::vector<std::string>{fmt::format(fmt::runtime(rejected), line)});
    EXPECT_EQ(engine->counts().leaked_tasks, 1u);
    EXPECT_FALSE(ran_late.load());
    engine->shutdown();
    EXPECT_EQ(cef::uninstall_engine(), engine);
    log::testing::replace_logger(nullptr, log::Level::Off);
}

TEST(RunOnAppMain, ClosuresRunOnTheMainThreadInOrderAfterTheSender) {
    shell::Builder builder;
    auto app = builder.build(shell::AppContext{});
    ASSERT_TRUE(app);
    const shell::AppHandle h = app->handle();
    // The handle is process-wide, so one left by an earlier test is cleared before this
    // application's is set.
    shell::testing::clear_global_app_handle();
    ASSERT_TRUE(shell::set_global_app_handle(h));
    // Needs no lock: the callback and the closures append on the main thread, and the test reads
    // it after run has returned.
    std::vector<std::string> order;
    auto code = app->run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
        if (!std::holds_alternative<shell::ReadyEvent>(event)) return;
        for (int i = 0; i < 3; ++i) {
            // `i` is copied because the loop has ended by the time the closures run.
            EXPECT_TRUE(run_on_app_main([&order, i, handle] {
                order.push_back(fmt::format("{}{}", i, handle.is_main_thread() ? "" : " off main"));
                // The last closure ends the application; without it run would not return to the
                // test.
                if (i == 2) handle.exit(0);
            }));
        }
        // Appended after the three sends and yet expected first, since the closures cannot run
        // until this callback has returned.
        order.push_back("sender returned");
    });
    ASSERT_TRUE(code);
    shell::testing::clear_global_app_handle();
    // A closure run on another thread would show up here as, for instance, "0 off main".
    EXPECT_EQ(order, (std::vector<std::string>{"sender returned", "0", "1", "2"}));
}

TEST(RunOnAppMain, WithoutTheApplicationHandleClosuresAreDroppedAndLogged) {
    auto logger = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logger, log::Level::Debug);
    shell::testing::clear_global_app_handle();
    std::promise<void> destroyed;
    // Reports the destruction of the closure that carries it. A move leaves null behind, so the
    // promise is set once, by the final holder; setting it twice would throw.
    struct Signal {
        std::promise<void>* p;
        ~Signal() {
            if (p) p->set_value();
        }
        Signal(std::promise<void>* q) : p(q) {}
        Signal(Signal&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    };
    bool ran = false;
    // True means that the queue took the closure. It is dropped later, on the dispatch thread,
    // which finds no handle.
    EXPECT_TRUE(run_on_app_main([s = Signal(&destroyed), &ran] { ran = true; }));
    // The dispatch loop logs before it destroys the closure, so once this wait ends the record is
    // there and `ran` can no longer change.
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(ran);
    std::vector<std::string> lines;
    for (const auto& r : logger->records()) lines.push_back(r.message);
    EXPECT_EQ(lines, std::vector<std::string>{"run_on_app_main: APP_HANDLE is not set, dropping task"});
}

}  // namespace
}  // namespace bc::plugins::browser::ui_thread
