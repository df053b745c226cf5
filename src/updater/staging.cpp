/*
 * Turns downloaded archive bytes into a checked bundle that waits beside the installed one.
 * prepare_download makes a staging folder, locks an owner record in it, unpacks the archive,
 * validates the single bundle found and fingerprints it; the folder and the lock then pass to a
 * PreparedUpdate, whose destructor removes the folder unless it was kept. cleanup_preparations
 * later removes folders left behind, and the lock tells it which ones are still in use. Long steps
 * poll a cancel signal, and a failure before the handover removes the folder.
 */
#include "updater/staging.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/os/fs/open_at.hpp"
#include "updater/install.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace bc::updater::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view cancelled_text = "Update preparation cancelled";
// Limits the sum of the sizes the entries declare, 2 GiB. The 64-bit first factor matters, as the
// product does not fit a 32-bit int.
constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{2} * 1024 * 1024 * 1024;
// Bounds bundle.json and also how much of an owner record cleanup_preparations reads.
constexpr std::size_t max_manifest_bytes = 64 * 1024;

// Reads errno, so call it directly after the failed call, before anything else can change it.
std::unexpected<Failure> io(std::string_view what) { return fail("{}: {}", what, std::strerror(errno)); }

Result<void> check_cancelled(const common::CancelSignal& cancel) {
    if (cancel.cancelled()) return fail(std::string(cancelled_text));
    return {};
}

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, so no descriptor
// is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // The swap leaves the old descriptor in the source. In `dir = Fd(next)` that is a
        // temporary, which closes it at the end of the statement.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Opens beneath `dir` without crossing any link: what an earlier entry made
// a link can never lead a later one outside.
int open_beneath(int dir, const char* name, int flags, mode_t mode = 0) {
    // openat2 rejects a non-zero mode without O_CREAT, so the mode is passed on only when a file
    // may be created.
    return platform::os::fs::open_at(dir, name,
                                     {.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC),
                                      .mode = (flags & O_CREAT) != 0 ? mode : 0,
                                      .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
                                      .attempts = 1});
}

std::unexpected<Failure> escaped_or_io(std::string_view what) {
    // These are the kernel's answers to the two resolve flags: ELOOP for a symbolic link on the
    // way, EXDEV for a path that leaves the folder.
    if (errno == ELOOP || errno == EXDEV) return fail("Archive entry escaped the staging directory");
    return io(what);
}

// Removes the folder on drop unless released.
struct StagingFolder {
    // An empty path means there is nothing to remove; prepare_download hands the folder over by
    // emptying it.
    fs::path path;
    ~StagingFolder() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

// Position within borrowed bytes, which must outlive the archive that reads them; `at` never
// passes their end.
struct ArchiveReader {
    std::string_view bytes;
    std::size_t at = 0;
    const common::CancelSignal* cancel;
};

// Every archive byte comes through here, so a cancel stops the unpacking
// within one read.
la_ssize_t read_archive(archive* a, void* data, const void** buffer) {
    auto* reader = static_cast<ArchiveReader*>(data);
    if (reader->cancel->cancelled()) {
        archive_set_error(a, ECANCELED, "%s", cancelled_text.data());
        return -1;
    }
    // Hands out slices of the input without copying. 150000 bytes arrive as 65536, 65536 and
    // 18928, and the zero after them tells libarchive that the input has ended.
    const std::size_t n = std::min<std::size_t>(64 * 1024, reader->bytes.size() - reader->at);
    *buffer = reader->bytes.data() + reader->at;
    reader->at += n;
    return static_cast<la_ssize_t>(n);
}

// The plain components of an entry's path; "." dropped.
Result<std::vector<std::string>> entry_components(std::string_view path) {
    // An absolute path is refused, not made relative.
    if (path.size() > max_archive_path_bytes || path.empty() || path.front() == '/') {
        return fail("Invalid archive path");
    }
    std::vector<std::string> parts;
    std::size_t count = 0;
    while (!path.empty()) {
        const auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        // Empty and "." parts vanish, so "./app//bin/" becomes {app, bin}, and they do not count
        // towards the limit. ".." is refused wherever it stands, even in "a/../b", which would
        // stay inside.
        if (part.empty() || part == ".") continue;
        if (part == ".." || ++count > max_archive_path_components) return fail("Invalid archive path");
        parts.emplace_back(part);
    }
    // A path such as "./" leaves no component to create, so an entry for the archive's root is
    // refused.
    if (parts.empty()) return fail("Invalid archive path");
    return parts;
}

// The entry's parent folder beneath the staging folder, made as needed.
Result<Fd> open_parent(int staging, const std::vector<std::string>& parts) {
    // A duplicate lets dir own and close what it holds while the caller's staging descriptor stays
    // open.
    Fd dir(::dup(staging));
    if (dir.get() < 0) return io("dup");
    // Stops before the last component, which unpack_entry creates itself. For a single component
    // the loop does not run and the parent is the staging folder.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = open_beneath(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY);
        if (next < 0 && errno == ENOENT) {
            // EEXIST is no failure here, since the open that follows decides whether the thing
            // found is a real folder or a link.
            if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return io(parts[i]);
            next = open_beneath(dir.get(), parts[i].c_str(), O_DIRECTORY | O_RDONLY);
        }
        if (next < 0) return escaped_or_io(parts[i]);
        dir = Fd(next);
    }
    return dir;
}

