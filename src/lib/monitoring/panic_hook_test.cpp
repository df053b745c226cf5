#include "lib/monitoring/panic_hook.hpp"

#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>

#include "analytics/consent.hpp"
#include "lib/crash_reporting/crash_reporting.hpp"
#include "lib/monitoring/monitoring_test_support.hpp"
#include "lib/monitoring/sentry_client.hpp"
#include "runtime/thread_name.hpp"

namespace bc::monitoring {
namespace {

using analytics::consent::Consent;
using test_support::Collector;
using test_support::RecordingLogger;
using test_support::StderrCapture;
using test_support::TempFolder;

crash_reporting::Settings panic_test_settings(const TempFolder& folder) {
    return crash_reporting::Settings{folder.path() / "crash", "2026-01-02_03-04-05", types::locale::AppLocale::En};
}

class PanicHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        analytics::consent::set(Consent::Undecided);
        crash_reporting::testing::reset();
    }
    void TearDown() override {
        analytics::consent::set(Consent::Undecided);
        crash_reporting::testing::reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }
    TempFolder m_folder;
};

TEST(PanicMessage, NamesLocationThreadAndPayload) {
    EXPECT_EQ(panic_hook::panic_message({"src/lib/app_exit/exit.cpp", 120, 9}, "app-exit", "exit state poisoned"),
              "panic at src/lib/app_exit/exit.cpp:120:9 in thread 'app-exit': exit state poisoned");
}

TEST(PanicMessage, ThreadPartIsTheNameOrUnnamed) {
    std::string named;
    auto thread = runtime::spawn_named_thread("app-exit", [&] { named = panic_hook::current_thread_label(); });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(named, "app-exit");

    std::string unnamed;
    std::thread([&] { unnamed = panic_hook::current_thread_label(); }).join();
    EXPECT_EQ(unnamed, "<unnamed>");

    EXPECT_EQ(panic_hook::current_thread_label(), "main");

    std::string renamed;
    std::thread([&] {
        runtime::set_current_thread_name("a rather long thread name");
        renamed = panic_hook::current_thread_label();
    }).join();
    EXPECT_EQ(renamed, "a rather long thread name");
}

TEST(PanicMessage, PayloadTextOfExceptions) {
    const auto text_of = [](auto&& thrower) {
        try {
            thrower();
        } catch (...) {
            return panic_hook::payload_text(std::current_exception());
        }
        return std::string("not thrown");
    };
    EXPECT_EQ(text_of([] { throw std::runtime_error("index out of range"); }), "index out of range");
    EXPECT_EQ(text_of([] { throw 42; }), "<non-text panic payload>");
    EXPECT_EQ(panic_hook::payload_text(nullptr), "terminate called without an active exception");
}

TEST_F(PanicHookTest, WritesStderrLogsSetsTheCrashKeyAndReportsWithConsent) {
    const struct {
        std::string_view name;
        Consent consent;
        log::Level level;
        std::size_t reports;
        std::size_t records;
    } cases[] = {
        {"consent not granted", Consent::Denied, log::Level::Info, 0, 1},
        {"consent granted", Consent::Granted, log::Level::Info, 1, 1},
        {"logging off", Consent::Granted, log::Level::Off, 1, 0},
    };
    Collector collector;
    crash_reporting::init("idle", panic_test_settings(m_folder));
    auto guard = sentry_client::init(sentry_client::ClientOptions{.dsn = collector.dsn()});
    ASSERT_TRUE(guard);
    std::size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        analytics::consent::set(c.consent);
        auto logger = std::make_shared<RecordingLogger>();
        log::testing::replace_logger(sentry_client::wrap_logger(logger), c.level);
        const panic_hook::Location where{"src/lib/app_exit/exit.cpp", 120, 9};
        const std::string expected = "panic at src/lib/app_exit/exit.cpp:120:9 in thread '" +
                                     panic_hook::current_thread_label() + "': lost the exit state";

        StderrCapture capture(m_folder.path() / "stderr.txt");
        panic_hook::on_panic("lost the exit state", where);
        const std::string written = capture.finish();

        EXPECT_TRUE(written.starts_with(expected + "\n")) << written;
        EXPECT_TRUE(written.ends_with("\n"));
        EXPECT_NE(written.find("   0: "), std::string::npos) << written;
        EXPECT_EQ(crash_reporting::current_keys().last_panic, expected);

        const auto records = logger->records();
        ASSERT_EQ(records.size(), c.records);
        if (c.records == 1) {
            EXPECT_EQ(records[0].level, log::Level::Error);
            EXPECT_EQ(records[0].target, "panic");
            // The same text as on standard error: message, "\n", backtrace.
            EXPECT_EQ(records[0].message + "\n", written);
        }

        ASSERT_TRUE(sentry_client::flush(std::chrono::seconds(30)));
        reports += c.reports;
        const auto requests = collector.requests();
        ASSERT_EQ(requests.size(), reports);
        if (c.reports == 1) {
            const Json event = requests.back().event();
            EXPECT_EQ(event["level"], "fatal");
            EXPECT_EQ(event["logger"], "panic");
            const Json& exception = event["exception"]["values"][0];
            EXPECT_EQ(exception["type"], "panic");
            EXPECT_EQ(exception["value"], expected);
            EXPECT_EQ(exception["mechanism"]["type"], "panic");
            EXPECT_EQ(exception["mechanism"]["handled"], false);
            EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
        }
    }
}

