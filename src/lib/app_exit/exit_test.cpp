/*
 * Runs the process-wide exit against a real shell application whose other subsystems are replaced
 * by fakes, and checks phases, log lines, front-end events, the order of subsystem calls and the
 * code handed to the shell. The exit reads a manual clock, so its limits expire only when a test
 * advances time, while the tests' own waits are bounded in real time. Where a test needs the event
 * loop, the loop runs on a second thread, the exit on its own, and the test thread sends requests
 * and acknowledgements. A test waits for a prepare event before it answers or moves the clock,
 * because both refer to a request that must already be pending. The exit state outlives a test, so
 * the fixture resets it on both sides.
 */
#include "lib/app_exit/exit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/testing_registry.hpp"
#include "lib/app_exit/commands.hpp"
#include "lib/app_exit/services.hpp"
#include "platform/shell/app.hpp"
#include "updater/exit_state.hpp"
#include "updater/updater.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace ex = bc::app_exit::exit;
namespace cmd = bc::app_exit::commands;
namespace rt = bc::runtime;
using namespace std::chrono_literals;
using ex::ExitKind;
using ex::ExitPhase;

// Real time, unlike the exit's manual clock. A passing test does not use it up; it only turns a
// hang into a failure.
constexpr auto exit_test_guard = 20s;

