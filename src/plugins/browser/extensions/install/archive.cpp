// Packed extensions: a .crx (CRX3: "Cr24", version 3, a header of its own
// size, then a zip) or a plain .zip. The zip's central directory is read by
// us first, with its names as stored (a NUL inside one included, which the
// unpacking library would cut short) and its declared sizes, so most hostile
// archives are refused before anything is unpacked; libarchive then unpacks,
// and every byte it gives is counted again, whatever the directory said.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "plugins/browser/extensions/install/install_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::browser::extensions::install::detail {

using util::UniqueFd;

namespace {

// A CRX header is a few keys and signatures.
constexpr std::uint32_t k_max_crx_header = 1 << 20;
// The central directory of 50,000 entries with long names fits well in this.
constexpr std::uint64_t k_max_central_directory = 64ull << 20;
// Archives made on macOS carry a folder of resource forks Chromium would refuse.
constexpr std::string_view k_mac_resources = "__MACOSX/";

// Zip and CRX numbers are little-endian at arbitrary offsets, so they are put together byte by
// byte, whatever the host's byte order or alignment: 0x34 0x12 gives 0x1234. The caller must have
// made sure that the 2, 4 or 8 bytes are there.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// True means all `n` bytes arrived. pread may give fewer, so the loop goes on from where it
// stopped; an interrupted call is repeated, and the end of the file before `n` bytes is a failure.
// The descriptor's own position isn't moved.
bool read_at(int fd, std::uint64_t at, void* into, std::size_t n) {
    auto* out = static_cast<unsigned char*>(into);
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        at += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::unexpected<Failure> not_zip(std::string_view why) {
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.remove_suffix(1);
    return fail("Not a valid .zip archive: {}", why);
}

struct Directory {
    std::set<std::string, std::less<>> names;  // as stored, folders with their "/"
};

// The zip's central directory, checked entry by entry.
Result<Directory> read_directory(int fd, std::uint64_t base, std::uint64_t size, const Limits& limits) {
    // An end record is 22 bytes without its comment, so nothing shorter can be a zip.
    if (size < 22) return not_zip("too short");
    // The comment after the end record has a 16-bit length, so the record starts within the last
    // 22 + 65535 = 65557 bytes.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
    std::vector<unsigned char> tail(tail_size);
    if (!read_at(fd, base + size - tail_size, tail.data(), tail.size())) return not_zip("cannot read its end");
    std::int64_t end = -1;
    // Searches backwards from the last place where a whole record fits, so the match nearest the
    // end is taken. With a tail of exactly 22 bytes only index 0 is tried.
    for (std::int64_t i = static_cast<std::int64_t>(tail_size) - 22; i >= 0; --i) {
        if (le32(&tail[i]) == 0x06054b50) {
            end = i;
            break;
        }
    }
    if (end < 0) return not_zip("no end of central directory");
    const unsigned char* e = &tail[static_cast<std::size_t>(end)];
    // Held in 64 bits although the fields are narrower, because the zip64 values may replace them
    // below.
    std::uint64_t count = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
    if (le16(e + 4) != 0 || le16(e + 6) != 0) return not_zip("archives split over several disks are not accepted");
    // One field at its largest value is enough to send us to the zip64 record, and then all three
    // numbers are taken from there.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        // Zip64: the locator lies just before the end record.
        const std::uint64_t end_at = size - tail_size + static_cast<std::uint64_t>(end);
        std::array<unsigned char, 20> locator{};
        std::array<unsigned char, 56> record{};
        if (end_at < 20 || !read_at(fd, base + end_at - 20, locator.data(), locator.size()) ||
            le32(locator.data()) != 0x07064b50) {
            return not_zip("a damaged zip64 end record");
        }
        const std::uint64_t record_at = le64(locator.data() + 8);
        if (record_at > size - record.size() || !read_at(fd, base + record_at, record.data(), record.size()) ||
            le32(record.data()) != 0x06064b50) {
            return not_zip("a damaged zip64 end record");
        }
        count = le64(record.data() + 32);
        cd_size = le64(record.data() + 40);
        cd_offset = le64(record.data() + 48);
    }
    // Checked on the claimed count, before the directory is read or a name is stored.
    if (count > limits.max_entries) return fail("The extension has more than {} files", limits.max_entries);
    // The offset is compared with the size first, so `size - cd_offset` cannot wrap. In a
    // 1000-byte zip with offset 900, a directory of 100 bytes passes and one of 101 is refused.
    // The fixed cap also bounds the buffer allocated next.
    if (cd_size > k_max_central_directory || cd_offset > size || cd_size > size - cd_offset) {
        return not_zip("its central directory lies outside it");
    }
    std::vector<unsigned char> cd(cd_size);
    if (!read_at(fd, base + cd_offset, cd.data(), cd.size())) return not_zip("cannot read its central directory");
    Directory directory;
    std::uint64_t declared = 0;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // 46 bytes is an entry's fixed part, and they must be there before the signature is read.
        // `at` stays within the buffer, because the next check covers the variable part before
        // `at` moves on, so the subtraction cannot wrap.
        if (cd.size() - at < 46 || le32(&cd[at]) != 0x02014b50) return not_zip("a damaged central directory");
        const unsigned char* h = &cd[at];
        const std::size_t name_length = le16(h + 28), extra = le16(h + 30), comment = le16(h + 32);
        if (cd.size() - at - 46 < name_length + extra + comment) return not_zip("a damaged central directory");
        // Built from the stored length, so a NUL inside the name is kept and reaches the path
        // check.
        std::string name(reinterpret_cast<const char*>(h + 46), name_length);
        // Moves to the next entry before the checks below, so skipping a macOS resource entry
        // still advances.
        at += 46 + name_length + extra + comment;
        if (le16(h + 8) & 1) return fail("The archive holds encrypted files");
        if (name.starts_with(k_mac_resources)) continue;
        if (!is_plain_path(name, limits.max_path_depth)) {
            return fail("The archive holds an entry whose name is not a plain relative path: {}", shown_name(name));
        }
        const std::uint32_t unpacked = le32(h + 24);
        // 0xFFFFFFFF: the size is in a zip64 field, so over 4 GiB or claiming to be.
        declared += unpacked == 0xFFFFFFFF ? limits.max_bytes + 1 : unpacked;
        // Compared after each entry, so the sum stops growing as soon as it passes the limit; a
        // total exactly at the limit is accepted.
        if (declared > limits.max_bytes) return fail("The extension is larger than {} MiB", limits.max_bytes >> 20);
        // insert() reports a name that is already there. Duplicates would leave it open which of
        // the two entries was the checked one.
        if (!directory.names.insert(name).second) return fail("The archive holds {} twice", shown_name(name));
    }
    return directory;
}

