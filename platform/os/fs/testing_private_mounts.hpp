#pragma once

// For tests: runs a body in a forked child inside a private mount namespace,
// where it may mount (a tmpfs, a bind mount) without touching the machine's
// mounts. Tests only.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace bc::platform::os::fs::testing {

// The exit status of a child refused a private mount namespace or a mount.
inline constexpr int mounts_refused = 77;

// A tmpfs of `size` (mount's "size=" option, e.g. "1m") at `path`; false
// when the system refuses it.
inline bool mount_tmpfs(const std::string& path, const std::string& size) {
    return ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// Forks; the child enters a private mount namespace and exits with what
// `body` returns (mounts_refused when it cannot, or when the body says so).
// Returns the child's exit status, or -1 when it did not exit normally.
inline int run_with_private_mounts(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(mounts_refused);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(mounts_refused);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace bc::platform::os::fs::testing