// Keeps the exit's log lines ("LEVEL message") and wakes waiters on each.
class ExitTestLogger final : public bc::log::Logger {
public:
    // Nothing is filtered by level, so a test that expects no log lines at all also covers the
    // trace and debug levels.
    bool enabled(bc::log::Level, std::string_view) const override { return true; }
    void log(const bc::log::Record& record) override {
        // Other subsystems log through the same process-wide logger. Their lines would break the
        // tests that compare the whole list.
        if (record.target != ex::log_target) return;
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::string(bc::log::level_label(record.level)) + " " + std::string(record.message));
        }
        m_cv.notify_all();
    }
    void flush() override {}
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }
    // Looks at every line kept since the last clear, so a line logged before the call is found at
    // once and there is no race with the exit thread.
    bool wait_for_line(const std::string& line) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, exit_test_guard,
                             [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

// What the exit asked of the other subsystems, with their answers set by the test.
struct ExitTestFakes {
    // Shared with the services, so advancing it here moves the time that the exit sees.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    // Guards the recorded calls and the lists of unfinished senders. The answer flags below are
    // read without it, so a test sets them before it starts an exit.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;
    bool drain_result = true;
    bool dnd_completes = true;
    bool rclone_blocks = false;
    // Name of the thread whose start is to fail, "app-exit" or "rclone-stop" in these tests.
    std::string failing_thread;
    // When false, the "app-exit" thread starts with an empty body. The phase then stays where the
    // request put it, and a test can check that without racing the sequence.
    bool spawn_runs_body = true;
    bool updater_installing = false;
    // The updater whose installation an update exit abandons.
    std::shared_ptr<bc::updater::common::Updater> updater = std::make_shared<bc::updater::common::Updater>();
    // Holding the sender keeps its channel open without a value, so the exit has to wait out its
    // limit instead of seeing a closed channel.
    std::vector<rt::OneShotSender<std::monostate>> unfinished_dnd;
    bool save_completes = true;
    std::vector<rt::OneShotSender<std::monostate>> unfinished_save;
    // Lets a blocked cloud-sync stop return. TearDown sends on it, whether or not the stop was
    // made to block.
    rt::OneShot<bool> rclone_release = rt::oneshot<bool>();

    void record(std::string call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
        cv.notify_all();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // A step's completion: done at once, or kept unfinished by the test.
    rt::OneShotReceiver<std::monostate> completion(bool completes,
                                                   std::vector<rt::OneShotSender<std::monostate>>& unfinished) {
        // The receiver is returned in both cases; only the fate of the sender decides whether the
        // exit's wait ends at once or at its limit.
        auto [done, receiver] = rt::oneshot<std::monostate>();
        if (completes) {
            (void)std::move(done).send(std::monostate{});
        } else {
            std::lock_guard lock(mutex);
            unfinished.push_back(std::move(done));
        }
        return std::move(receiver);
    }
};

// Each callback holds its own shared pointer to the fakes, so a thread that outlasts a test's
// steps still finds them alive.
bc::app_exit::ExitServices exit_test_services(const std::shared_ptr<ExitTestFakes>& fakes) {
    bc::app_exit::ExitServices s;
    s.clock = fakes->clock;
    // Has three outcomes: an error for the failing name, a recorded thread that does nothing, or a
    // real thread that runs the body. The error text reappears in the log lines that the tests
    // expect.
    s.spawn_thread = [fakes](std::string name, rt::Task body) -> bc::Result<rt::NamedThread> {
        if (name == fakes->failing_thread) return bc::fail("Resource temporarily unavailable");
        if (!fakes->spawn_runs_body && name == "app-exit") {
            // Only this branch records the start of a thread, so the full call lists of the
            // sequence tests contain no "thread app-exit" entry.
            fakes->record("thread " + name);
            return rt::spawn_named_thread(std::move(name), [] {});
        }
        return rt::spawn_named_thread(std::move(name), std::move(body));
    };
    s.save_main_window_state = [fakes](const shell::AppHandle&) {
        fakes->record("save-window");
        return fakes->completion(fakes->save_completes, fakes->unfinished_save);
    };
    s.clear_system_notifications = [fakes] { fakes->record("clear-notifications"); };
    s.drain_browsers = [fakes](rt::TimePoint deadline) {
        // Records the deadline as milliseconds on the manual clock. An exit started at 0 with the
        // 3500 ms deadline gives "drain 3500", which shows whether an earlier step has shifted the
        // deadline.
        fakes->record(
            "drain " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count()));
        return fakes->drain_result;
    };
    s.restore_do_not_disturb = [fakes] {
        fakes->record("dnd");
        return fakes->completion(fakes->dnd_completes, fakes->unfinished_dnd);
    };
    s.mark_cloud_sync_shutting_down = [fakes](const shell::AppHandle&) { fakes->record("mark-cloud-sync"); };
    s.stop_cloud_sync = [fakes](const shell::AppHandle&) -> bc::Result<void> {
        fakes->record("stop-cloud-sync");
        // The wait is in real time, so advancing the manual clock does not end it. The result is
        // dropped because the stop reports success either way.
        if (fakes->rclone_blocks) (void)fakes->rclone_release.receiver.wait_for(exit_test_guard);
        return {};
    };
    s.shutdown_analytics = [fakes](const shell::AppHandle&) { fakes->record("analytics"); };
    s.updater_installing = [fakes] { return fakes->updater_installing; };
    s.cancel_updater_install = [fakes] {
        fakes->record("cancel-updater");
        // Calls the updater's own cancellation on a real state record, so the tests can check the
        // resulting status and error and not just that the call was made.
        bc::updater::common::cancel_installing_for_exit(fakes->updater->state);
    };
    return s;
}

// The calls of the exit thread in their order, then the cloud-sync stop,
// which runs on the async runtime beside it.
std::vector<std::string> exit_test_in_order(std::vector<std::string> calls) {
    // Where this call lands among the others depends on thread scheduling. Moving it to the end
    // gives one comparable list: {"mark-cloud-sync", "stop-cloud-sync", "dnd"} becomes
    // {"mark-cloud-sync", "dnd", "stop-cloud-sync"}. A list without the call is returned as it is.
    const auto stop = std::find(calls.begin(), calls.end(), "stop-cloud-sync");
    if (stop != calls.end()) {
        calls.erase(stop);
        calls.push_back("stop-cloud-sync");
    }
    return calls;
}

// Builds the application with its two windows, collects the front-end events and owns the loop
// thread. A test sets its fakes first, then starts the loop if it needs one, then makes the
// request.
class ExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the services are installed, because a reset also puts the services back
        // to their initial values.
        ex::testing::reset();
        m_logger = std::make_shared<ExitTestLogger>();
        bc::log::testing::replace_logger(m_logger, bc::log::Level::Trace);
        // The process id keeps test processes that run at the same time apart. HOME and the state
        // directory point here, so files written below them stay out of the user's own.
        m_root = std::filesystem::temp_directory_path() / ("bc-exit-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_root);
        ::setenv("HOME", m_root.c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
        bc::app_exit::install_services(exit_test_services(m_fakes));

        shell::Builder builder;
        auto app = std::move(builder).build(shell::AppContext{});
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
        // therefore has to cope with a loop that was never started.
        ASSERT_TRUE(app) << app.error().to_string();
        m_app = std::make_unique<shell::App>(std::move(*app));
        // Made now, the windows exist before the loop runs.
        for (const char* label : {"main", "files"}) {
            shell::WindowConfig window;
            window.label = label;
            ASSERT_TRUE(handle().create_window(std::move(window)));
        }
        ASSERT_TRUE(bc::bindings::testing::register_typed_events(handle()));
        for (std::string_view name : {"app-exit-confirm-requested", "app-exit-prepare-requested"}) {
            // Each delivery is stored as the event name, a space and the JSON payload, so a
            // request without data reads "app-exit-confirm-requested null".
            handle().listen(std::string(name), [this, name](const shell::EventDelivery& d) {
                {
                    std::lock_guard lock(m_events_mutex);
                    m_events.push_back(std::string(name) + " " + bc::json::dump(d.payload));
                }
                m_events_cv.notify_all();
            });
        }
    }

    void TearDown() override {
        (void)std::move(m_fakes->rclone_release.sender).send(true);
        // Still joinable only when the test started the loop and did not reach join_loop.
        // Destroying a joinable std::thread would terminate the whole process.
        if (m_loop.joinable()) {
            // A test that failed before the exit ended still ends the loop.
            handle().exit(99);
            m_loop.join();
        }
        // Comes before the application is destroyed, since an exit thread may still be using it.
        // The release sent above lets a blocked cloud-sync stop finish first.
        EXPECT_TRUE(ex::testing::wait_for_exit_threads(exit_test_guard));
        m_app.reset();
        ex::testing::reset();
        std::filesystem::remove_all(m_root);
    }

    const shell::AppHandle& handle() const { return m_app->handle(); }

    // The event loop, on its own thread; the test thread drives the exit.
    void start_loop() {
        // The result is written on the loop thread and may be read only after the join, which
        // orders the two accesses.
        m_loop = std::thread([this] { m_ran = m_app->run(); });
    }
    // Waits for the loop to end; returns the code the exit handed the shell.
    std::optional<int> join_loop() {
        // Returns only once the exit has made the shell end its loop, so this is also how a test
        // waits for the whole sequence.
        m_loop.join();
        EXPECT_TRUE(m_ran.has_value());
        return handle().exit_code();
    }

    // Waits until `count` front-end events were emitted.
    std::vector<std::string> wait_for_events(std::size_t count) {
        std::unique_lock lock(m_events_mutex);
        // The count is a minimum, and the returned list holds everything collected so far. On a
        // time-out the test is marked as failed but goes on with the events it has.
        EXPECT_TRUE(m_events_cv.wait_for(lock, exit_test_guard, [&] { return m_events.size() >= count; }))
            << "only " << m_events.size() << " event(s)";
        return m_events;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    // Created with the fixture object, so the fakes exist before SetUp installs services that
    // refer to them.
    std::shared_ptr<ExitTestFakes> m_fakes = std::make_shared<ExitTestFakes>();
    std::shared_ptr<ExitTestLogger> m_logger;
    std::filesystem::path m_root;
    std::unique_ptr<shell::App> m_app;
    std::thread m_loop;
    bc::Result<int> m_ran = 0;
    // Guards the event list, which the listeners fill while the test thread reads it.
    std::mutex m_events_mutex;
    std::condition_variable m_events_cv;
    std::vector<std::string> m_events;
};

// Request ids start again at 1 after a reset, so the first prepare request of a test can be
// compared as fixed text.
const std::string close_1 = "app-exit-prepare-requested {\"requestId\":1,\"stage\":\"close\"}";
const std::string confirm_event = "app-exit-confirm-requested null";

// ---- requests against every phase ----------------------------------------

enum class ExitTestAction { Ask, Skip, Update, ConfirmYes, ConfirmNo };

// One case of the request table: the phase and kind to start from, the request made there, and all
// the effects expected of it.
struct ExitTestRow {
    ExitPhase phase;
    ExitKind kind;
    ExitTestAction action;
    ExitPhase expected_phase;
    std::vector<std::string> logs;
    std::vector<std::string> events;
    bool thread_started = false;
    bool deferred_quit = false;
    // The code the shell should have been given. Without a value, the test expects
    // process_exit_code to return its fallback of -1.
    std::optional<int> stored_code;
    // The expected result of start_exit. It is set only for the Update action, the one that calls
    // start_exit directly; the other actions return nothing.
    std::optional<bool> returned;
};

// The defaults stand for "nothing happened", so a row spells out only the effects its request has.
ExitTestRow exit_test_row(ExitPhase phase, ExitKind kind, ExitTestAction action, ExitPhase expected_phase,
                          std::vector<std::string> logs, std::vector<std::string> events, bool thread_started = false,
                          bool deferred_quit = false, std::optional<int> stored_code = std::nullopt,
                          std::optional<bool> returned = std::nullopt) {
    ExitTestRow row{phase,          kind,          action,      expected_phase, std::move(logs), std::move(events),
                    thread_started, deferred_quit, stored_code, returned};
    return row;
}

std::string exit_test_describe(const ExitTestRow& row) {
    // Indexed by the value of the action, so the order must match the enumerators of
    // ExitTestAction.
    static const char* actions[] = {"ask", "skip", "update", "confirm-yes", "confirm-no"};
    return std::string(ex::phase_display_name(row.phase)) + (row.kind == ExitKind::Update ? " (update) " : " ") +
           actions[static_cast<int>(row.action)];
}

TEST_F(ExitTest, EveryRequestKindInEveryPhase) {
    using A = ExitTestAction;
    using P = ExitPhase;
    const ExitKind N = ExitKind::Normal;
    const ExitKind U = ExitKind::Update;
    // The texts are compared whole, so the reason at the end also proves that the caller's reason
    // reached the log.
    const std::string ask_info = "INFO [app_exit] asking frontend to confirm exit: tab-close-shortcut";
    const auto started = [](const char* reason) { return "INFO [app_exit] shutdown started: " + std::string(reason); };
    const auto dup = [](const char* reason) {
        return "WARN [app_exit] shutdown already started; ignoring duplicate request: " + std::string(reason);
    };
    const auto in_progress = [](const char* phase) {
        return "WARN [app_exit] exit already in progress (" + std::string(phase) + "); ignoring: tab-close-shortcut";
    };
    const auto again = [](const char* reason) {
        return "WARN [app_exit] already ready to exit; requesting exit again: " + std::string(reason);
    };
    // The same answer can mean different things by phase: a refused confirmation is ignored in
    // Idle but returns Confirming to Idle with a log line. In Ready a normal exit hands the shell
    // a new code, 7 from the skipping request and 0 from a confirmation, which carries none. In an
    // update exit a skipping request is deferred instead, without a log line.
    const std::vector<ExitTestRow> rows{
        exit_test_row(P::Idle, N, A::Ask, P::Confirming, {ask_info}, {confirm_event}),
        exit_test_row(P::Idle, N, A::Skip, P::Preparing, {started("termination-signal")}, {}, true),
        exit_test_row(P::Idle, N, A::Update, P::Preparing, {started("update")}, {}, true, false, std::nullopt, true),
        exit_test_row(P::Idle, N, A::ConfirmYes, P::Preparing, {started("frontend-confirmed")}, {}, true),
        exit_test_row(P::Idle, N, A::ConfirmNo, P::Idle, {}, {}),
        exit_test_row(P::Confirming, N, A::Ask, P::Confirming, {ask_info}, {confirm_event}),
        exit_test_row(P::Confirming, N, A::Skip, P::Preparing, {started("termination-signal")}, {}, true),
        exit_test_row(P::Confirming, N, A::Update, P::Confirming, {}, {}, false, false, std::nullopt, false),
        exit_test_row(P::Confirming, N, A::ConfirmYes, P::Preparing, {started("frontend-confirmed")}, {}, true),
        exit_test_row(P::Confirming, N, A::ConfirmNo, P::Idle, {"INFO [app_exit] exit cancelled by user"}, {}),
        exit_test_row(P::Preparing, N, A::Ask, P::Preparing, {in_progress("Preparing")}, {}),
        exit_test_row(P::Preparing, N, A::Skip, P::Preparing, {dup("termination-signal")}, {}),
        exit_test_row(P::Preparing, N, A::Update, P::Preparing, {}, {}, false, false, std::nullopt, false),
        exit_test_row(P::Preparing, N, A::ConfirmYes, P::Preparing, {dup("frontend-confirmed")}, {}),
        exit_test_row(P::Preparing, N, A::ConfirmNo, P::Preparing, {}, {}),
        exit_test_row(P::Draining, N, A::Ask, P::Draining, {in_progress("Draining")}, {}),
        exit_test_row(P::Draining, N, A::Skip, P::Draining, {dup("termination-signal")}, {}),
        exit_test_row(P::Draining, N, A::Update, P::Draining, {}, {}, false, false, std::nullopt, false),
        exit_test_row(P::Draining, N, A::ConfirmYes, P::Draining, {dup("frontend-confirmed")}, {}),
        exit_test_row(P::Draining, N, A::ConfirmNo, P::Draining, {}, {}),
        exit_test_row(P::Ready, N, A::Ask, P::Ready, {in_progress("Ready")}, {}),
        exit_test_row(P::Ready, N, A::Skip, P::Ready, {again("termination-signal")}, {}, false, false, 7),
        exit_test_row(P::Ready, N, A::Update, P::Ready, {}, {}, false, false, std::nullopt, false),
        exit_test_row(P::Ready, N, A::ConfirmYes, P::Ready, {again("frontend-confirmed")}, {}, false, false, 0),
        exit_test_row(P::Ready, N, A::ConfirmNo, P::Ready, {}, {}),
        // During an update exit requests wait for its outcome.
        exit_test_row(P::Preparing, U, A::Ask, P::Preparing, {}, {}),
        exit_test_row(P::Preparing, U, A::Skip, P::Preparing, {}, {}, false, true),
        exit_test_row(P::Preparing, U, A::Update, P::Preparing, {}, {}, false, false, std::nullopt, false),
        exit_test_row(P::Preparing, U, A::ConfirmYes, P::Preparing, {}, {}, false, true),
        exit_test_row(P::Preparing, U, A::ConfirmNo, P::Preparing, {}, {}),
        exit_test_row(P::Draining, U, A::Ask, P::Draining, {in_progress("Draining")}, {}),
        exit_test_row(P::Draining, U, A::Skip, P::Draining, {}, {}, false, true),
        exit_test_row(P::Draining, U, A::ConfirmYes, P::Draining, {}, {}, false, true),
        exit_test_row(P::Ready, U, A::Ask, P::Ready, {in_progress("Ready")}, {}),
        exit_test_row(P::Ready, U, A::Skip, P::Ready, {}, {}, false, true),
        exit_test_row(P::Ready, U, A::ConfirmNo, P::Ready, {}, {}),
    };
    // Keeps the exit thread idle in every row, so a started exit stays in Preparing and sends no
    // prepare event during the checks.
    m_fakes->spawn_runs_body = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(exit_test_describe(row));
        ex::testing::reset();
        // Needed again in each row, because the reset just above has removed the fakes.
        bc::app_exit::install_services(exit_test_services(m_fakes));
        ex::testing::set_phase(row.phase, row.kind);
        // Lines, events and calls are cleared only after the phase is set, so the checks see the
        // effects of this row's request alone.
        m_logger->clear();
        {
            std::lock_guard lock(m_events_mutex);
            m_events.clear();
        }
        {
            std::lock_guard lock(m_fakes->mutex);
            m_fakes->calls.clear();
        }
        std::optional<bool> returned;
        switch (row.action) {
            // The codes 5 and 7 differ from each other and from 0, so a stored code shows which
            // request it came from. The 5 must not appear in any row.
            case A::Ask: ex::request_exit(handle(), false, 5, "tab-close-shortcut"); break;
            case A::Skip: ex::request_exit(handle(), true, 7, "termination-signal"); break;
            case A::Update: returned = ex::start_exit(handle(), 0, "update", ExitKind::Update); break;
            case A::ConfirmYes: ex::resolve_confirmation(handle(), true); break;
            case A::ConfirmNo: ex::resolve_confirmation(handle(), false); break;
        }
        // No waiting is needed from here on: the request has made its changes to the state, its
        // log lines and its events by the time it returns.
        EXPECT_EQ(ex::current_phase(), row.expected_phase);
        EXPECT_EQ(m_logger->lines(), row.logs);
        EXPECT_EQ(events(), row.events);
        const auto calls = m_fakes->snapshot();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "thread app-exit"), row.thread_started ? 1 : 0);
        EXPECT_EQ(ex::has_deferred_quit(), row.deferred_quit);
        // The fallback of -1 is a code that no request in the table uses, so it can only mean that
        // nothing was stored.
        EXPECT_EQ(ex::process_exit_code(-1), row.stored_code.value_or(-1));
        if (row.returned) {
            EXPECT_EQ(returned, row.returned);
        }
        // The idle thread has to end before the next row puts the process-wide state back.
        EXPECT_TRUE(ex::testing::wait_for_exit_threads(exit_test_guard));
    }
}

