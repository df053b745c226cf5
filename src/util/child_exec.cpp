#include "util/child_exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace bc::util {

void child_reset_signals() noexcept {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

int child_place_fds(std::span<const int> sources, int& report) noexcept {
    constexpr std::size_t k_max = 16;
    if (sources.empty() || sources.size() > k_max) return EINVAL;
    report = sources.back();
    // Copies above the targets first: dup2 of a descriptor onto itself would
    // keep its close-on-exec flag, and a later dup2 could overwrite a source.
    int copies[k_max];
    const int above = static_cast<int>(sources.size()) + 10;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        copies[i] = static_cast<int>(::syscall(SYS_fcntl, sources[i], F_DUPFD_CLOEXEC, above));
        if (copies[i] < 0) return errno;
    }
    report = copies[sources.size() - 1];
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // dup3 (some architectures have no dup2 call): a copy never sits on its target.
        if (::syscall(SYS_dup3, copies[i], static_cast<int>(i), 0) < 0) return errno;
    }
    const int last = static_cast<int>(sources.size()) - 1;
    report = last;
    ::syscall(SYS_fcntl, last, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, static_cast<unsigned>(last + 1), ~0U, 0U);
    return 0;
}

void child_set_death_signal(int signal, pid_t parent) noexcept {
    if (signal == 0) return;
    ::prctl(PR_SET_PDEATHSIG, signal);
    if (::getppid() != parent) ::_exit(1);
}

void child_exec_or_report(int report, int error, char* const argv[], char* const envp[]) noexcept {
    if (error == 0 && ::syscall(SYS_chdir, "/") != 0) error = errno;
    if (error == 0) {
        ::syscall(SYS_execve, argv[0], argv, envp);
        error = errno;
    }
    ::syscall(SYS_write, report, &error, sizeof error);
    ::_exit(127);
}

int read_exec_report(int report_read) noexcept {
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report_read, &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof child_error) ? child_error : 0;
}

}  // namespace bc::util
