/*
 * Drives an application through building, running and shutdown, and compares what it delivers with
 * exact expected texts. Most loop tests share one pattern: a Builder makes the app, run() blocks
 * while its callback notes each event in a journal, and the Ready event is where further work is
 * posted. Such a test has to bring about the exit itself, or fail before Ready, for run() to
 * return. The other tests cover plugin set-up during build, state looked up by its type, and the
 * release of the shell once the last strong handle is gone.
 */
#include "platform/shell/app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bc::platform::shell {
namespace {

// Turns an event into a short text, so that a whole run can be compared as one list of strings.
// The visitor has no catch-all overload, so an event kind without its own overload does not
// compile.
std::string app_test_describe(const RunEvent& event) {
    struct Visitor {
        std::string operator()(const ReadyEvent&) const { return "Ready"; }
        std::string operator()(const ExitRequestedEvent& e) const {
            // The code is optional: exit(7) gives "ExitRequested(7)", while request_exit() and the
            // loss of the last window give plain "ExitRequested".
            return e.code() ? "ExitRequested(" + std::to_string(*e.code()) + ")" : "ExitRequested";
        }
        std::string operator()(const ExitEvent&) const { return "Exit"; }
        std::string operator()(const WindowRunEvent& e) const {
            return "Window(" + e.event.label + "," + std::to_string(static_cast<int>(e.event.kind)) + ")";
        }
        std::string operator()(const OpenedEvent& e) const {
            std::string out = "Opened(";
            // The separator follows each URL, the last one too, so two URLs read "Opened(a;b;)".
            for (const auto& url : e.urls) out += url + ";";
            return out + ")";
        }
        std::string operator()(const ReopenEvent&) const { return "Reopen"; }
    };
    return std::visit(Visitor{}, event);
}

// Makes a context with one window per label, in the given order. Labels are not checked for
// repeats here, which the test of a window that cannot be created relies on.
AppContext app_test_context(std::vector<std::string> labels) {
    AppContext context;
    for (auto& label : labels) {
        WindowConfig config;
        config.label = std::move(label);
        config.focus = false;
        context.windows.push_back(std::move(config));
    }
    return context;
}

// Pins the whole order of a run: windows exist before the setup hook, Ready comes before closures
// posted earlier, and Exit is the last entry.
TEST(ShellLoop, SetupHookSeesWindowsThenReadyThenClosuresInFifoOrderThenExitLast) {
    std::vector<std::string> journal;
    Builder builder;
    builder.setup([&journal](App& app) -> Result<void> {
        journal.push_back("setup:" + std::to_string(app.handle().windows().size()) + " windows");
        EXPECT_TRUE(app.handle().is_main_thread());
        return {};
    });
    auto app = builder.build(app_test_context({"main", "files"}));
    ASSERT_TRUE(app) << app.error().to_string();
    // A copy of the handle, used after run() has returned to read the exit code and to try one
    // more post.
    const AppHandle handle = app->handle();

    // Posted before the loop exists: these wait for it and run after Ready.
    ASSERT_TRUE(handle.run_on_main([&journal] { journal.push_back("early-1"); }));
    ASSERT_TRUE(handle.run_on_main([&journal] { journal.push_back("early-2"); }));

    auto code = app->run([&journal](const AppHandle& h, RunEvent& event) {
        journal.push_back(app_test_describe(event));
        if (std::holds_alternative<ReadyEvent>(event)) {
            EXPECT_TRUE(h.window("main").has_value());
            EXPECT_TRUE(h.window("files").has_value());
            // A closure posted from the main thread queues behind the others.
            (void)h.run_on_main([&journal, h] {
                journal.push_back("from-main");
                // The main thread waits in join() here, so posting from another thread must not
                // wait for the closure to run, or both would block for ever. Joining also fixes
                // the order: both posts are queued before this closure ends.
                std::thread([h, &journal] {
                    (void)h.run_on_main([&journal] { journal.push_back("from-thread"); });
                    (void)h.run_on_main([h] { h.exit(7); });
                }).join();
            });
        }
    });
    ASSERT_TRUE(code) << code.error().to_string();
    // run() itself yields 0 here; the 7 given to exit() is read through the handle.
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(handle.exit_code(), 7);
    EXPECT_EQ(journal, (std::vector<std::string>{"setup:2 windows", "Ready", "early-1", "early-2", "from-main",
                                                 "from-thread", "ExitRequested(7)", "Exit"}));
    // Once the loop has ended a closure is refused with an error instead of being queued where
    // nothing would run it.
    EXPECT_FALSE(handle.run_on_main([] {}));
    EXPECT_EQ(handle.run_on_main([] {}).error().to_string(), "the event loop has ended");
}

TEST(ShellLoop, PreventedExitRequestKeepsTheLoopRunning) {
    std::vector<std::string> journal;
    Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app);
    int requests = 0;
    auto code = app->run([&](const AppHandle& h, RunEvent& event) {
        journal.push_back(app_test_describe(event));
        if (std::holds_alternative<ReadyEvent>(event)) {
            // The request goes out before the closure posted after it, so "still running" in the
            // journal proves that the loop outlived the prevented request.
            h.request_exit();
            (void)h.run_on_main([&journal, h] {
                journal.push_back("still running");
                h.exit(0);
            });
        }
        // The counter only advances on exit requests, because the pointer test comes first. The
        // first request is prevented; the second, from exit(0), passes and ends the loop.
        if (auto* request = std::get_if<ExitRequestedEvent>(&event); request && ++requests == 1) {
            request->prevent_exit();
        }
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(journal,
              (std::vector<std::string>{"Ready", "ExitRequested", "still running", "ExitRequested(0)", "Exit"}));
}

TEST(ShellLoop, ClosuresQueuedBehindTheExitAreDroppedUnrun) {
    Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app);
    bool ran = false;
    auto code = app->run([&ran](const AppHandle& h, RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) {
            // The exit has to be posted first: the closure is then behind it in the queue and is
            // discarded. In the opposite order it would run.
            h.exit(0);
            (void)h.run_on_main([&ran] { ran = true; });
        }
    });
    ASSERT_TRUE(code);
    EXPECT_FALSE(ran);
}