TEST_F(ExitTest, DeferredRequestsDuringAnUpdateExitKeepTheFirstSkippingOne) {
    m_fakes->spawn_runs_body = false;
    ex::testing::set_phase(ExitPhase::Preparing, ExitKind::Update);
    // An asking request is kept as well but does not count as a quit, so the check below is still
    // false.
    ex::request_exit(handle(), false, 4, "tab-close-shortcut");
    EXPECT_FALSE(ex::has_deferred_quit());
    // Returns false because no sequence is started, yet the request is kept and takes the place of
    // the asking one.
    EXPECT_FALSE(ex::start_exit(handle(), 3, "app-link", ExitKind::Normal));
    EXPECT_TRUE(ex::has_deferred_quit());
    ex::request_exit(handle(), true, 9, "termination-signal");
    // A later asking request must not displace the skipping one, or the quit would turn back into
    // a question.
    ex::request_exit(handle(), false, 0, "external-window-close");
    EXPECT_TRUE(ex::has_deferred_quit());
    EXPECT_TRUE(ex::is_update_exit());
    EXPECT_TRUE(m_logger->lines().empty());
}

TEST_F(ExitTest, BlocksNewWorkFromPreparingOnOrWhileTheUpdaterInstalls) {
    struct Row {
        ExitPhase phase;
        bool installing;
        bool blocks;
    };
    const std::vector<Row> rows{
        {ExitPhase::Idle, false, false},     {ExitPhase::Confirming, false, false}, {ExitPhase::Idle, true, true},
        {ExitPhase::Confirming, true, true}, {ExitPhase::Preparing, false, true},   {ExitPhase::Draining, false, true},
        {ExitPhase::Ready, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(ex::phase_display_name(row.phase)) + (row.installing ? " installing" : ""));
        // Each call overwrites the phase of the row before, so no reset is needed between the
        // rows.
        ex::testing::set_phase(row.phase, ExitKind::Normal);
        // Installing blocks new work by itself: Idle with this flag gives true, although the phase
        // alone would give false.
        m_fakes->updater_installing = row.installing;
        EXPECT_EQ(ex::blocks_new_work(), row.blocks);
    }
}