TEST_F(PanicHookTest, RunGuardedTurnsAnEscapingExceptionIntoAPanicAtItsCall) {
    StderrCapture capture(m_folder.path() / "stderr.txt");
    crash_reporting::init("idle", panic_test_settings(m_folder));
    const auto line = __LINE__ + 1;
    const auto outcome = run_guarded([] { throw std::runtime_error("handler failed"); });
    const auto non_text = run_guarded([] { throw 7; });
    const auto fine = run_guarded([] {});
    capture.finish();
    EXPECT_EQ(outcome, GuardOutcome::Panicked);
    EXPECT_EQ(non_text, GuardOutcome::Panicked);
    EXPECT_EQ(fine, GuardOutcome::Completed);
    const std::string prefix = std::string("panic at ") + __FILE__ + ":" + std::to_string(line + 1) + ":";
    const auto last = crash_reporting::current_keys().last_panic.value_or("");
    EXPECT_TRUE(last.starts_with(prefix)) << last;
    EXPECT_TRUE(last.ends_with("': <non-text panic payload>")) << last;
}

TEST_F(PanicHookTest, AnExceptionEscapingARuntimeTaskGoesThroughTheHook) {
    StderrCapture capture(m_folder.path() / "stderr.txt");
    crash_reporting::init("idle", panic_test_settings(m_folder));
    install_panic_hook();
    runtime::Runtime rt(runtime::RuntimeOptions{"panic-test", 2, 2, std::chrono::seconds(1), 0, nullptr});
    auto [tx, rx] = runtime::oneshot<int>();
    // The sender dies with the task, so the wait ends either way.
    ASSERT_TRUE(rt.spawn([tx = std::move(tx)]() mutable {
        (void)tx;
        throw std::runtime_error("task failed");
    }));
    (void)rx.wait();
    rt.shutdown(std::chrono::seconds(5));
    capture.finish();
    const auto last = crash_reporting::current_keys().last_panic.value_or("");
    EXPECT_TRUE(last.ends_with("': task failed")) << last;
}

// The outcome of a child process that crashes: how it ended, its standard
// error and its crash file (when one was written).
struct ChildCrash {
    int signal = 0;
    std::string stderr_text;
    std::optional<crash_reporting::CrashFile> file;
    std::string file_text;
};

enum class CrashReporting { On, Off };

template <class F>
ChildCrash run_crashing_child(const TempFolder& folder, CrashReporting reporting, F&& crash) {
    const auto err_path = folder.path() / "child-stderr.txt";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        crash_reporting::testing::reset();
        if (reporting == CrashReporting::On) crash_reporting::init("idle", panic_test_settings(folder));
        install_panic_hook();
        crash();
        _exit(99);
    }
    ChildCrash out;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return out;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    out.stderr_text = test_support::read_file(err_path);
    const auto crash_file = folder.path() / "crash" / "crash_2026-01-02_03-04-05.json";
    if (std::filesystem::exists(crash_file)) {
        out.file_text = test_support::read_file(crash_file);
        if (auto file = crash_reporting::read_crash_file(crash_file)) out.file = *file;
    }
    return out;
}

TEST_F(PanicHookTest, FatalInAChildWritesItsMessageAndCrashKeys) {
    const auto where = std::source_location::current();
    const ChildCrash crash =
        run_crashing_child(m_folder, CrashReporting::On, [&] { fatal("the database thread is gone", where); });
    const std::string expected = std::string("panic at ") + where.file_name() + ":" + std::to_string(where.line()) +
                                 ":" + std::to_string(where.column()) + " in thread '" +
                                 panic_hook::current_thread_label() + "': the database thread is gone";
    EXPECT_EQ(crash.signal, SIGABRT);
    EXPECT_TRUE(crash.stderr_text.starts_with(expected + "\n")) << crash.stderr_text;
    EXPECT_TRUE(crash.stderr_text.ends_with("fatal signal SIGABRT\n")) << crash.stderr_text;
    ASSERT_TRUE(crash.file) << crash.file_text;
    EXPECT_EQ(crash.file->signal, SIGABRT);
    EXPECT_EQ(crash.file->keys.last_panic, expected);
    EXPECT_EQ(crash.file->keys.exit_phase, "idle");
    EXPECT_EQ(crash.file->keys.app_version, "0.7.62");
}