// libarchive reads the zip through here: a window of the file from `base`.
struct Window {
    int fd;
    std::uint64_t base;
    std::uint64_t size;
    // Counted from `base`, not from the start of the file, and kept between 0 and `size`.
    std::uint64_t at = 0;
    // The buffer belongs to the window because libarchive goes on reading from it after
    // window_read has returned.
    std::vector<unsigned char> block = std::vector<unsigned char>(64 * 1024);
};

// Gives libarchive the next block, cut to what is left of the window; 0 tells it that the end is
// reached.
la_ssize_t window_read(archive* a, void* data, const void** buffer) {
    auto* w = static_cast<Window*>(data);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w->block.size(), w->size - w->at));
    if (n == 0) return 0;
    ssize_t got;
    do {
        got = ::pread(w->fd, w->block.data(), n, static_cast<off_t>(w->base + w->at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Puts the reason on the archive, where unpack_zip finds it through archive_error_string.
        archive_set_error(a, errno, "read failed");
        return -1;
    }
    w->at += static_cast<std::uint64_t>(got);
    *buffer = w->block.data();
    return got;
}

// With SEEK_SET the offset is taken as it is. In a window of 1000 bytes, -22 from the end gives
// 978. Landing exactly on the end is allowed; a target before 0 or past the end fails and leaves
// the position alone.
la_int64_t window_seek(archive*, void* data, la_int64_t offset, int whence) {
    auto* w = static_cast<Window*>(data);
    std::int64_t to = offset;
    if (whence == SEEK_CUR) to += static_cast<std::int64_t>(w->at);
    if (whence == SEEK_END) to += static_cast<std::int64_t>(w->size);
    if (to < 0 || static_cast<std::uint64_t>(to) > w->size) return ARCHIVE_FATAL;
    w->at = static_cast<std::uint64_t>(to);
    return to;
}

// Answers how far it really moved: at 900 of 1000, a request for 300 moves 100. A failed seek is
// told as 0 skipped.
la_int64_t window_skip(archive* a, void* data, la_int64_t request) {
    auto* w = static_cast<Window*>(data);
    const auto before = static_cast<la_int64_t>(w->at);
    const auto after =
        window_seek(a, data, std::min<la_int64_t>(request, static_cast<la_int64_t>(w->size - w->at)), SEEK_CUR);
    return after < 0 ? 0 : after - before;
}

// The folder that holds `path`'s last element, made as needed; never through a link.
Result<UniqueFd> parent_of(int top, std::string_view path, std::string& last) {
    // A duplicate, so the result owns its descriptor even when the path has one element and no
    // folder is opened; the caller's `top` stays open.
    UniqueFd dir(::dup(top));
    if (dir.get() < 0) return fail("Cannot write the extension: {}", std::strerror(errno));
    // A folder entry's closing slash would otherwise make its own name count as a parent. The path
    // must not be empty, since its last character is read.
    if (path.back() == '/') path.remove_suffix(1);
    for (;;) {
        const auto slash = path.find('/');
        if (slash == std::string_view::npos) break;
        const std::string part(path.substr(0, slash));
        path.remove_prefix(slash + 1);
        // Goes down one element at a time: for "js/lib/a.js" it opens js, then lib within it, and
        // leaves "a.js" in `last`. Opening the whole path at once would apply O_NOFOLLOW to its
        // last element alone, and links in the middle would be followed.
        int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A missing folder is the one error mended here; a link or a file in the way gives another
        // error and ends in the refusal below.
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), part.c_str(), 0755) != 0)
                return fail("Cannot write {}: {}", shown_name(part), std::strerror(errno));
            next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) return fail("The archive writes through {}, which is not a folder", shown_name(part));
        dir = UniqueFd(next);
    }
    last = std::string(path);
    return dir;
}