// ---- the sequence ---------------------------------------------------------

TEST_F(ExitTest, FrontendThatNeverAnswersEndsThePrepareAfter750MsAndTheExitIsNotClean) {
    start_loop();
    ex::request_exit(handle(), true, 0, "termination-signal");
    // The event shows that the exit has begun with the clock still at 0. Advancing earlier could
    // move the start time and with it the expected 3500.
    EXPECT_EQ(wait_for_events(1), std::vector<std::string>{close_1});
    // Exactly normal_prepare_limit. Without an acknowledgement this is the only thing that ends
    // the wait.
    m_fakes->clock->advance(750ms);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_EQ(ex::current_phase(), ExitPhase::Ready);
    EXPECT_FALSE(ex::is_clean_exit());
    EXPECT_EQ(ex::process_exit_code(-1), 0);
    EXPECT_EQ(ex::testing::pending_prepare_id(), std::nullopt);
    // The deadline handed to the drain is 3.5 s after the start.
    EXPECT_EQ(exit_test_in_order(m_fakes->snapshot()),
              (std::vector<std::string>{"mark-cloud-sync", "dnd", "save-window", "clear-notifications", "drain 3500",
                                        "analytics", "stop-cloud-sync"}));
    const auto lines = m_logger->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN [app_exit] frontend preparation timed out: 1"), lines.end());
    // An answer after the time-out is dropped without a word.
    m_logger->clear();
    ex::ack_prepare(1, true);
    EXPECT_FALSE(ex::is_clean_exit());
    EXPECT_TRUE(m_logger->lines().empty());
}

