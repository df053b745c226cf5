// Copying an unpacked extension's folder. The source is walked through
// descriptors that never follow a link, so a link swapped in while we read
// cannot lead the copy elsewhere; links themselves are copied as links when
// they stay inside the folder and refused otherwise.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "plugins/browser/extensions/install/install_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::browser::extensions::install::detail {

using util::UniqueFd;

namespace {

constexpr std::size_t k_copy_block = 256 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

// State carried through the recursion: the caller's budget by reference, so counts add up across
// folders, and one 256 KiB buffer that each file reuses.
struct Walk {
    Budget& budget;
    std::vector<char> block = std::vector<char>(k_copy_block);
};

Result<void> copy_file_at(Walk& walk, int from_dir, int to_dir, const std::string& name, const std::string& shown) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since copy_tree
    // looked at it; the fstat below then refuses it.
    UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail("Cannot read {}: {}", shown_name(shown), errno_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("{} is not a file or a folder", shown_name(shown));
    // Charged before the output exists, so a file over the limit is refused without writing a byte
    // of it.
    BC_TRY(walk.budget.take_bytes(static_cast<std::uint64_t>(st.st_size)));
    // O_EXCL demands a new name, so an existing file is never overwritten. The fixed mode drops
    // the source's execute bits.
    UniqueFd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail("Cannot write {}: {}", shown_name(shown), errno_text(errno));
    // The size was counted up front; a file that grows while we read stops at it.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        const ssize_t n = ::read(in.get(), walk.block.data(), std::min<std::uint64_t>(left, walk.block.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Cannot read {}: {}", shown_name(shown), errno_text(errno));
        // The file got shorter since fstat; without this the loop would spin forever with left
        // above zero.
        if (n == 0) break;
        if (!write_all_bytes(out.get(), std::string_view(walk.block.data(), static_cast<std::size_t>(n)))) {
            return fail("Cannot write {}: {}", shown_name(shown), errno_text(errno));
        }
        left -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// Copies one folder level and recurses into subfolders. Both descriptors stay the caller's to
// close. prefix is the path from the top, empty or ending in a slash.
Result<void> copy_tree(Walk& walk, int from_dir, int to_dir, const std::string& prefix, std::uint32_t depth) {
    // The top counts as level 1: with a limit of 64, 63 folders nested below it pass and the next
    // one down is refused. This also bounds the recursion and the descriptors held open along it.
    if (depth > walk.budget.limits.max_path_depth) {
        return fail("The extension's folders nest deeper than {} levels", walk.budget.limits.max_path_depth);
    }
    // fdopendir takes over the descriptor it gets, so it is given a duplicate and from_dir stays
    // usable for the calls below. The two share one read position, so from_dir must be freshly
    // opened, as it is in copy_folder and in the recursion.
    UniqueFd listing(::dup(from_dir));
    if (listing.get() < 0) return fail("Cannot read the folder: {}", errno_text(errno));
    DIR* dir = ::fdopendir(listing.get());
    if (!dir) return fail("Cannot read the folder: {}", errno_text(errno));
    // The stream owns the descriptor now; keeping it here as well would close it twice.
    listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    // Names first: the walk below opens folders, which must not disturb readdir.
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; clearing errno before each call lets the
    // test after the loop tell them apart.
    for (errno = 0; dirent* e = ::readdir(dir); errno = 0) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Charged while listing, so a huge folder is refused before its names pile up in memory.
        // Files, folders and links count alike.
        BC_TRY(walk.budget.take_entry());
        names.emplace_back(name);
    }
    if (errno != 0) return fail("Cannot read the folder: {}", errno_text(errno));
    for (const auto& name : names) {
        // Besides naming the entry in messages, this path gives link_stays_inside its starting
        // depth, so it must stay relative to the top.
        const std::string shown = prefix + name;
        if (!is_plain_name(name)) return fail("{} is not a plain file name", shown_name(shown));
        struct stat st {};
        if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail("Cannot read {}: {}", shown_name(shown), errno_text(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub_from(::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub_from.get() < 0) return fail("Cannot read {}: {}", shown_name(shown), errno_text(errno));
            if (::mkdirat(to_dir, name.c_str(), 0755) != 0)
                return fail("Cannot write {}: {}", shown_name(shown), errno_text(errno));
            UniqueFd sub_to(::openat(to_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub_to.get() < 0) return fail("Cannot write {}: {}", shown_name(shown), errno_text(errno));
            BC_TRY(copy_tree(walk, sub_from.get(), sub_to.get(), shown + "/", depth + 1));
        } else if (S_ISREG(st.st_mode)) {
            BC_TRY(copy_file_at(walk, from_dir, to_dir, name, shown));
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
            // readlinkat adds no terminator and cuts long text silently, so a full buffer may hold
            // a truncated target and is refused; 4095 bytes is the longest that passes.
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
                return fail("Cannot read the link {}", shown_name(shown));
            }
            target.resize(static_cast<std::size_t>(n));
            if (!link_stays_inside(shown, target))
                return fail("{} is a link leading out of the extension's folder", shown_name(shown));
            if (::symlinkat(target.c_str(), to_dir, name.c_str()) != 0) {
                return fail("Cannot write {}: {}", shown_name(shown), errno_text(errno));
            }
        } else {
            return fail("{} is not a file or a folder", shown_name(shown));
        }
    }
    return {};
}

}  // namespace

Result<void> Budget::take_entry() {
    if (++entries > limits.max_entries) return fail("The extension has more than {} files", limits.max_entries);
    return {};
}

Result<void> Budget::take_bytes(std::uint64_t n) {
    // Testing n alone first keeps a huge n from wrapping the sum around to a small value. A
    // refused n is not added, so bytes stays within the limit.
    if (n > limits.max_bytes || bytes + n > limits.max_bytes) {
        return fail("The extension is larger than {} MiB", limits.max_bytes >> 20);
    }
    bytes += n;
    return {};
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // The length is spelled out because the set starts with a NUL, which would otherwise end it at
    // once.
    if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
    return util::text::is_valid_utf8(name);
}

bool is_plain_path(std::string_view path, std::uint32_t max_depth) {
    if (path.empty() || path.front() == '/' || path.size() > 4096) return false;
    // Just one slash is dropped: "a/b/" reads as "a/b", while "a//" leaves an empty last name and
    // is refused.
    if (path.back() == '/') path.remove_suffix(1);
    std::uint32_t depth = 0;
    while (true) {
        const auto slash = path.find('/');
        if (!is_plain_name(path.substr(0, slash)) || ++depth > max_depth) return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

// Works on the target's text without touching the disk. For a link at a/b/l the depth starts at 2:
// "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1 and fails at once, whatever
// names follow.
bool link_stays_inside(std::string_view link_path, std::string_view target) {
    if (target.empty() || target.front() == '/' || target.size() > 4096) return false;
    // Depth of the link's own folder below the top.
    std::int64_t depth = 0;
    for (const char c : link_path) depth += c == '/';
    while (!target.empty()) {
        const auto slash = target.find('/');
        const auto part = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!is_plain_name(part)) {
            return false;
        } else {
            ++depth;
        }
    }
    return true;
}

std::string shown_name(std::string_view name) {
    std::string out = "\"";
    std::size_t at = 0;
    // The size is tested before each sequence, which is then written whole, so the result can run
    // a few bytes past 200 but does not end in half an escape.
    while (at < name.size() && out.size() < 200) {
        const auto seq = util::text::decode_utf8(name, at);
        const auto bytes = name.substr(at, seq.length);
        at += seq.length;
        if (!seq.valid) {
            for (const unsigned char b : bytes) out += fmt::format("\\x{:02X}", b);
        } else if (seq.code_point < 0x20 || seq.code_point == 0x7F) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(seq.code_point));
        } else if (seq.code_point == '"' || seq.code_point == '\\') {
            out += '\\';
            out += static_cast<char>(seq.code_point);
        } else {
            out += bytes;
        }
    }
    if (at < name.size()) out += "…";
    return out + "\"";
}

