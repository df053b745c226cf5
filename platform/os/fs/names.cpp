/*
 * Turns outside text into a file name, finds a name that is free in a folder, and moves files
 * there without overwriting. A free name is only a guess, since another process may take it at
 * once. What decides is a rename or hard link that fails on an existing name, after which the
 * search runs again. A move tries the rename first, a hard link where the file system lacks the
 * needed flag, and a full copy when source and folder lie on different file systems. The folder is
 * opened at the start, and both the search and the final naming go through that descriptor.
 */
#include "platform/os/fs/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/failure.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace bc::platform::os::fs {
namespace {

namespace text = util::text;

// Room kept for the counter a taken name gets.
constexpr std::size_t counter_room = std::string_view(" (9999)").size();
// A longer suffix is treated as part of the stem and may be cut, so a long text after a dot can't
// use up the room for the stem.
constexpr std::size_t max_kept_suffix = 32;
// A move tries at most this many names that turn out taken at that moment.
constexpr int max_move_attempts = 64;

// Works on decoded code points and not on bytes: 0x80 to 0x9F are C1 controls as code points, but
// also occur as continuation bytes inside ordinary UTF-8 characters. The bidi controls are
// included because they change the order in which a name is displayed.
bool replaced_code_point(char32_t c) {
    return c == U'/' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The longest prefix of `s` of at most `limit` bytes that ends on a
// character boundary (s is valid UTF-8).
std::string_view cut_at_boundary(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// stem + middle + suffix, the stem shortened so that the whole fits a name.
std::string fitted(std::string_view stem, std::string_view middle, std::string_view suffix) {
    const std::size_t fixed = middle.size() + suffix.size();
    const std::size_t room = fixed < max_name_bytes ? max_name_bytes - fixed : 0;
    std::string out(cut_at_boundary(stem, room));
    out += middle;
    out += suffix;
    return out;
}

FsResult<util::UniqueFd> open_folder(std::string_view folder) {
    BC_TRY(check_path(folder));
    // O_PATH is enough for the calls that take a folder descriptor and needs no read permission on
    // the folder. O_DIRECTORY makes anything else fail here.
    const int fd = ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return util::UniqueFd(fd);
}

// Whether `name` is free in the folder (lstat: a dangling link is taken).
FsResult<bool> name_free(int dir_fd, const std::string& name) {
    struct stat st {};
    // Only ENOENT means free. Other errors are passed on, because taking them for "taken" would
    // keep the search running without ever finding a name.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno == ENOENT) return true;
    return std::unexpected(OsError::from_errno(errno));
}

// "stem (n)": the stem before the counter and n; nothing for other stems.
std::optional<std::pair<std::string, std::uint32_t>> counted_stem(const std::string& stem) {
    if (stem.size() < 4 || stem.back() != ')') return std::nullopt;
    const auto open = stem.rfind(" (");
    if (open == std::string::npos) return std::nullopt;
    // For "report (3)", open is 6 and the size 10, so one character from position 8 is taken: "3".
    const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
    // At most four digits keeps the number within 9999 and std::stoul from throwing. A leading
    // zero is refused, so "scan (007)" is an ordinary stem and becomes "scan (007) (1)".
    if (digits.empty() || digits.size() > 4 || digits[0] == '0') return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::pair{stem.substr(0, open), static_cast<std::uint32_t>(std::stoul(digits))};
}

FsResult<std::string> first_free_in(int dir_fd, std::string_view name) {
    auto parts = split_name(name);
    std::string candidate(name);
    std::uint32_t first = 0;
    // A taken "stem (n)" counts on from n, so that names never nest counters.
    if (auto counted = counted_stem(parts.stem)) {
        parts.stem = counted->first;
        first = counted->second;
    }
    // The first round tests the name exactly as given; new names are built from the second round
    // on. With "a (3).txt" taken, the next one tried is "a (4).txt". Past 9999 each round draws a
    // new UUID.
    for (std::uint32_t n = first;; ++n) {
        if (n > first) {
            candidate = n <= max_name_counter ? fitted(parts.stem, fmt::format(" ({})", n), parts.suffix)
                                              : fitted(parts.stem, fmt::format(" ({})", uuid::new_v4()), parts.suffix);
        }
        auto free = BC_TRY(name_free(dir_fd, candidate));
        if (free) return candidate;
        if (n > max_name_counter) continue;  // a UUID taken: draw another
    }
}

// Copies every byte of `in` to `out`: copy_file_range, else read and write
// (file systems that cannot copy between each other).
FsResult<void> copy_bytes(int in, int out) {
    bool plain = false;
    std::vector<char> buffer;
    for (;;) {
        if (!plain) {
            // Null offsets make the kernel use and advance both descriptors' own positions. If a
            // later call fails and the loop changes to read and write, it goes on where the last
            // copied byte ended.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n == 0) return {};
            if (n > 0) continue;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return std::unexpected(OsError::from_errno(errno));
            }
            plain = true;
            buffer.resize(1 << 20);
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::from_errno(errno));
        }
        // A write may take fewer bytes than asked, so the rest is written from where it stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return std::unexpected(OsError::from_errno(errno));
            done += w;
        }
    }
}