TEST_F(ExitTest, ASaveThatDoesNotFinishIsWaitedForHalfASecondAndTheExitGoesOn) {
    // The sender is kept, so neither a value nor a closed channel ends the wait for the save.
    m_fakes->save_completes = false;
    start_loop();
    ex::request_exit(handle(), true, 0, "termination-signal");
    {
        std::unique_lock lock(m_fakes->mutex);
        ASSERT_TRUE(m_fakes->cv.wait_for(lock, exit_test_guard, [&] {
            return std::find(m_fakes->calls.begin(), m_fakes->calls.end(), "save-window") != m_fakes->calls.end();
        }));
    }
    // The front end is asked only once the wait is over.
    m_fakes->clock->advance(499ms);
    // Real time, to give the exit thread a chance to send the prepare event too early; the check
    // below would then find it.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(events().empty());
    // Brings the total to 500 ms, the limit itself, and the sequence goes on to the prepare
    // request.
    m_fakes->clock->advance(1ms);
    EXPECT_EQ(wait_for_events(1), std::vector<std::string>{close_1});
    EXPECT_TRUE(m_logger->wait_for_line("WARN [window-state] save did not finish within 500 ms"));
    ex::ack_prepare(1, true);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_TRUE(ex::is_clean_exit());
    // The drain still has the deadline of 3.5 s after the start.
    const auto calls = m_fakes->snapshot();
    // The 500 ms spent on the save come out of the exit's total time and are not added to it, so
    // the drain does not get 4000.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "drain 3500"), calls.end());
}

