/*
 * Installs, removes and sweeps extension folders under one process-wide mutex, which sweep_locked
 * and install_locked expect to be held already. An install finds the source's kind, fills a
 * partial folder and reads the manifest from that copy. It then picks the published name before
 * the id, because an extension without a key gets its id from its final path. The duplicate check,
 * the sync and the rename follow in that order, and a failure before the rename removes the
 * partial folder. The process id in partial names keeps a sweep away from copies that other
 * running processes are making.
 */
#include "plugins/browser/extensions/install/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "platform/cef/profile_extensions.hpp"
#include "plugins/browser/extensions/install/install_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::browser::extensions::install {

namespace {

namespace pe = platform::cef::profile_extensions;
using util::UniqueFd;

// The companion extension's id belongs to another product's key; an
// extension claiming it would speak for every tab's sound.
constexpr std::string_view k_reserved_id = "nmknceebcahnpodkkadnbfikjiddjaea";
constexpr std::size_t k_max_slug = 40;

std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

// The engine is shared and seeded once, hence its own lock. Names need only be unlikely to clash:
// mkdir and RENAME_NOREPLACE catch a repeat.
std::string random_hex(std::size_t digits) {
    static std::mutex m;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(m);
    std::string out;
    while (out.size() < digits) out += fmt::format("{:016x}", engine());
    out.resize(digits);
    return out;
}

// The published folder's readable part: the name's ASCII letters and digits.
std::string slug_of(std::string_view name) {
    // Runs of other bytes collapse into a single dash, with none left at either end: "My  Cool
    // App!" gives "my-cool-app".
    std::string slug;
    for (const char c : name) {
        if (slug.size() >= k_max_slug) break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? "extension" : slug;
}

// A partial folder's writer: the process id in its name.
bool writer_alive(std::string_view name) {
    // The caller has already matched the prefix. A name such as ".install-4242-9f" leaves 4242 as
    // the process to probe.
    name.remove_prefix(k_partial_prefix.size());
    const auto dash = name.find('-');
    pid_t pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > 1'000'000'000) return false;
        pid = pid * 10 + (c - '0');
    }
    // Our own id counts as not alive: the caller holds the install mutex, so this process has no
    // copy in progress and such a folder is a leftover.
    if (pid <= 0 || pid == ::getpid()) return false;
    // Signal 0 sends nothing and just asks whether the process exists; EPERM means it does but may
    // not be signalled by us.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

void sweep_locked(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    std::size_t seen = 0;
    // The bound counts entries of all kinds, not just partial folders. Errors are swallowed, and a
    // missing folder simply skips the loop.
    for (; !ec && it != end && seen < pe::k_max_installed; it.increment(ec), ++seen) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(k_partial_prefix) || writer_alive(name)) continue;
        std::error_code kind_ec, remove_ec;
        // symlink_status does not follow links, so a link with a partial folder's name is left
        // alone.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(it->path(), kind_ec))) continue;
        std::filesystem::remove_all(it->path(), remove_ec);
    }
}

enum class SourceKind { folder, crx, zip };

// Leaves an archive open in file, so the bytes unpacked later come from the same file whose head
// was read here. For a folder, file stays untouched.
Result<SourceKind> kind_of(const std::filesystem::path& source, UniqueFd& file) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return fail("Cannot read {}: {}", detail::shown_name(source.string()), std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return SourceKind::folder;
    if (!S_ISREG(st.st_mode)) return fail("Choose an extension's folder, a .crx or a .zip file");
    file = UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::array<char, 4> magic{};
    if (file.get() < 0 || ::pread(file.get(), magic.data(), magic.size(), 0) != 4) {
        return fail("Cannot read {}: {}", detail::shown_name(source.string()), std::strerror(errno ? errno : EIO));
    }
    // The first four bytes decide, not the file's extension.
    const std::string_view head(magic.data(), magic.size());
    if (head == "Cr24") return SourceKind::crx;
    if (head == std::string_view("PK\x03\x04", 4) || head == std::string_view("PK\x05\x06", 4)) return SourceKind::zip;
    return fail("Choose an extension's folder, a .crx or a .zip file");
}

// What is installed already, by id and by name.
Result<void> check_not_installed(const std::filesystem::path& profile, const std::string& id, const std::string& name) {
    for (const auto& folder : pe::installed(profile)) {
        std::error_code ec;
        const auto real = std::filesystem::canonical(folder, ec);
        auto other = detail::read_manifest(folder, Limits{}, detail::Icons::skip);
        if (!other || ec) continue;
        // Derived the same way as the new id in install_locked; the two must stay alike for the
        // comparison to mean anything.
        const auto other_id =
            id_of_bytes(other->key_bytes ? std::string_view(*other->key_bytes) : std::string_view(real.native()));
        if (other_id == id) return fail("An extension with the id {} is already installed (“{}”)", id, other->name);
        // Without a key, a second install of the same source gets a new random folder and so a new
        // id; the name is what gives the repeat away.
        if (other->name == name) return fail("An extension named “{}” is already installed", name);
    }
    return {};
}