// Copies the current entry's data into a new file. `name` is the last element, used to create it;
// `shown` is the full path, used in messages.
Result<void> unpack_file(archive* a, int dir, const std::string& name, const std::string& shown, Budget& budget) {
    // O_EXCL fails if the name exists in whatever form, so an entry cannot overwrite what an
    // earlier one made.
    UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail("Cannot write {}: {}", shown_name(shown), std::strerror(errno));
    std::vector<char> block(256 * 1024);
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block.data(), block.size());
        if (n < 0) return not_zip(archive_error_string(a) ? archive_error_string(a) : "a damaged entry");
        if (n == 0) return {};
        // Counted before it is written, so a block the budget refuses does not reach the disk.
        // These are the bytes actually unpacked, whatever size the directory declared.
        BC_TRY(budget.take_bytes(static_cast<std::uint64_t>(n)));
        if (!write_all_bytes(out.get(), std::string_view(block.data(), static_cast<std::size_t>(n)))) {
            return fail("Cannot write {}: {}", shown_name(shown), std::strerror(errno));
        }
    }
}

}  // namespace

// Finds where the zip begins: 12 fixed bytes (magic, version, header length), then the header, so
// a header of 500 bytes gives 512. The header's content isn't read, and whether the offset lies
// within the file is left to unpack_zip.
Result<std::uint64_t> crx_zip_offset(int fd) {
    std::array<unsigned char, 12> head{};
    if (!read_at(fd, 0, head.data(), head.size()) || std::memcmp(head.data(), "Cr24", 4) != 0) {
        return fail("Not a valid .crx file: it does not start as one");
    }
    const std::uint32_t version = le32(head.data() + 4);
    if (version == 2) return fail("This .crx file is of the old format (CRX2), which Chromium no longer installs");
    if (version != 3) return fail("Not a valid .crx file: format version {} is unknown", version);
    const std::uint32_t header = le32(head.data() + 8);
    // The length is the file's own claim, so an absurd one is refused with a message of its own.
    if (header > k_max_crx_header) return fail("Not a valid .crx file: its header claims {} bytes", header);
    return 12 + static_cast<std::uint64_t>(header);
}

