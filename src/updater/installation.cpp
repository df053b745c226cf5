/*
 * Stores the outcome of an install on disk and, once a later start has succeeded, uses that record
 * to delete the folder an update left behind. save_result wraps save_result_unlogged, which fills
 * a temporary file and renames it into place. confirm_startup reads the record back, compares
 * versions, and passes the recorded folder name through backup_folder, look_at and
 * check_marked_backup before remove_folder runs. The record goes last, so a failed step leaves it
 * for another call.
 */
#include "updater/installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "updater/staging.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace bc::updater::installer::app {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called before anything else can overwrite the value.
std::unexpected<Failure> io(const fs::path& path) { return fail("{}: {}", path.string(), std::strerror(errno)); }

// The distribution includes its upper bound, hence size() - 1: indexes run from 0 to 61 over 62
// characters. The result is ten characters long, such as .tmpa7Kq2Z.
std::string temporary_name() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(device)]);
    return name;
}

// write may take fewer bytes than offered: if 60 of 100 are accepted, the view shrinks to the
// remaining 40 and the loop goes on. An interrupted call is repeated with the same bytes.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> save_result_unlogged(const Installation* record, const InstallResult& result) {
    if (record == nullptr) return fail("Installation context is unavailable");
    const fs::path folder = record->result_path.parent_path();
    if (folder.empty()) return fail("Missing result directory");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("{}: {}", folder.string(), ec.message());
    fs::path temporary;
    util::UniqueFd fd;
    // Only a name that is already taken leads to another try; other errors return at once. After
    // 16 taken names the descriptor is still negative and the check below reports the last one.
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        temporary = folder / temporary_name();
        // O_EXCL makes open fail on an existing name instead of reusing that file, and 0600 limits
        // access to the owner.
        fd = util::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno != EEXIST) return io(temporary);
    }
    if (fd.get() < 0) return io(temporary);
    auto written = write_all(fd.get(), write_result(result));
    // Contents are synced before the rename, so the final name is not switched to data that is
    // still unwritten. Each later step runs only if the earlier ones succeeded, and the first
    // error is the one returned.
    if (written && ::fsync(fd.get()) != 0) written = io(temporary);
    fd.reset();
    if (written && ::rename(temporary.c_str(), record->result_path.c_str()) != 0) written = io(record->result_path);
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename is an entry in the folder, so the folder needs its own sync. The new record is
    // already in place here, even if this step fails.
    util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return io(folder);
    return {};
}

// Without a slash the name stays a direct child of the folder it is joined to; an absolute name
// would otherwise replace that folder in the join.
bool valid_backup_name(const std::string& name) {
    return name.starts_with(staging_prefix) && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A folder of ours is marked .backup.json naming this bundle as its target.
Result<void> check_marked_backup(const fs::path& folder, const fs::path& bundle) {
    // lstat does not follow links, so a marker that is a symbolic link is refused.
    struct stat st {};
    if (::lstat((folder / backup_file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail("Invalid update backup directory");
    }
    auto text = read_bounded(folder / backup_file);
    if (!text || !*text) return fail("Invalid update backup directory");
    auto owner = read_owner(**text);
    // Paths are compared as text elements, without consulting the disk: a target with a trailing
    // slash differs from the same path without one.
    if (!owner || fs::path(owner->target) != bundle) return fail("Invalid update backup directory");
    return {};
}

enum class Found : std::uint8_t { Nothing, Folder, Other };

// A missing path is an ordinary answer, not an error. A symbolic link to a folder counts as Other,
// which keeps callers from deleting through it.
Result<Found> look_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Found::Nothing;
        return io(path);
    }
    return S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
}

Result<fs::path> backup_folder(const std::string& name, const fs::path& bundle) {
    if (!valid_backup_name(name)) return fail("Invalid update backup path");
    const fs::path parent = bundle.parent_path();
    if (parent.empty()) return fail("Missing application directory");
    const fs::path folder = parent / name;
    if (folder == bundle) return fail("Invalid update backup path");
    return folder;
}

// A folder that is already gone counts as success, since remove_all reports no error for it.
Result<void> remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fail("{}: {}", folder.string(), ec.message());
    return {};
}

}  // namespace

Result<void> save_result(const Installation* installation, const InstallResult& result) {
    auto saved = save_result_unlogged(installation, result);
    if (!saved) log::error(log_target, "[updater] failed to save result: {}", saved.error().to_string());
    return saved;
}

Result<void> Installation::confirm_startup() const {
    auto text = BC_TRY(read_bounded(result_path));
    // No record means there is nothing to confirm.
    if (!text) return {};
    auto record = read_result(*text);
    if (!record) return fail("{}", record.error().to_string());

    // With differing versions, an error without a backup goes straight to the unlink below, and a
    // backup without an error is examined first. Both together, or neither, return early and keep
    // the record.
    if (record->version != version) {
        if (record->error || !record->backup) {
            // A failure record of another version: removed once it has been shown.
            if (!record->error || record->backup) return {};
        } else {
            // Written just before an exchange that never happened: the named
            // folder still holds the new, never installed bundle.
            const fs::path folder = BC_TRY(backup_folder(*record->backup, bundle));
            const Found found = BC_TRY(look_at(folder));
            if (found == Found::Other) return fail("Invalid update backup directory");
            // One still marked .preparing.json (or being removed) is left to
            // the clean-up.
            if (found == Found::Folder && look_at(folder / backup_file).value_or(Found::Nothing) != Found::Nothing) {
                BC_TRY(check_marked_backup(folder, bundle));
                BC_TRY(remove_folder(folder));
            }
        }
    } else if (record->backup) {
        // The recorded version is the one running, so the named folder is no longer needed. If it
        // is already missing, only the record is removed, which lets a call that stopped between
        // the two deletions be repeated.
        const fs::path folder = BC_TRY(backup_folder(*record->backup, bundle));
        const Found found = BC_TRY(look_at(folder));
        if (found == Found::Other) return fail("Invalid update backup directory");
        if (found == Found::Folder) {
            BC_TRY(check_marked_backup(folder, bundle));
            BC_TRY(remove_folder(folder));
        }
    }
    if (::unlink(result_path.c_str()) != 0) return io(result_path);
    log::info(log_target, "[updater] installation result cleaned after startup");
    return {};
}

}  // namespace bc::updater::installer::app
