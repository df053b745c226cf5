/*
 * Empties a folder depth first through descriptors and then removes the folder itself by path.
 * Each level tries to unlink an entry and descends only when the kernel says it is a folder. The
 * first error stops the whole walk, so what was removed before it stays removed.
 */
#include "platform/os/fs/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "util/unique_fd.hpp"

namespace bc::platform::os::fs {

namespace {

// Deeper folders than this are left in place (no session makes them).
constexpr int max_depth = 256;

int remove_contents(int dir_fd, int depth) {
    if (depth > max_depth) return ELOOP;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and dir_fd
    // stays usable for unlinkat.
    const int listing = ::dup(dir_fd);
    if (listing < 0) return errno;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listing);
        return error;
    }
    int result = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) continue;
        // Unlinking a folder gives EISDIR on Linux and EPERM under POSIX; any other error is a
        // real failure.
        if (errno != EISDIR && errno != EPERM) {
            result = errno;
            break;
        }
        util::UniqueFd sub(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
            result = errno;
            break;
        }
        if ((result = remove_contents(sub.get(), depth + 1)) != 0) break;
        if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) != 0) {
            result = errno;
            break;
        }
        // readdir returns null both at the end and on failure, so errno must be zero before each
        // call to tell them apart.
        errno = 0;
    }
    if (result == 0 && errno != 0) result = errno;
    ::closedir(dir);
    return result;
}

}  // namespace

int remove_tree(const std::filesystem::path& path) {
    util::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        // A link or file in the root's place is removed itself, not followed.
        if (errno == ENOTDIR || errno == ELOOP) return ::unlink(path.c_str()) == 0 ? 0 : errno;
        return errno;
    }
    if (const int error = remove_contents(dir.get(), 0); error != 0) return error;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace bc::platform::os::fs
