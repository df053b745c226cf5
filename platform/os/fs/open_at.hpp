#pragma once

// The one way into openat2(2): an open whose path resolution is limited by
// RESOLVE_* flags (stay beneath the folder, cross no link), for reading and
// for creating. Every open of a path that must not leave its root goes here,
// so each caller's rule is written next to the call as flags and nowhere else.

#include <cstdint>

#include <linux/openat2.h>

namespace bc::platform::os::fs {

// Beneath the folder, no link of any kind on the way.
inline constexpr std::uint64_t resolve_beneath_no_links = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

struct OpenHow {
    std::uint64_t flags = 0;    // O_* flags, as given (add O_CLOEXEC yourself)
    std::uint64_t mode = 0;     // used with O_CREAT or O_TMPFILE, ignored otherwise
    std::uint64_t resolve = 0;  // RESOLVE_* flags
    // Tries while the kernel answers EAGAIN (a rename or mount raced a
    // limited lookup: looking again is safe) or EINTR; 1 tries once.
    int attempts = 8;
};

// A descriptor, or -1 with errno set (ENOSYS where the kernel lacks the call,
// ELOOP for a refused link, EXDEV for an escape).
int open_at(int dir_fd, const char* path, const OpenHow& how);

}  // namespace bc::platform::os::fs
