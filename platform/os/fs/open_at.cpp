/*
 * Fills the kernel's request from the caller's flags and repeats openat2 while it is interrupted
 * or loses a race.
 */
#include "platform/os/fs/open_at.hpp"

#include <cerrno>

#include <fcntl.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace bc::platform::os::fs {

int open_at(int dir_fd, const char* path, const OpenHow& how) {
    open_how request{};
    request.flags = how.flags;
    // The kernel refuses a mode without a file to make.
    const bool makes = (how.flags & O_CREAT) != 0 || (how.flags & O_TMPFILE) == O_TMPFILE;
    request.mode = makes ? how.mode : 0;
    request.resolve = how.resolve;
    long fd = -1;
    // A count below 1 still makes one call, so the result and errno come from the kernel.
    for (int attempt = 0; attempt < (how.attempts < 1 ? 1 : how.attempts); ++attempt) {
        fd = ::syscall(SYS_openat2, dir_fd, path, &request, sizeof request);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return static_cast<int>(fd);
}

}  // namespace bc::platform::os::fs