TEST_F(PanicHookTest, ARealFaultInAChildWritesTheCrashKeysAndStillKillsIt) {
    const auto fault = [] {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    };
    const ChildCrash on = run_crashing_child(m_folder, CrashReporting::On, fault);
    EXPECT_EQ(on.signal, SIGSEGV);
    EXPECT_EQ(on.stderr_text, "fatal signal SIGSEGV\n");
    EXPECT_EQ(on.file_text,
              "{\"signal\":11,\"keys\":{\"app_version\":\"0.7.62\",\"cef_dist\":\"platform-cef-model\","
              "\"cef_dist_sha\":\"\",\"locale\":\"en-US\",\"session_log\":\"2026-01-02_03-04-05\","
              "\"exit_phase\":\"idle\"}}\n");

    std::filesystem::remove_all(m_folder.path() / "crash");
    const ChildCrash off = run_crashing_child(m_folder, CrashReporting::Off, fault);
    EXPECT_EQ(off.signal, SIGSEGV);
    EXPECT_FALSE(std::filesystem::exists(m_folder.path() / "crash"));
}

// Never equal to a depth: keeps the recursion from being seen as endless.
volatile int g_panic_test_no_depth = -1;

[[gnu::noinline]] int panic_test_overflow_stack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == g_panic_test_no_depth) return 0;
    return panic_test_overflow_stack(depth + 1) + frame[0];
}

TEST_F(PanicHookTest, AStackOverflowOnAnyOfOurThreadsWritesTheLineAndTheCrashKeys) {
    // The handler cannot run on the overflowed stack: each thread needs an
    // alternate one of its own, or the process dies without a word.
    enum class Where { Worker, Blocking, Named };
    struct Case {
        const char* name;
        Where where;
    };
    const Case cases[] = {
        {"runtime worker", Where::Worker},
        {"blocking pool", Where::Blocking},
        {"named thread", Where::Named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder.path() / "crash");
        const ChildCrash crash = run_crashing_child(m_folder, CrashReporting::On, [&] {
            constexpr std::size_t small_stack = 256 * 1024;
            runtime::Runtime rt(runtime::RuntimeOptions{.name = "ovf", .stack_size = small_stack});
            std::optional<runtime::NamedThread> named;
            const auto overflow = [] { (void)panic_test_overflow_stack(0); };
            switch (c.where) {
                case Where::Worker: (void)rt.spawn(overflow); break;
                case Where::Blocking: (void)rt.spawn_blocking(overflow); break;
                case Where::Named:
                    if (auto thread = runtime::spawn_named_thread("ovf-named", overflow, small_stack)) {
                        named = std::move(*thread);
                    }
                    break;
            }
            for (;;) ::pause();
        });
        EXPECT_EQ(crash.signal, SIGSEGV);
        EXPECT_EQ(crash.stderr_text, "fatal signal SIGSEGV\n");
        ASSERT_TRUE(crash.file) << crash.file_text;
        EXPECT_EQ(crash.file->signal, SIGSEGV);
        EXPECT_EQ(crash.file->keys.exit_phase, "idle");
        EXPECT_EQ(crash.file->keys.app_version, "0.7.62");
    }
}

TEST_F(PanicHookTest, ASentFatalSignalIsReRaisedWithItsDefaultAction) {
    // A signal sent rather than caused by a fault would otherwise be
    // survived once the handler returns.
    const ChildCrash crash = run_crashing_child(m_folder, CrashReporting::On, [] { raise(SIGBUS); });
    EXPECT_EQ(crash.signal, SIGBUS);
    ASSERT_TRUE(crash.file) << crash.file_text;
    EXPECT_EQ(crash.file->signal, SIGBUS);
}

TEST_F(PanicHookTest, AnUncaughtExceptionInAChildGoesThroughTheHook) {
    const ChildCrash crash = run_crashing_child(m_folder, CrashReporting::On, [] {
        std::thread([] { throw std::logic_error("unhandled in a worker"); }).join();
    });
    EXPECT_EQ(crash.signal, SIGABRT);
    const std::string expected = "panic at <unknown>:0:0 in thread '<unnamed>': unhandled in a worker";
    EXPECT_TRUE(crash.stderr_text.starts_with(expected + "\n")) << crash.stderr_text;
    ASSERT_TRUE(crash.file) << crash.file_text;
    EXPECT_EQ(crash.file->keys.last_panic, expected);
}

}  // namespace
}  // namespace bc::monitoring