TEST(ShellLoop, DestroyingTheLastWindowRequestsExitAndDeliversDestroyedFirst) {
    std::vector<std::string> journal;
    Builder builder;
    auto app = builder.build(app_test_context({"main"}));
    ASSERT_TRUE(app);
    auto code = app->run([&journal](const AppHandle& h, RunEvent& event) {
        journal.push_back(app_test_describe(event));
        if (std::holds_alternative<ReadyEvent>(event)) {
            // A failed assertion in this lambda leaves only the callback, not the test body.
            ASSERT_TRUE(h.window("main")->destroy());
        }
    });
    ASSERT_TRUE(code);
    // The 5 is the window event's kind printed as an integer, so renumbering that enumeration
    // changes this text.
    EXPECT_EQ(journal, (std::vector<std::string>{"Ready", "Window(main,5)", "ExitRequested", "Exit"}));
}

TEST(ShellLoop, OpenedAndReopenArriveInOrder) {
    std::vector<std::string> journal;
    Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app);
    auto code = app->run([&journal](const AppHandle& h, RunEvent& event) {
        journal.push_back(app_test_describe(event));
        if (std::holds_alternative<ReadyEvent>(event)) {
            h.post_opened({"https://example.com/", "file:///tmp/a.txt"});
            h.post_reopen();
            // Posted last on purpose, since anything queued behind the exit might never be
            // delivered.
            h.exit(0);
        }
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(journal, (std::vector<std::string>{"Ready", "Opened(https://example.com/;file:///tmp/a.txt;)", "Reopen",
                                                 "ExitRequested(0)", "Exit"}));
}

// The setup hook runs inside run(), not build(), so building succeeds and the error appears only
// here, before any Ready event.
TEST(ShellLoop, FailingSetupHookEndsRunWithItsError) {
    Builder builder;
    builder.setup([](App&) -> Result<void> { return fail("no display"); });
    auto app = builder.build({});
    ASSERT_TRUE(app);
    bool ready = false;
    auto code = app->run(
        [&ready](const AppHandle&, RunEvent& event) { ready = ready || std::holds_alternative<ReadyEvent>(event); });
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(), "Failed to setup app: no display");
    EXPECT_FALSE(ready);
    // A failed run uses the application up as well: a second call is refused, not retried.
    EXPECT_EQ(app->run().error().to_string(), "the event loop already ran");
}