// Keeps the path and not a descriptor, so an archive with many folders does not hold them all open
// until the end.
struct FolderTime {
    std::vector<std::string> parts;
    timespec mtime;
};

Result<void> unpack_entry(archive* a, archive_entry* entry, int staging, const std::vector<std::string>& parts,
                          std::vector<FolderTime>& folder_times) {
    auto parent = BC_TRY(open_parent(staging, parts));
    const char* name = parts.back().c_str();
    // Drops the set-user-id, set-group-id and sticky bits: 04755 becomes 0755.
    const mode_t perm = archive_entry_perm(entry) & 0777;
    // The access time is left alone; only the modification time comes from the archive.
    timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            // The folder may exist already, made by open_parent for an earlier entry or listed
            // twice. The open below then confirms that it is a folder and not a link, and fchmod
            // sets the exact mode regardless of the umask.
            if (::mkdirat(parent.get(), name, 0700) != 0 && errno != EEXIST) return io(name);
            Fd dir(open_beneath(parent.get(), name, O_DIRECTORY | O_RDONLY));
            if (dir.get() < 0) return escaped_or_io(name);
            if (::fchmod(dir.get(), perm) != 0) return io(name);
            // Entries unpacked into it later touch it again: its time is set last.
            folder_times.push_back({parts, times[1]});
            return {};
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            // The target is stored as given and not judged here: it may point at something
            // unpacked later, so validate_bundle resolves the links once the tree is complete.
            if (target == nullptr) return fail("Unsupported archive entry");
            ::unlinkat(parent.get(), name, 0);
            // symlinkat does not replace anything, hence the unlink before it. That unlink does
            // not remove a folder, so a link entry with a folder's name fails here.
            if (::symlinkat(target, parent.get(), name) != 0) return io(name);
            ::utimensat(parent.get(), name, times, AT_SYMLINK_NOFOLLOW);
            return {};
        }
        case AE_IFREG: {
            struct stat existing {};
            // A later entry replaces an earlier file or link of the same name. Removing the name,
            // not truncating the file, keeps the write from going through a link, and O_EXCL below
            // insists on a new file.
            if (::fstatat(parent.get(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(existing.st_mode)) {
                ::unlinkat(parent.get(), name, 0);
            }
            Fd file(open_beneath(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600));
            if (file.get() < 0) return escaped_or_io(name);
            std::vector<char> block(64 * 1024);
            while (true) {
                const la_ssize_t n = archive_read_data(a, block.data(), block.size());
                if (n < 0) return fail("{}", archive_error_string(a) ? archive_error_string(a) : "archive read failed");
                if (n == 0) break;
                // write may take only part of the block, so the rest is offered again until all n
                // bytes are written.
                for (la_ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(file.get(), block.data() + done, static_cast<std::size_t>(n - done));
                    if (w < 0) return io(name);
                    done += w;
                }
            }
            // Mode and time come after the data, because writing would change the modification
            // time again.
            if (::fchmod(file.get(), perm) != 0 || ::futimens(file.get(), times) != 0) return io(name);
            return {};
        }
        default: return fail("Unsupported archive entry");
    }
}