// Checks the central directory, then lets libarchive walk the entries and writes each below `to`.
// It stops at the first failure and does not remove what was written by then, so the caller must
// treat `to` as incomplete after an error.
Result<void> unpack_zip(int fd, std::uint64_t offset, int to, Budget& budget) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return not_zip(std::strerror(errno));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // Must come before the subtraction, which would wrap to a huge size for a .crx whose header
    // claims more than the file holds.
    if (offset > file_size) return not_zip("too short");
    const std::uint64_t size = file_size - offset;
    auto directory = BC_TRY(read_directory(fd, offset, size, budget.limits));

    // Declared before the archive so that it is destroyed after it: libarchive holds the window's
    // address for its callbacks until it is freed.
    Window window{fd, offset, size};
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    // This reader works from the central directory near the end of the zip, so it needs the seek
    // callback set below.
    archive_read_support_format_zip_seekable(a.get());
    archive_read_set_callback_data(a.get(), &window);
    archive_read_set_read_callback(a.get(), window_read);
    archive_read_set_seek_callback(a.get(), window_seek);
    archive_read_set_skip_callback(a.get(), window_skip);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) {
        return not_zip(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open it");
    }
    std::set<std::string, std::less<>> seen;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            return not_zip(archive_error_string(a.get()) ? archive_error_string(a.get()) : "a damaged entry");
        const char* raw = archive_entry_pathname(entry);
        const std::string path = raw ? raw : "";
        // Skipped as in read_directory, which left these names out of the set; without this, they
        // would fail the match below.
        if (path.starts_with(k_mac_resources)) continue;
        // What libarchive reads must be what we checked, once each.
        if (!directory.names.contains(path) || !seen.insert(path).second) {
            return not_zip("its entries do not match its central directory");
        }
        // Charged before anything is created for the entry, so a refused entry leaves no file or
        // folder.
        BC_TRY(budget.take_entry());
        const auto type = archive_entry_filetype(entry);
        // Asked apart from the type, because an entry with a hard link target can still be typed
        // as a regular file.
        if (archive_entry_hardlink(entry) != nullptr)
            return fail("The archive holds a hard link: {}", shown_name(path));
        std::string last;
        auto dir = BC_TRY(parent_of(to, path, last));
        if (type == AE_IFDIR) {
            // The folder may be there already: after "js/a.js", parent_of has made js by the time
            // an entry "js/" comes.
            if (::mkdirat(dir.get(), last.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail("Cannot write {}: {}", shown_name(path), std::strerror(errno));
            }
        } else if (type == AE_IFREG) {
            BC_TRY(unpack_file(a.get(), dir.get(), last, path, budget));
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // The target is judged from the link's own place in the tree, so the whole path is
            // passed, not just the last element.
            if (!target || !link_stays_inside(path, target)) {
                return fail("{} is a link leading out of the extension's folder", shown_name(path));
            }
            // The target's text is stored unchanged. A later entry that would be written through
            // this link is refused in parent_of.
            if (::symlinkat(target, dir.get(), last.c_str()) != 0) {
                return fail("Cannot write {}: {}", shown_name(path), std::strerror(errno));
            }
        } else {
            // What remains are types such as devices and FIFOs, which are refused rather than
            // skipped.
            return fail("{} is not a file or a folder", shown_name(path));
        }
    }
    return {};
}

}  // namespace bc::plugins::browser::extensions::install::detail
