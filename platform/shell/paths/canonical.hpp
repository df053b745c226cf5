#pragma once

// The two forms of a path that a scope test looks at, and an open that does
// not follow a link swapped in after the test.
//
// Input paths come from pages, so they are bounded first: not empty, no NUL
// byte, absolute, at most `max_path_bytes` bytes. Every function here is
// thread-safe and keeps no state.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::shell::paths {

inline constexpr std::size_t max_path_bytes = 4096;
// As the kernel's own limit on links in one resolution.
inline constexpr int max_link_hops = 40;

// The non-empty components between the "/" of a path, in order: views into it.
std::vector<std::string_view> path_components(std::string_view path);

// Fails with "path is empty", "path contains a NUL byte", "path is not
// absolute" or "path is longer than 4096 bytes".
Result<void> check_path_text(std::string_view path);

// The path with "." and ".." taken away by text alone, repeated and trailing
// "/" dropped; nothing on disk is read. Fails as check_path_text.
Result<std::filesystem::path> lexical_path(std::string_view path);

// The path as the kernel reaches it: each link replaced by its target, "."
// and ".." taken in order, so "link/.." is the parent of the link's target.
// Where a component does not exist (or its parent is not a folder) the rest
// is joined to the resolved part by text, so a path that is yet to be made
// has a canonical form too; a ".." back into existing folders resumes the
// resolution. Fails as check_path_text, and with "failed to resolve <path>:
// <system error>" when a component cannot be read (no permission, a link
// loop, more than 40 links).
Result<std::filesystem::path> canonical_path(std::string_view path);

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

// Opens a canonical path (from canonical_path, after its scope test): the
// parent folder is opened refusing any link on the way (openat2 with
// RESOLVE_NO_SYMLINKS where the kernel has it), and the last component with
// O_NOFOLLOW, so a link put in place after the test is not followed.
// O_CLOEXEC is always added. Fails with "failed to open <path>: <system
// error>"; a link as the last component is "Too many levels of symbolic
// links" (ELOOP), unless `flags` holds O_PATH.
Result<UniqueFd> open_no_follow(const std::filesystem::path& canonical, int flags, mode_t mode = 0);

}  // namespace bc::platform::shell::paths