// Walks the archive once and checks each entry before unpack_entry touches the disk. A failure
// leaves the entries written so far; the caller's StagingFolder removes them.
Result<void> unpack(std::string_view bytes, int staging, const common::CancelSignal& cancel) {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (!a) return fail("the archive reader did not start");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    ArchiveReader reader{bytes, 0, &cancel};
    if (archive_read_open(a.get(), &reader, nullptr, read_archive, nullptr) != ARCHIVE_OK) {
        return fail("{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "not an archive");
    }
    std::uint64_t total = 0;
    std::size_t entries = 0;
    std::vector<FolderTime> folder_times;
    while (true) {
        if (auto c = check_cancelled(cancel); !c) return c;
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            // A cancel inside read_archive surfaces as a failed header. Asking the signal again
            // gives the fixed cancel text whatever message the library holds.
            if (cancel.cancelled()) return fail(std::string(cancelled_text));
            return fail("{}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive read failed");
        }
        if (++entries > max_archive_entries) return fail("Archive too large");
        const char* path = archive_entry_pathname(entry);
        if (path == nullptr) return fail("an archive entry has no path");
        auto parts = BC_TRY(entry_components(path));
        // Both names have a meaning at the top of the staging folder. An entry with the owner
        // file's name would replace the locked record, and one with the backup's name would make
        // cleanup_preparations skip the folder for good.
        if (parts.front() == owner_file || parts.front() == backup_file) return fail("Reserved archive path");
        const auto type = archive_entry_filetype(entry);
        // A hard link can carry the type of a regular file, so it needs its own test.
        if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
            return fail("Unsupported archive entry");
        }
        const la_int64_t size = archive_entry_size(entry);
        // Comparing with what is left avoids an overflow in total + size, and total stays at or
        // below the limit, so the subtraction cannot wrap. With 1.5 GiB used, a 600 MiB entry
        // exceeds the remaining 512 MiB and is refused.
        if (size < 0 || static_cast<std::uint64_t>(size) > max_unpacked_bytes - total) return fail("Archive too large");
        total += static_cast<std::uint64_t>(size);
        if (auto done = unpack_entry(a.get(), entry, staging, parts, folder_times); !done) return done;
        (void)step("unpacking");
    }
    // By now all entries exist, so nothing is created in these folders afterwards to change their
    // times again.
    for (auto it = folder_times.rbegin(); it != folder_times.rend(); ++it) {
        std::string path;
        for (const auto& part : it->parts) path += (path.empty() ? "" : "/") + part;
        Fd dir(open_beneath(staging, path.c_str(), O_DIRECTORY | O_RDONLY));
        const timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
        if (dir.get() < 0 || ::futimens(dir.get(), times) != 0) return escaped_or_io(path);
    }
    return {};
}

// Compares whole components, so /opt/app2 is not inside /opt/app although the text begins alike.
// The root counts as inside itself. Both paths must be canonical, since ".." and links are not
// resolved here.
bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

Result<Json> read_bundle_manifest(const fs::path& bundle) {
    const fs::path file = bundle / "bundle.json";
    // O_NOFOLLOW refuses a link as bundle.json, and the size and type come from the opened
    // descriptor, so they describe the file that is read.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Invalid bundle.json");
    if (static_cast<std::size_t>(st.st_size) > max_manifest_bytes) return fail("Invalid bundle.json");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return io("bundle.json");
    auto parsed = json::parse_keep_duplicates(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return fail("Invalid bundle.json");
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->items()) {
        // With a repeated key it would be unclear which value the identity checks see, so it is
        // refused. Only top-level keys are examined.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::unexpected(json::duplicate_field(key));
        keys.push_back(key);
    }
    return parsed;
}

