/*
 * Brings absolute paths into a lexical or a canonical form and opens canonical ones without
 * following links. Both forms start with check_path_text and split the path into components;
 * lexical_path works on the text alone, while canonical_path keeps a queue of pending components
 * and expands links into it as it meets them. The resolved text uses "" for the root until the
 * result is returned. open_no_follow expects the outcome of canonical_path, opens the parent first
 * and then the last name relative to it.
 */
#include "platform/shell/paths/canonical.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/fs/open_at.hpp"
#include "util/text.hpp"

namespace bc::platform::shell::paths {
namespace {

std::string canonical_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The components are copied into strings because path may view a buffer, such as a link target,
// that goes before the queue does. Order is kept at either end.
void canonical_split(std::string_view path, std::deque<std::string>& out, bool at_front) {
    const auto parts = path_components(path);
    out.insert(at_front ? out.begin() : out.end(), parts.begin(), parts.end());
}

// "/a/b" becomes "/a", "/a" becomes "", and "" stays "", so ".." at the root stays at the root.
void canonical_pop(std::string& resolved) {
    const std::size_t slash = resolved.rfind('/');
    resolved.resize(slash == std::string::npos ? 0 : slash);
}

std::size_t canonical_depth(const std::string& resolved) {
    std::size_t depth = 0;
    for (const char c : resolved) depth += c == '/' ? 1 : 0;
    return depth;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        // Stepping past the "/" may put start at size() + 1, which ends the loop. Repeated,
        // leading and trailing "/" give empty ranges, skipped above.
        start = end + 1;
    }
    return parts;
}

Result<void> check_path_text(std::string_view path) {
    if (path.empty()) return fail("path is empty");
    if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
    if (path.front() != '/') return fail("path is not absolute");
    if (path.size() > max_path_bytes) return fail("path is longer than {} bytes", max_path_bytes);
    return {};
}

// Unlike canonical_path, ".." here removes the name before it even when that name is a link.
Result<std::filesystem::path> lexical_path(std::string_view path) {
    BC_TRY(check_path_text(path));
    std::deque<std::string> parts;
    canonical_split(path, parts, false);
    std::string out;
    for (const auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            canonical_pop(out);
            continue;
        }
        out += '/';
        out += part;
    }
    return std::filesystem::path(out.empty() ? std::string("/") : out);
}

Result<std::filesystem::path> canonical_path(std::string_view path) {
    BC_TRY(check_path_text(path));
    std::deque<std::string> pending;
    canonical_split(path, pending, false);
    // Holds no link and no "." or "..": "" is the root.
    std::string resolved;
    // The depth at which the first missing component was joined (none while
    // everything exists); below it everything is read from disk again.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t missing_at = none;
    int hops = 0;
    const auto failed = [&](int code) {
        return fail("failed to resolve {}: {}", util::text::to_valid_utf8(path), canonical_error_text(code));
    };
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            canonical_pop(resolved);
            // For /real/new/deeper with new missing, missing_at is 2. One ".." leaves depth 2,
            // still inside the missing part; a second leaves depth 1, so disk lookups resume.
            if (missing_at != none && canonical_depth(resolved) < missing_at) missing_at = none;
            continue;
        }
        std::string candidate = resolved + '/' + part;
        if (candidate.size() > max_path_bytes) return failed(ENAMETOOLONG);
        // Nothing can exist below a missing component, so the rest is joined without asking the
        // disk.
        if (missing_at != none) {
            resolved = std::move(candidate);
            continue;
        }
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            const int error = errno;
            if (error != ENOENT && error != ENOTDIR) return failed(error);
            resolved = std::move(candidate);
            missing_at = canonical_depth(resolved);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved = std::move(candidate);
            continue;
        }
        // 40 links are followed and the 41st fails, which also ends loops.
        if (++hops > max_link_hops) return failed(ELOOP);
        // The spare byte reveals a target over the limit: readlink cuts silently, so a size of
        // 4097 means too long.
        std::string target(max_path_bytes + 1, '\0');
        const ssize_t size = ::readlink(candidate.c_str(), target.data(), target.size());
        if (size < 0) return failed(errno);
        if (static_cast<std::size_t>(size) > max_path_bytes) return failed(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(size));
        if (target.empty()) return failed(ENOENT);
        // An absolute target starts over from the root. A relative one continues from the link's
        // own folder, since resolved does not yet hold the link's name.
        if (target.front() == '/') resolved.clear();
        // The target goes before what is left, so a following ".." applies to the target:
        // rel_link/../sub with target real/sub becomes real, sub, "..", sub.
        canonical_split(target, pending, true);
        if (pending.size() > max_path_bytes) return failed(ENAMETOOLONG);
    }
    return std::filesystem::path(resolved.empty() ? std::string("/") : resolved);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<UniqueFd> open_no_follow(const std::filesystem::path& canonical, int flags, mode_t mode) {
    const std::string& text = canonical.native();
    const auto failed = [&](int code) {
        return fail("failed to open {}: {}", util::text::to_valid_utf8(text), canonical_error_text(code));
    };
    if (auto checked = check_path_text(text); !checked) {
        return fail("failed to open {}: {}", util::text::to_valid_utf8(text), checked.error().message());
    }
    // The check above guarantees a leading "/", so rfind always finds one; at index 0 the parent
    // is the root.
    const std::size_t slash = text.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : text.substr(0, slash);
    const std::string name = text.substr(slash + 1);
    // A canonical path never ends in "." or "..".
    if (name == "." || name == "..") return failed(EINVAL);
    int dir =
        os::fs::open_at(AT_FDCWD, parent.c_str(),
                        {.flags = O_PATH | O_DIRECTORY | O_CLOEXEC, .resolve = RESOLVE_NO_SYMLINKS, .attempts = 1});
    if (dir < 0 && (errno == ENOSYS || errno == EPERM)) {
        // No openat2 here (or a seccomp filter refuses it): the canonical
        // parent holds no link as of the test.
        dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir < 0) return failed(errno);
    UniqueFd parent_fd(dir);
    // "/" has no last name, so the folder itself is opened through ".", which is never a link.
    if (name.empty()) {
        const int fd = ::openat(parent_fd.get(), ".", flags | O_CLOEXEC, mode);
        if (fd < 0) return failed(errno);
        return UniqueFd(fd);
    }
    // Resolving name against parent_fd ties the open to the folder already held, even if the
    // parent's path is renamed or replaced meanwhile.
    const int fd = ::openat(parent_fd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed(errno);
    return UniqueFd(fd);
}

}  // namespace bc::platform::shell::paths