Result<Installed> install_locked(const std::filesystem::path& source, const std::filesystem::path& profile,
                                 const Limits& limits) {
    UniqueFd file;
    const auto kind = BC_TRY(kind_of(source, file));
    const auto folder = pe::folder(profile);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("Cannot make the profile's extensions folder: {}", ec.message());
    sweep_locked(folder);
    const auto real_folder = std::filesystem::canonical(folder, ec);
    if (ec) return fail("Cannot make the profile's extensions folder: {}", ec.message());

    // Made inside the extensions folder itself, so publishing is a rename within one directory and
    // not another copy.
    const auto partial = folder / fmt::format("{}{}-{}", k_partial_prefix, ::getpid(), random_hex(16));
    if (::mkdir(partial.c_str(), 0700) != 0)
        return fail("Cannot write into the profile's extensions folder: {}", std::strerror(errno));
    // Each return from here on removes the partial folder, until path is cleared after the rename.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } cleanup{partial};
    UniqueFd to(::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) return fail("Cannot write into the profile's extensions folder: {}", std::strerror(errno));

    detail::Budget budget{limits};
    switch (kind) {
        case SourceKind::folder: BC_TRY(detail::copy_folder(source, to.get(), budget)); break;
        case SourceKind::crx: {
            const auto offset = BC_TRY(detail::crx_zip_offset(file.get()));
            BC_TRY(detail::unpack_zip(file.get(), offset, to.get(), budget));
            break;
        }
        case SourceKind::zip: BC_TRY(detail::unpack_zip(file.get(), 0, to.get(), budget)); break;
    }
    auto manifest = BC_TRY(detail::read_manifest(partial, limits, detail::Icons::check));

    std::filesystem::path published;
    for (int tries = 0; tries < 16 && published.empty(); ++tries) {
        auto candidate = fmt::format("{}-{}", slug_of(manifest.name), random_hex(8));
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder / candidate, ec))) published = candidate;
    }
    if (published.empty()) return fail("Cannot find a free folder name for the extension");
    // The id is worked out for the path the folder will have after the rename, and through
    // real_folder, so links in the profile's path are resolved first.
    const auto real_path = real_folder / published;
    const auto id =
        id_of_bytes(manifest.key_bytes ? std::string_view(*manifest.key_bytes) : std::string_view(real_path.native()));
    if (id == k_reserved_id) return fail("The id {} is reserved by this browser", id);
    BC_TRY(check_not_installed(profile, id, manifest.name));

    BC_TRY(detail::sync_tree(to.get()));
    // The name was free when picked, but another process may have taken it since; RENAME_NOREPLACE
    // then fails instead of replacing what is there.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, (folder / published).c_str(), RENAME_NOREPLACE) != 0) {
        return fail("Cannot publish the extension: {}", std::strerror(errno));
    }
    cleanup.path.clear();
    (void)sync_folder_entries(folder);  // the rename is done; a failed sync only risks it after a power cut
    return Installed{folder / published, id, std::move(manifest.name), std::move(manifest.version)};
}

}  // namespace

Result<Installed> install(const std::filesystem::path& source, const std::filesystem::path& profile,
                          const Limits& limits) {
    std::lock_guard lock(install_mutex());
    return install_locked(source, profile, limits);
}

Result<void> remove_installed(const std::filesystem::path& profile, std::string_view folder_name) {
    // The name is judged before it is joined to a path, so a refused one touches no file.
    if (!pe::is_extension_folder_name(folder_name))
        return fail("Not an extension's folder: {}", detail::shown_name(folder_name));
    std::lock_guard lock(install_mutex());
    const auto folder = pe::folder(profile);
    const auto from = folder / folder_name;
    std::error_code ec;
    // symlink_status looks at the name itself, so a dangling link still counts as present and is
    // removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return {};
    const auto to = folder / fmt::format("{}{}-{}", k_partial_prefix, ::getpid(), random_hex(16));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return fail("Cannot remove the extension's folder: {}", std::strerror(errno));
    }
    (void)sync_folder_entries(folder);
    // Errors are ignored: the published name is already gone, and as the partial name carries our
    // own id, a later sweep in this process can pick up the remains.
    std::filesystem::remove_all(to, ec);
    return {};
}

void sweep_partial(const std::filesystem::path& profile) {
    std::lock_guard lock(install_mutex());
    sweep_locked(pe::folder(profile));
}

}  // namespace bc::plugins::browser::extensions::install