TEST_F(ExitTest, OnlyTheMainWebViewsAcknowledgementWithTheCurrentIdCounts) {
    start_loop();
    // A request from a window other than "main" is accepted. Only acknowledgements are tied to the
    // main window.
    cmd::request_app_exit(handle(), "files", {false, 3});
    EXPECT_EQ(wait_for_events(1), std::vector<std::string>{close_1});
    // The id is right but the window is not, so request 1 stays pending.
    cmd::confirm_app_exit_prepared(handle(), "files", {1, true});
    EXPECT_EQ(ex::testing::pending_prepare_id(), 1u);
    // Now the window is right and the id is not. The warning names both ids, and the pending
    // request survives for the real answer.
    cmd::confirm_app_exit_prepared(handle(), "main", {7, true});
    EXPECT_TRUE(m_logger->wait_for_line("WARN [app_exit] ignoring prepare ack for stale request: got=7, pending=1"));
    EXPECT_EQ(ex::testing::pending_prepare_id(), 1u);
    cmd::confirm_app_exit_prepared(handle(), "main", {1, true});
    EXPECT_EQ(join_loop(), 3);
    EXPECT_TRUE(ex::is_clean_exit());
    EXPECT_EQ(ex::process_exit_code(-1), 3);
}

TEST_F(ExitTest, DeadlineReachedWithBrowsersAliveAndDoNotDisturbUnfinished) {
    // The drain answers at once that browsers are still alive, so the clock has to move only for
    // the unfinished do-not-disturb step.
    m_fakes->drain_result = false;
    m_fakes->dnd_completes = false;
    start_loop();
    ex::request_exit(handle(), true, 0, "app-link");
    wait_for_events(1);
    ex::ack_prepare(1, true);
    {
        std::unique_lock lock(m_fakes->mutex);
        // Waiting for the drain call makes sure that the acknowledgement ended the preparation
        // before time moves past its 750 ms limit.
        ASSERT_TRUE(m_fakes->cv.wait_for(lock, exit_test_guard, [&] {
            return std::find(m_fakes->calls.begin(), m_fakes->calls.end(), "drain 3500") != m_fakes->calls.end();
        }));
    }
    // From a start at 0 this lands exactly on the exit deadline.
    m_fakes->clock->advance(3500ms);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_FALSE(ex::is_clean_exit());
    EXPECT_TRUE(m_logger->wait_for_line(
        "ERROR [app_exit] DND restore did not finish before the exit deadline; the next launch will restore the "
        "saved state"));
}

TEST_F(ExitTest, CloudSyncStopThatNeverEndsIsGivenUpTenSecondsAfterTheDeadline) {
    // The stop stays blocked until TearDown releases it, so the exit has to end while the stop is
    // still running.
    m_fakes->rclone_blocks = true;
    start_loop();
    ex::request_exit(handle(), true, 0, "termination-signal");
    wait_for_events(1);
    ex::ack_prepare(1, true);
    // Time moves on until the exit gives the stop up; how far it got when the
    // wait began does not change the outcome.
    std::atomic<bool> ended{false};
    // The exit gives up at 3.5 s plus the 10 s grace, which is 13.5 s and so within 14 steps once
    // the start time is fixed. The cap of 2000 steps ends the thread after roughly ten real
    // seconds even if the exit hangs.
    std::thread ticker([&] {
        for (int i = 0; i < 2000 && !ended.load(); ++i) {
            m_fakes->clock->advance(1s);
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_EQ(join_loop(), 0);
    ended = true;
    ticker.join();
    EXPECT_FALSE(ex::is_clean_exit());
    const auto lines = m_logger->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR [app_exit] rclone stop did not finish in time; exiting without it"),
              lines.end());
}

TEST_F(ExitTest, UpdateExitWhoseSaveFailsIsCancelledAndTheAppKeepsRunning) {
    // Gives the cancellation something to undo. The loop is not started, because this exit is
    // meant to leave the application running.
    m_fakes->updater->state.lock()->status = bc::updater::common::UpdateStatus::Installing;
    ASSERT_TRUE(ex::start_exit(handle(), 0, "update", ExitKind::Update));
    EXPECT_EQ(wait_for_events(1),
              std::vector<std::string>{"app-exit-prepare-requested {\"requestId\":1,\"stage\":\"save\"}"});
    // The front end answers that saving failed. This differs from a time-out, as the answer itself
    // ends the update exit.
    ex::ack_prepare(1, false);
    EXPECT_TRUE(m_logger->wait_for_line("WARN [app_exit] update cancelled: frontend data was not saved"));
    // The cancel event and the reset of the phase happen on the exit thread, so they can be
    // checked only once it has ended.
    EXPECT_TRUE(ex::testing::wait_for_exit_threads(exit_test_guard));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"app-exit-prepare-requested {\"requestId\":1,\"stage\":\"save\"}",
                                        "app-exit-prepare-requested {\"requestId\":1,\"stage\":\"cancel\"}"}));
    EXPECT_EQ(ex::current_phase(), ExitPhase::Idle);
    EXPECT_FALSE(ex::is_update_exit());
    // The installation goes back to Ready, with "shutdown" as the recorded error.
    EXPECT_EQ(bc::updater::common::status(m_fakes->updater->state), bc::updater::common::UpdateStatus::Ready);
    EXPECT_EQ(bc::updater::common::error(m_fakes->updater->state), "shutdown");
    // No service was stopped.
    EXPECT_EQ(m_fakes->snapshot(), (std::vector<std::string>{"save-window", "cancel-updater"}));
    // No code was handed to the shell, so the fallback comes back.
    EXPECT_EQ(ex::process_exit_code(-1), -1);
}