// OpenSSL's SHA-256 uses the processor's SHA instructions where they exist:
// the fingerprint reads the whole bundle at exit, where time counts.
class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    // The context is a raw pointer freed in the destructor, so a copy would free it twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    void update(const unsigned char* data, std::size_t n) { EVP_DigestUpdate(m_ctx, data, n); }
    // Finishing ends the context: call it once, with no update after it.
    std::array<std::uint8_t, 32> final() {
        std::array<std::uint8_t, 32> digest{};
        EVP_DigestFinal_ex(m_ctx, digest.data(), nullptr);
        return digest;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// Writes the low byte first whatever the machine's own order: 258 becomes 02 01 and six zero
// bytes.
void feed_u64(Sha256& h, std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    h.update(b, 8);
}

Result<void> fingerprint_entry(Sha256& h, const fs::path& bundle, const fs::path& path, const std::string& rel,
                               const common::CancelSignal& cancel) {
    if (auto c = check_cancelled(cancel); !c) return c;
    // The length in front of each variable part keeps neighbouring fields apart; without it "ab"
    // followed by "c" would feed the same bytes as "a" followed by "bc".
    feed_u64(h, rel.size());
    h.update(reinterpret_cast<const unsigned char*>(rel.data()), rel.size());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return io(rel);
    unsigned char mode[4];
    // st_mode holds the file type as well as the permissions, so a file replaced by a link changes
    // the digest, as does a lost execute bit. Modification times are not part of it.
    for (int i = 0; i < 4; ++i) mode[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(st.st_mode) >> (8 * i));
    h.update(mode, 4);
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> children;
        std::error_code ec;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            children.push_back(it->path().filename().string());
        }
        if (ec) return fail("{}: {}", rel, ec.message());
        // Directory order differs between file systems and copies, so without sorting equal trees
        // could give different digests.
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            auto done = fingerprint_entry(h, bundle, path / child, rel.empty() ? child : rel + "/" + child, cancel);
            if (!done) return done;
        }
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        feed_u64(h, static_cast<std::uint64_t>(st.st_size));
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return io(rel);
        std::vector<unsigned char> block(64 * 1024);
        while (true) {
            // Checked per block, so a cancel does not have to wait for the end of a large file.
            if (auto c = check_cancelled(cancel); !c) return c;
            const ssize_t n = ::read(fd.get(), block.data(), block.size());
            if (n < 0) return io(rel);
            if (n == 0) break;
            h.update(block.data(), static_cast<std::size_t>(n));
        }
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return io(rel);
        // readlink adds no terminator and returns the length, which cuts the buffer to the target.
        // The link text itself is hashed, not what it points to.
        target.resize(static_cast<std::size_t>(n));
        feed_u64(h, target.size());
        h.update(reinterpret_cast<const unsigned char*>(target.data()), target.size());
        return {};
    }
    // Sockets, pipes and devices have no content to hash, so they fail the whole fingerprint.
    return fail("Unsupported bundle entry");
}

std::string random_suffix() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // The size is reduced by one to leave out the terminating zero, which gives 62 characters.
    // libsodium must be initialised first, as prepare_download does.
    for (int i = 0; i < 6; ++i) out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    return out;
}

}  // namespace

std::string write_owner(const StagingOwner& owner) { return json::dump(Json{{"target", owner.target}}); }

// Counterpart of write_owner. Other keys are ignored, but the target must appear exactly once and
// be a string.
Result<StagingOwner> read_owner(std::string_view text) {
    auto parsed = BC_TRY(json::parse_keep_duplicates(text));
    if (!parsed.is_object()) return std::unexpected(json::invalid_type(parsed, "struct StagingOwner"));
    std::optional<std::string> target;
    for (const auto& [key, value] : parsed.items()) {
        if (key != "target") continue;
        if (target) return std::unexpected(json::duplicate_field("target"));
        if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
        target = value.get<std::string>();
    }
    if (!target) return std::unexpected(json::missing_field("target"));
    return StagingOwner{*target};
}

PreparedUpdate::~PreparedUpdate() {
    std::error_code ignored;
    // The folder goes before the lock. Closing the descriptor first would let cleanup_preparations
    // lock and remove the same folder at the same time.
    if (!m_kept) fs::remove_all(m_staging, ignored);
    if (m_lock_fd >= 0) ::close(m_lock_fd);
}