// Across file systems: the copy is unnamed until it is whole and on disk.
FsResult<std::string> copy_no_replace(const std::string& from, std::string_view folder, int dir_fd,
                                      std::string_view name) {
    util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(OsError::from_errno(errno));
    const std::string folder_text(folder);
    util::UniqueFd out(::open(folder_text.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    std::string temp_name;  // only when the folder's file system has no O_TMPFILE
    if (out.get() < 0) {
        // These errors mean that O_TMPFILE isn't supported; kernels that don't know the flag
        // answer EISDIR. A named temporary file with the reserved prefix takes its place, and
        // every later exit has to remove it.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return std::unexpected(OsError::from_errno(errno));
        }
        temp_name = fmt::format("{}tmp-{}", reserved_name_prefix, uuid::new_v4());
        out = util::UniqueFd(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) return std::unexpected(OsError::from_errno(errno));
    }
    auto drop_temp = [&] {
        if (!temp_name.empty()) ::unlinkat(dir_fd, temp_name.c_str(), 0);
    };
    if (auto copied = copy_bytes(in.get(), out.get()); !copied) {
        drop_temp();
        return std::unexpected(copied.error());
    }
    // Synced before the file gets its name and before the source is removed, so the final name
    // never stands for content that is still only in memory.
    if (::fsync(out.get()) != 0) {
        // Kept before drop_temp runs, as its unlinkat may change errno.
        const auto error = OsError::from_errno(errno);
        drop_temp();
        return std::unexpected(error);
    }
    // An unnamed file has no path to link from, so linkat goes through its /proc entry.
    // AT_SYMLINK_FOLLOW makes it link the file behind that entry and not the entry itself.
    const std::string proc = fmt::format("/proc/self/fd/{}", out.get());
    for (int attempt = 0; attempt < max_move_attempts; ++attempt) {
        auto target = first_free_in(dir_fd, name);
        if (!target) {
            drop_temp();
            return std::unexpected(target.error());
        }
        const int linked = temp_name.empty()
                               ? ::linkat(AT_FDCWD, proc.c_str(), dir_fd, target->c_str(), AT_SYMLINK_FOLLOW)
                               : ::linkat(dir_fd, temp_name.c_str(), dir_fd, target->c_str(), 0);
        if (linked == 0) {
            // The target is a second hard link to the same file, so removing the temporary name
            // leaves the content in place.
            drop_temp();
            ::unlink(from.c_str());
            return *target;
        }
        if (errno != EEXIST) {
            const auto error = OsError::from_errno(errno);
            drop_temp();
            return std::unexpected(error);
        }
    }
    drop_temp();
    return std::unexpected(OsError::from_errno(EEXIST));
}

}  // namespace

std::string safe_file_name(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t at = 0; at < input.size();) {
        const auto seq = text::decode_utf8(input, at);
        if (!seq.valid) {
            text::append_utf8(out, text::replacement_character);
        } else if (replaced_code_point(seq.code_point)) {
            out += '_';
        } else {
            out.append(input.substr(at, seq.length));
        }
        at += seq.length;
    }
    // Tested after the replacements, on the final text. The reserved prefix comes next and the
    // length last, since the added "_" also counts towards the limit.
    if (out.empty() || out == "." || out == "..") return "download";
    if (out.starts_with(reserved_name_prefix)) out.insert(out.begin(), '_');
    if (out.size() > max_name_bytes) {
        auto parts = split_name(out);
        if (parts.suffix.size() > max_kept_suffix) parts = {out, {}};
        // With a ".pdf" suffix the stem keeps at most 255 - 7 - 4 = 244 bytes. The name is then
        // 248 bytes long, and " (9999)" brings it to exactly 255.
        out = std::string(cut_at_boundary(parts.stem, max_name_bytes - counter_room - parts.suffix.size())) +
              parts.suffix;
    }
    return out;
}

std::string url_file_name(std::string_view url) {
    std::string_view name = url.substr(0, url.find('?'));
    // Without a "/" find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is used.
    return safe_file_name(name.substr(name.find_last_of('/') + 1));
}

NameParts split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // ".profile" is all stem, so its counted name is ".profile (1)". "a.tar.gz" splits into
    // "a.tar" and ".gz".
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

FsResult<std::string> first_free_name(std::string_view folder, std::string_view name) {
    auto dir = BC_TRY(open_folder(folder));
    return first_free_in(dir.get(), name);
}

FsResult<std::string> move_no_replace(std::string_view from, std::string_view folder, std::string_view name) {
    BC_TRY(check_path(from));
    auto dir = BC_TRY(open_folder(folder));
    const std::string source(from);
    for (int attempt = 0; attempt < max_move_attempts; ++attempt) {
        // Searched anew in each attempt, so a name lost to another process is seen as taken and
        // the next one is tried.
        auto target = BC_TRY(first_free_in(dir.get(), name));
        if (::renameat2(AT_FDCWD, source.c_str(), dir.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        if (errno == EEXIST) continue;  // taken since we looked
        // Passes the wanted name and not the target found here, because the copy may take long and
        // searches again once it is finished.
        if (errno == EXDEV) return copy_no_replace(source, folder, dir.get(), name);
        if (errno != EINVAL) return std::unexpected(OsError::from_errno(errno));
        // A file system without RENAME_NOREPLACE: a hard link never replaces either.
        if (::linkat(AT_FDCWD, source.c_str(), dir.get(), target.c_str(), 0) == 0) {
            ::unlink(source.c_str());
            return target;
        }
        if (errno == EEXIST) continue;
        return std::unexpected(OsError::from_errno(errno));
    }
    return std::unexpected(OsError::from_errno(EEXIST));
}

}  // namespace bc::platform::os::fs