Result<void> copy_folder(const std::filesystem::path& from, int to, Budget& budget) {
    // No O_NOFOLLOW, unlike the opens below the top: the chosen folder may itself be a link.
    UniqueFd top(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return fail("Cannot read the folder {}: {}", shown_name(from.string()), errno_text(errno));
    Walk walk{budget};
    return copy_tree(walk, top.get(), to, "", 1);
}

// Works from the leaves up: files and subfolders are synced before the folder that lists them.
// install_locked runs it before the rename, so that the published name is not given to contents
// still waiting to be written.
Result<void> sync_tree(int folder) {
    UniqueFd listing(::dup(folder));
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (!dir) return fail("Cannot put the extension on disk: {}", errno_text(errno));
    listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    for (errno = 0; dirent* e = ::readdir(dir); errno = 0) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;  // its entry is synced with the folder
        UniqueFd fd(
            ::openat(folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
        if (fd.get() < 0) return fail("Cannot put the extension on disk: {}", errno_text(errno));
        if (S_ISDIR(st.st_mode)) {
            BC_TRY(sync_tree(fd.get()));
        } else if (::fsync(fd.get()) != 0) {
            return fail("Cannot put the extension on disk: {}", errno_text(errno));
        }
    }
    if (::fsync(folder) != 0) return fail("Cannot put the extension on disk: {}", errno_text(errno));
    return {};
}

}  // namespace bc::plugins::browser::extensions::install::detail