TEST_F(ExitTest, UpdateExitSavedAndClosedEndsCleanWithOneRequestId) {
    start_loop();
    ASSERT_TRUE(ex::start_exit(handle(), 0, "update", ExitKind::Update));
    wait_for_events(1);
    // Answers the save stage. The close stage that follows reuses id 1, so the same call is needed
    // a second time.
    ex::ack_prepare(1, true);
    EXPECT_EQ(wait_for_events(2).back(), close_1);
    // The phase covers both stages; draining begins only after the close has been answered.
    EXPECT_EQ(ex::current_phase(), ExitPhase::Preparing);
    ex::ack_prepare(1, true);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_TRUE(ex::is_clean_exit());
    EXPECT_TRUE(ex::is_update_exit());
    EXPECT_FALSE(ex::has_deferred_quit());
    // Services stop only after the front end saved.
    EXPECT_EQ(exit_test_in_order(m_fakes->snapshot()),
              (std::vector<std::string>{"save-window", "mark-cloud-sync", "dnd", "clear-notifications", "drain 3500",
                                        "analytics", "stop-cloud-sync"}));
}

TEST_F(ExitTest, UpdateExitWhoseCloseTimesOutStillEndsButNotClean) {
    start_loop();
    ASSERT_TRUE(ex::start_exit(handle(), 0, "update", ExitKind::Update));
    wait_for_events(1);
    ex::ack_prepare(1, true);
    wait_for_events(2);
    // An update exit allows 30 s for the close, not the 750 ms of a normal one. The drain deadline
    // is then 30000 + 3500 = 33500.
    m_fakes->clock->advance(30s);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_FALSE(ex::is_clean_exit());
    // The new deadline counts from the end of the close request.
    const auto calls = m_fakes->snapshot();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "drain 33500"), calls.end());
}

TEST_F(ExitTest, TerminationDuringAnUpdateExitIsReplayedAsANormalExitWhenTheSaveFails) {
    start_loop();
    ASSERT_TRUE(ex::start_exit(handle(), 0, "update", ExitKind::Update));
    wait_for_events(1);
    // Arrives while the save is unanswered, so it is only kept for later. Whether it runs depends
    // on the outcome of the update exit.
    ex::request_exit(handle(), true, 0, "termination-signal");
    EXPECT_TRUE(ex::has_deferred_quit());
    ex::ack_prepare(1, false);
    // Cancel, then the replayed request starts exit 2 at once.
    const auto seen = wait_for_events(3);
    // The cancel still carries id 1, while the replayed exit takes a new id. An answer with id 1
    // would now be stale, so the test acknowledges 2.
    EXPECT_EQ(seen[1], "app-exit-prepare-requested {\"requestId\":1,\"stage\":\"cancel\"}");
    EXPECT_EQ(seen[2], "app-exit-prepare-requested {\"requestId\":2,\"stage\":\"close\"}");
    EXPECT_TRUE(m_logger->wait_for_line("INFO [app_exit] shutdown started: termination-signal"));
    ex::ack_prepare(2, true);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_TRUE(ex::is_clean_exit());
    EXPECT_FALSE(ex::is_update_exit());
    EXPECT_EQ(ex::testing::last_prepare_request_id(), 2u);
}

TEST_F(ExitTest, DeferredAskingRequestAsksTheFrontendAfterTheCancel) {
    ASSERT_TRUE(ex::start_exit(handle(), 0, "update", ExitKind::Update));
    wait_for_events(1);
    // Deferred like a skipping request, but when replayed it asks the user instead of starting an
    // exit.
    ex::request_exit(handle(), false, 0, "tab-close-shortcut");
    ex::ack_prepare(1, false);
    // The third event after save and cancel. The exit then rests in Confirming, with no sequence
    // running, until an answer comes.
    EXPECT_EQ(wait_for_events(3).back(), confirm_event);
    EXPECT_TRUE(ex::testing::wait_for_exit_threads(exit_test_guard));
    EXPECT_EQ(ex::current_phase(), ExitPhase::Confirming);
}

TEST_F(ExitTest, ConfirmedExitEndsWithZeroWhateverCodeTheRequestCarried) {
    start_loop();
    // The first value asks for a confirmation and the second is the code 3, which is dropped at
    // this point.
    cmd::request_app_exit(handle(), "main", {true, 3});
    EXPECT_EQ(wait_for_events(1), std::vector<std::string>{confirm_event});
    EXPECT_EQ(ex::current_phase(), ExitPhase::Confirming);
    cmd::confirm_app_exit(handle(), "main", {true});
    EXPECT_EQ(wait_for_events(2).back(), close_1);
    ex::ack_prepare(1, true);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_TRUE(m_logger->wait_for_line("INFO [app_exit] shutdown started: frontend-confirmed"));
}