Result<std::string> bundle_executable(const fs::path& bundle, const Json& manifest) {
    const auto found = manifest.find("executable");
    if (found == manifest.end() || !found->is_string()) return fail("Missing executable");
    const std::string name = found->get<std::string>();
    // The name must be a single component, because it is joined to bin/ below; a slash or ".."
    // could lead elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return fail("Invalid executable name");
    }
    const fs::path executable = bundle / "bin" / name;
    struct stat st {};
    // stat follows links, so the executable may be a link to a regular file. Any one of the three
    // execute bits is enough.
    if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        return fail("Missing executable or executable permission");
    }
    std::error_code ec;
    const auto root = fs::canonical(bundle, ec);
    if (ec) return fail("{}: {}", bundle.string(), ec.message());
    // Resolves links on both sides before comparing, so a link above the bundle does no harm while
    // one that leads out of it is caught.
    const auto real = fs::canonical(executable, ec);
    if (ec) return fail("{}: {}", executable.string(), ec.message());
    if (!inside(root, real)) return fail("Executable escapes the application bundle");
    return name;
}

Result<std::string> validate_bundle(const fs::path& bundle, std::string_view version, std::string_view identifier,
                                    const common::CancelSignal& cancel) {
    struct stat st {};
    // lstat, so that a link to a folder is not accepted as the bundle.
    if (::lstat(bundle.c_str(), &st) != 0) return io(bundle.string());
    if (!S_ISDIR(st.st_mode)) return fail("Invalid bundle directory");
    std::error_code ec;
    const auto root = fs::canonical(bundle, ec);
    if (ec) return fail("{}: {}", bundle.string(), ec.message());
    // The iterator does not descend through links to folders, so link cycles cannot trap it and
    // each link is judged as an entry of its own.
    for (fs::recursive_directory_iterator it(bundle, ec), end; it != end; it.increment(ec)) {
        if (ec) return fail("{}", ec.message());
        BC_TRY(check_cancelled(cancel));
        if (!it->is_symlink(ec)) continue;
        // canonical needs an existing target, so a dangling link or a loop is refused here as
        // well.
        const auto resolved = fs::canonical(it->path(), ec);
        if (ec) return fail("Invalid symlink {}: {}", fs::relative(it->path(), bundle).string(), ec.message());
        if (!inside(root, resolved)) return fail("Bundle contains an external symlink");
    }
    // An iterator that fails to open or advance can end the loop without another pass through its
    // body, so the error is checked once more.
    if (ec) return fail("{}", ec.message());
    auto manifest = BC_TRY(read_bundle_manifest(bundle));
    const auto id = manifest.find("identifier");
    const auto ver = manifest.find("version");
    if (id == manifest.end() || !id->is_string() || *id != identifier || ver == manifest.end() || !ver->is_string() ||
        *ver != version) {
        return fail("Bundle identity/version does not match the release");
    }
    auto executable = bundle_executable(bundle, manifest);
    if (!executable) return executable;
    // Chromium is Debian's; the database module is the bundle's own.
    struct stat module {};
    if (::stat((bundle / "lib/brindlecourt/vector.so").c_str(), &module) != 0 || !S_ISREG(module.st_mode)) {
        return fail("Missing database module");
    }
    return executable;
}

Result<std::array<std::uint8_t, 32>> bundle_fingerprint(const fs::path& bundle, const common::CancelSignal& cancel) {
    Sha256 h;
    // The root goes in with an empty relative path: its mode counts but its location does not, so
    // the same tree gives the same digest in another place.
    BC_TRY(fingerprint_entry(h, bundle, bundle, "", cancel));
    return h.final();
}