// The repeated label passes build() because the context's windows are created in run(). The error
// joins the window that failed with the reason.
TEST(ShellLoop, AContextWindowThatCannotBeCreatedFailsRun) {
    Builder builder;
    auto app = builder.build(app_test_context({"main", "main"}));
    ASSERT_TRUE(app);
    auto code = app->run();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(),
              "failed to create the window `main`: a window with label `main` already exists");
}

TEST(ShellBuild, PluginsAreSetUpInRegistrationOrderAndAFailureNamesThePlugin) {
    std::vector<std::string> order;
    Builder builder;
    // The name is captured by value because the loop variable changes before build() calls the
    // hooks.
    for (const char* name : {"os", "http", "broken", "never"}) {
        builder.plugin(make_plugin({name, "",
                                    [&order, name](const AppHandle&) -> Result<void> {
                                        order.emplace_back(name);
                                        // Compared as a string_view, since comparing two char
                                        // pointers would compare addresses. The name is recorded
                                        // before this check, so "broken" appears in the order
                                        // while "never", which follows the failure, does not.
                                        if (std::string_view(name) == "broken") return fail("cannot open log file");
                                        return {};
                                    },
                                    nullptr}));
    }
    auto app = builder.build({});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().to_string(), "failed to set up plugin `broken`: cannot open log file");
    EXPECT_EQ(order, (std::vector<std::string>{"os", "http", "broken"}));
}

// The plugins have no hooks, so the name alone causes the refusal. It is reported by build(), as
// plugin() returns the builder for chaining.
TEST(ShellBuild, RepeatedPluginNameIsRefused) {
    Builder builder;
    builder.plugin(make_plugin({"log", "", nullptr, nullptr})).plugin(make_plugin({"log", "", nullptr, nullptr}));
    auto app = builder.build({});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().to_string(), "plugin `log` is registered twice");
}

struct AppTestCounter {
    int value = 0;
};
// Never registered, so that looking it up exercises the missing case.
struct AppTestOther {};

TEST(ShellState, ManagedByTypeFirstRegistrationWinsAndPluginsCanAddLater) {
    Builder builder;
    // Two values of one type: the second is ignored, so the value read below is 1, not 2.
    builder.manage(AppTestCounter{1}).manage(AppTestCounter{2});
    builder.plugin(make_plugin({"adds-state", "",
                                [](const AppHandle& app) -> Result<void> {
                                    EXPECT_TRUE(app.manage(std::string("from plugin")));
                                    return {};
                                },
                                nullptr}));
    auto app = builder.build({});
    ASSERT_TRUE(app);
    const AppHandle& handle = app->handle();
    EXPECT_EQ(handle.state<AppTestCounter>().value, 1);
    EXPECT_EQ(handle.state<std::string>(), "from plugin");
    EXPECT_EQ(handle.try_state<AppTestOther>(), nullptr);
    // References stay valid and shared.
    handle.state<AppTestCounter>().value = 5;
    EXPECT_EQ(handle.try_state<AppTestCounter>()->value, 5);

    // This lookup takes the field and command names only to put them in the error text.
    auto missing = handle.states().get_for<AppTestOther>("dbState", "db_execute_mutation");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "state not managed for field `dbState` on command `db_execute_mutation`. You must call "
              "`.manage()` before using this command");
}

// Managed state that needs the shell later holds it weakly: a strong handle
// there would keep the shell, and so the state itself, alive for ever.
struct AppTestHoldsShell {
    WeakAppHandle app;
    // Owned by the state alone once the test has moved its token in, so its expiry shows that the
    // state was destroyed.
    std::shared_ptr<int> alive;
};

TEST(ShellState, AStateHoldingAWeakHandleLetsTheShellGo) {
    std::weak_ptr<int> alive;
    WeakAppHandle weak;
    {
        auto app = Builder().build({});
        ASSERT_TRUE(app);
        auto token = std::make_shared<int>(1);
        alive = token;
        ASSERT_TRUE(app->handle().manage(AppTestHoldsShell{app->handle().downgrade(), std::move(token)}));
        // Copied out of the state, so it can still be asked after the state is gone.
        weak = app->handle().state<AppTestHoldsShell>().app;
        // A strong handle, which would keep the shell alive; it ends with this block, before the
        // checks below.
        const auto locked = weak.lock();
        ASSERT_TRUE(locked);
        EXPECT_NE(locked->try_state<AppTestHoldsShell>(), nullptr);
    }
    // The application and every handle are gone: so are the shell and its states.
    EXPECT_FALSE(weak.lock());
    EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace bc::platform::shell