TEST_F(ExitTest, RequestWithoutCodeEndsWithZero) {
    start_loop();
    cmd::request_app_exit(handle(), "main", {false, std::nullopt});
    wait_for_events(1);
    ex::ack_prepare(1, true);
    EXPECT_EQ(join_loop(), 0);
}

TEST_F(ExitTest, FailedConfirmationEmitStartsTheExitWithoutDialog) {
    // Fails the confirmation event alone, so the later prepare request still gets through.
    handle().set_frontend_sink(
        shell::FrontendSink{[](const shell::Webview&, std::string_view event, const bc::Json&) -> bc::Result<void> {
                                if (event == "app-exit-confirm-requested") return bc::fail("connection reset");
                                return {};
                            },
                            {},
                            {}});
    start_loop();
    ex::request_exit(handle(), false, 4, "external-window-close");
    EXPECT_TRUE(m_logger->wait_for_line(
        "ERROR [app_exit] failed to ask for confirmation: connection reset; exiting without dialog"));
    // The listener sees the confirmation event even though the front-end sink fails, so the
    // prepare request is the second event. The exit ends with 0 and not 4, as after a
    // confirmation.
    wait_for_events(2);
    ex::ack_prepare(1, true);
    EXPECT_EQ(join_loop(), 0);
}

TEST_F(ExitTest, ExitThreadThatCannotStartEndsWithoutTheSequence) {
    m_fakes->failing_thread = "app-exit";
    start_loop();
    // True although no thread exists, because the fallback has taken over the exit. The code 6
    // still reaches the shell.
    EXPECT_TRUE(ex::start_exit(handle(), 6, "app-link", ExitKind::Normal));
    EXPECT_EQ(join_loop(), 6);
    EXPECT_EQ(ex::current_phase(), ExitPhase::Ready);
    EXPECT_FALSE(ex::is_clean_exit());
    // The fallback only asks cloud sync to stop; the window state, the drain and the analytics
    // step are left out.
    EXPECT_EQ(m_fakes->snapshot(), std::vector<std::string>{"stop-cloud-sync"});
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(m_logger->wait_for_line(
        "ERROR [app_exit] failed to spawn exit thread: Resource temporarily unavailable; exiting without prepare"));
}

TEST_F(ExitTest, UpdateExitThreadThatCannotStartCancelsTheUpdate) {
    m_fakes->failing_thread = "app-exit";
    m_fakes->updater->state.lock()->status = bc::updater::common::UpdateStatus::Installing;
    // An update exit has no fallback without a thread. It returns false and leaves the application
    // running, where a normal exit would end it.
    EXPECT_FALSE(ex::start_exit(handle(), 0, "update", ExitKind::Update));
    EXPECT_EQ(ex::current_phase(), ExitPhase::Idle);
    EXPECT_EQ(bc::updater::common::status(m_fakes->updater->state), bc::updater::common::UpdateStatus::Ready);
    // The request id is taken before the thread is started, so the cancel carries 1 although no
    // save request was sent.
    EXPECT_EQ(events(), std::vector<std::string>{"app-exit-prepare-requested {\"requestId\":1,\"stage\":\"cancel\"}"});
    EXPECT_EQ(m_logger->lines().back(),
              "ERROR [app_exit] failed to spawn exit thread: Resource temporarily unavailable; update cancelled");
}

TEST_F(ExitTest, CloudSyncStopThatCannotStartCountsAsNotStopped) {
    // The receiver then sees a closed channel instead of an answer. That costs the exit its clean
    // result but does not hold it up.
    m_fakes->failing_thread = "rclone-stop";
    start_loop();
    ex::request_exit(handle(), true, 0, "termination-signal");
    wait_for_events(1);
    ex::ack_prepare(1, true);
    EXPECT_EQ(join_loop(), 0);
    EXPECT_FALSE(ex::is_clean_exit());
    EXPECT_TRUE(m_logger->wait_for_line("ERROR [app_exit] rclone stop task ended without reporting completion"));
}

TEST_F(ExitTest, SecondStartInReadyIssuesTheShellRequestAgainWithTheNewCode) {
    start_loop();
    ex::request_exit(handle(), true, 2, "app-link");
    wait_for_events(1);
    ex::ack_prepare(1, true);
    EXPECT_EQ(join_loop(), 2);
    // Returns false because the sequence is not run a second time; only the shell request is
    // repeated, and its code 5 replaces the 2.
    EXPECT_FALSE(ex::start_exit(handle(), 5, "termination-signal", ExitKind::Normal));
    EXPECT_EQ(ex::process_exit_code(-1), 5);
}

TEST_F(ExitTest, DefaultCloudSyncStopReportsSuccessWithoutCloudSync) {
    // Replaces the fakes with the real services, so this stop runs for real on its own thread. No
    // exit is started, and the phase plays no part.
    bc::app_exit::install_services(bc::app_exit::default_services());
    auto stopped = ex::spawn_stop_rclone_on_exit(handle());
    auto outcome = stopped.wait_for(exit_test_guard);
    // An empty outcome would mean a time-out or a closed channel, so it has to be ruled out before
    // the value is read.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
}

}  // namespace
