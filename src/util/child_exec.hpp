#pragma once

// The steps a forked child takes before exec, and the parent's read of how
// exec went, for every program we start with fork+exec.
//
// The pattern: the parent makes a close-on-exec report pipe before fork. The
// child places its descriptors, then either execs (the report pipe closes
// with the exec, so the parent reads end of file) or writes its errno to the
// pipe and exits 127. The parent closes its copy of the write end and calls
// read_exec_report.
//
// Threads: the child_* calls run only in a freshly forked child and use only
// async-signal-safe calls; read_exec_report runs in the parent, any thread.
// What the child does with paths and descriptors goes to the kernel directly:
// a preloaded library may wrap those libc calls (umockdev's wrappers take a
// lock), and a lock that another thread held at the fork is never released in
// the child, which would then never exec.

#include <sys/types.h>

#include <span>

namespace bc::util {

// Every signal unblocked and back to its default disposition: the child must
// not inherit our mask or our ignored SIGPIPE.
void child_reset_signals() noexcept;

// Puts sources[i] on descriptor i (0, 1, 2, ...), keeping every source valid
// while they move (a source may already sit on a target), then closes every
// descriptor above them. The last one is the exec report: it stays
// close-on-exec. Returns 0, or the errno of the step that failed; on failure
// the report descriptor to write to is left in `report`.
int child_place_fds(std::span<const int> sources, int& report) noexcept;

// PR_SET_PDEATHSIG with `signal`; exits at once (code 1) when the parent
// `parent` is already gone, since nobody would reap us. Does nothing for 0.
void child_set_death_signal(int signal, pid_t parent) noexcept;

// With `error` 0: chdir("/") and execve. Whatever failed is written to
// `report` as an errno, then the child exits 127.
[[noreturn]] void child_exec_or_report(int report, int error, char* const argv[], char* const envp[]) noexcept;

// In the parent, after its write end is closed: 0 when exec succeeded (end of
// file), else the child's errno (the child then has exited; reap it).
int read_exec_report(int report_read) noexcept;

}  // namespace bc::util