Result<std::unique_ptr<PreparedUpdate>> prepare_download(std::string_view bytes, std::string_view version,
                                                         std::string_view identifier, const fs::path& installed_bundle,
                                                         const common::CancelSignal& cancel) {
    BC_TRY(check_cancelled(cancel));
    if (sodium_init() < 0) return fail("the signature library did not start");
    // Staging lies in the folder that holds the installed bundle, so that folder has to be
    // writable.
    const fs::path parent = installed_bundle.parent_path();
    std::error_code ec;
    if (parent.empty() || !fs::is_directory(parent, ec)) return fail("Missing bundle parent");
    StagingFolder folder;
    for (int attempt = 0; attempt < 16 && folder.path.empty(); ++attempt) {
        const fs::path candidate = parent / (std::string(staging_prefix) + random_suffix());
        // mkdir fails on an existing name, so success means the folder is new and ours. A taken
        // name leads to another try, up to 16 in all; other errors end the attempt at once.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            folder.path = candidate;
        } else if (errno != EEXIST) {
            return fail("The application directory must be writable: {}", std::strerror(errno));
        }
    }
    if (folder.path.empty()) return fail("The application directory must be writable: no free name");
    Fd staging(::open(folder.path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (staging.get() < 0) return io(folder.path.string());
    Fd lock(::openat(staging.get(), std::string(owner_file).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // The lock is taken before the target is written. A cleanup that comes between finds an empty
    // record, which names no target, and one that comes later finds the lock held; both leave the
    // folder alone.
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return io(std::string(owner_file));
    const std::string owner = write_owner({installed_bundle.string()});
    if (::write(lock.get(), owner.data(), owner.size()) != static_cast<ssize_t>(owner.size()) ||
        ::fsync(lock.get()) != 0) {
        return io(std::string(owner_file));
    }
    BC_TRY(unpack(bytes, staging.get(), cancel));

    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec)) {
        // Everything except the owner record counts, hidden files included, so a stray file beside
        // the bundle fails the update.
        if (it->path().filename() != owner_file) entries.push_back(it->path());
    }
    if (ec) return fail("{}", ec.message());
    if (entries.size() != 1) return fail("Expected exactly one application bundle");
    struct stat top {};
    // Neither test follows links: the bundle must be a real folder and its bundle.json a real
    // file.
    if (::lstat(entries[0].c_str(), &top) != 0 || !S_ISDIR(top.st_mode) ||
        !fs::is_regular_file(fs::symlink_status(entries[0] / "bundle.json"))) {
        return fail("Missing application bundle");
    }
    if (auto valid = validate_bundle(entries[0], version, identifier, cancel); !valid) {
        return std::unexpected(valid.error());
    }
    auto fingerprint = BC_TRY(bundle_fingerprint(entries[0], cancel));
    // Ownership changes here. Emptying the path disarms StagingFolder and releasing the lock keeps
    // Fd from closing it; from now on PreparedUpdate answers for both.
    auto prepared = std::make_unique<PreparedUpdate>(std::exchange(folder.path, {}), lock.release());
    prepared->staged_bundle = entries[0];
    prepared->installed_bundle = installed_bundle;
    prepared->identifier = std::string(identifier);
    prepared->version = std::string(version);
    prepared->fingerprint = fingerprint;
    return prepared;
}

// Removes a folder only when all signs agree: the name prefix, a real folder, no backup inside, a
// free lock and an owner record naming this installation. In doubt it skips, and a folder that
// cannot be removed is logged without ending the loop.
Result<void> cleanup_preparations(const fs::path& installed_bundle) {
    const fs::path parent = installed_bundle.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return fail("{}: {}", parent.string(), ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("{}: {}", parent.string(), ec.message());
        const std::string name = it->path().filename().string();
        if (!name.starts_with(staging_prefix)) continue;
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        // symlink_status does not follow links, so even a dangling link with the backup's name
        // protects the folder.
        if (fs::exists(fs::symlink_status(it->path() / backup_file))) continue;
        Fd lock(::open((it->path() / owner_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (lock.get() < 0 || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A held lock means a preparation is still alive. flock belongs to the open file and not
        // to the process, so this also respects a PreparedUpdate in the same process. LOCK_NB
        // avoids waiting for it.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::string text(static_cast<std::size_t>(std::min<off_t>(st.st_size, max_manifest_bytes)), '\0');
        if (::read(lock.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) continue;
        auto owner = read_owner(text);
        // Several installations can share a parent folder, and each removes only the preparations
        // that name it as target.
        if (!owner || fs::path(owner->target) != installed_bundle) continue;
        // A separate error code keeps a failed removal from being taken for a failure of the
        // directory walk.
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        if (removed) {
            log::warn("updater", "[updater] could not clean preparation {}: {}", it->path().string(),
                      removed.message());
        }
    }
    return {};
}

}  // namespace bc::updater::installer
