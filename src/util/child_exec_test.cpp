#include "util/child_exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/unique_fd.hpp"

namespace bc::util {
namespace {

// The lock of the libc wrappers below.
std::mutex& child_exec_wrapper_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace
}  // namespace bc::util

// This program's chdir and write stand for a preloaded library's wrappers
// (umockdev's take a lock around each call); its own definitions come before
// libc's.
extern "C" int chdir(const char* path) noexcept {
    std::lock_guard lock(bc::util::child_exec_wrapper_lock());
    return static_cast<int>(::syscall(SYS_chdir, path));
}
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    std::lock_guard lock(bc::util::child_exec_wrapper_lock());
    return ::syscall(SYS_write, fd, data, size);
}

namespace bc::util {
namespace {

struct ChildRun {
    int report = 0;   // read_exec_report's answer
    int status = 0;   // waitpid's
    std::string out;  // what the child wrote on its fd 1
};

// Forks a child that resets its signals, gets `extra` on fd 3 (and the
// report on fd 4), and execs `argv`.
ChildRun run_child(std::vector<std::string> args, int extra) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int out[2], report[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    UniqueFd out_read(out[0]), out_write(out[1]), report_read(report[0]), report_write(report[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        child_reset_signals();
        const int sources[] = {null.get(), out_write.get(), out_write.get(), extra, report_write.get()};
        int fd = report_write.get();
        const int error = child_place_fds(sources, fd);
        if (error == 0) child_set_death_signal(SIGKILL, parent);
        child_exec_or_report(fd, error, argv.data(), envp);
    }
    out_write.reset();
    report_write.reset();
    ChildRun run;
    // A child that neither execs nor reports would leave the read waiting for good.
    pollfd ready{report_read.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) {
        ADD_FAILURE() << "the child neither exec'd nor reported within 10 s";
        ::kill(pid, SIGKILL);
    }
    run.report = read_exec_report(report_read.get());
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_read.get(), buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
    ::waitpid(pid, &run.status, 0);
    return run;
}

TEST(ChildExec, AMissingProgramIsReportedWithItsErrno) {
    auto run = run_child({"/nonexistent/program"}, 0);
    EXPECT_EQ(run.report, ENOENT);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 127);
}

TEST(ChildExec, TheChildGetsItsDescriptorsInPlaceNothingElseAndDefaultSignals) {
    // Ignored here, default in the child; a stray descriptor is not inherited.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    UniqueFd stray(::open("/dev/null", O_RDONLY));  // not close-on-exec
    int extra[2];
    ASSERT_EQ(::pipe(extra), 0);
    UniqueFd extra_read(extra[0]), extra_write(extra[1]);
    const std::string upto = std::to_string(stray.get() + 4);
    auto run = run_child({"/bin/sh", "-c",
                          "echo fd3 >&3; f=0; while [ $f -le " + upto +
                              " ]; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; f=$((f+1)); done; "
                              "grep SigIgn /proc/$$/status"},
                         extra_write.get());
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(run.report, 0);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    extra_write.reset();
    char buffer[16] = {};
    EXPECT_EQ(::read(extra_read.get(), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "fd3\n");
    // 0-3 are ours; the report (4) closed with the exec, the stray never came.
    EXPECT_TRUE(run.out.starts_with("0 1 2 3 SigIgn:")) << run.out;
    EXPECT_NE(run.out.find("SigIgn:\t0000000000000000"), std::string::npos) << run.out;
}

TEST(ChildExec, TheChildExecsOrReportsThoughAnotherThreadHeldALibcWrappersLockAtTheFork) {
    struct Case {
        const char* program;
        int report;
        int exit_code;
    };
    const Case cases[] = {{"/bin/true", 0, 0}, {"/nonexistent/program", ENOENT, 127}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, release = false;
        std::thread holder([&] {
            std::lock_guard wrapper(child_exec_wrapper_lock());
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return held; });
        }
        const auto run = run_child({c.program}, 0);
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        holder.join();
        EXPECT_EQ(run.report, c.report);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.exit_code) << run.status;
    }
}

}  // namespace
}  // namespace bc::util
