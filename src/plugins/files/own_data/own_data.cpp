/*
 * Decides whether a file or folder belongs to the application by comparing where it lies with a
 * snapshot of the application's folders. resolve() takes the snapshot: the mount table, and the
 * location, canonical path and identity of the folders. Path and descriptor queries go through
 * consider(), which keeps the deepest match in a Candidate; walks compare device and inode instead
 * and hand a folder's reach down to its children as a mark. holds_own_folder() looks the other
 * way, from the application's folders up to the root.
 */
#include "plugins/files/own_data/own_data.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/shell/paths/app_folders.hpp"
#include "util/failure.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::files::own_data {

namespace fs = platform::os::fs;

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// More folders above one of ours than any real path has.
constexpr int own_ancestor_limit = 4096;

// Breaks ties at equal depth, and differs from the enum's own order. When the data root and the
// local data folder are one folder, both match at the same depth and LocalDataFolder (2) wins over
// Own (1).
int own_rank(Reach reach) {
    switch (reach) {
        case Reach::Free: return 0;
        case Reach::Own: return 1;
        case Reach::LocalDataFolder: return 2;
        case Reach::Context: return 3;
    }
    return 0;
}

// Counts slashes, so "/" is 0 deep, "/a" 1 and "/a/b" 2.
std::size_t own_depth(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) - (path == "/" ? 1 : 0);
}

// The folder and every folder above it, by identity, while they open.
void own_add_holders(int fd, std::vector<Identity>& holders) {
    // A duplicate to climb with: `at` is replaced at each step, while the caller's descriptor
    // stays open.
    util::UniqueFd at(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    for (int step = 0; step < own_ancestor_limit && at.get() >= 0; ++step) {
        auto status = fs::status_of(at.get());
        if (!status) return;
        const Identity identity{status->device, status->inode};
        if (std::find(holders.begin(), holders.end(), identity) != holders.end()) {
            // "/" is its own parent; another folder's line of parents joins ours here.
            if (step > 0) return;
        } else {
            holders.push_back(identity);
        }
        // Climbing by ".." from the open descriptor follows the folder's real parents, whatever
        // links its name went through.
        util::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) return;
        auto up_status = fs::status_of(up.get());
        if (!up_status || (up_status->device == status->device && up_status->inode == status->inode)) return;
        at = std::move(up);
    }
}

}  // namespace

bool is_context_name(std::string_view name) {
    // Only the hyphenated form is 36 bytes long.
    return name.size() == 36 && uuid::parse_canonical(name).has_value();
}

Result<OwnData> OwnData::resolve(const browser::paths::PathsQuery& query) {
    auto mounts = fs::MountTable::read();
    if (!mounts) return fail("failed to read the mount table: {}", mounts.error().message);
    OwnData out;
    out.m_mounts = std::move(*mounts);

    // The running application asks: its local data folder is its own.
    browser::paths::PathsQuery running = query;
    running.app_handle_set = true;
    std::vector<std::pair<Kind, std::filesystem::path>> folders;
    if (auto root = browser::paths::root_path(query.environment, query.runs_as_root)) {
        folders.emplace_back(Kind::DataRoot, *root);
    }
    if (auto local = browser::paths::app_local_data_path(running)) folders.emplace_back(Kind::LocalData, *local);
    if (auto logs = platform::shell::paths::log_folder(query.environment, query.identifier)) {
        folders.emplace_back(Kind::Logs, *logs);
    }
    for (const auto& [kind, folder] : folders) {
        Folder entry{kind, folder, {}, folder.lexically_normal(), std::nullopt};
        // If the open fails, for instance because the folder does not exist yet, the folder is
        // located by its path, keeps its normalized name as canonical path and has no identity, so
        // the checks by identity pass over it.
        util::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        auto location = fd.get() >= 0 ? out.m_mounts.locate(fd.get()) : out.m_mounts.locate_path(folder.native());
        // A folder we cannot name (no home, a path too long) holds nothing.
        if (!location) continue;
        entry.location = std::move(*location);
        if (fd.get() >= 0) {
            if (auto status = fs::status_of(fd.get())) entry.identity = Identity{status->device, status->inode};
            if (auto canonical = fs::kernel_path_of(fd.get())) entry.canonical = std::move(*canonical);
        }
        out.m_folders.push_back(std::move(entry));
    }
    return out;
}

Result<OwnData> OwnData::current() { return resolve(browser::paths::process_paths_query()); }

void OwnData::consider(Kind kind, std::string_view inner, std::string_view outer, Candidate& best) {
    if (!fs::path_within(inner, outer)) return;
    Candidate found{Reach::Own, own_depth(outer)};
    if (kind == Kind::LocalData) {
        if (inner.size() == outer.size()) {
            found.reach = Reach::LocalDataFolder;
        } else {
            // Takes the first name below the folder. With outer "/s/app" and inner
            // "/s/app/ID/notes.txt", where ID is a UUID, the candidate becomes Context at depth 3,
            // one more than the folder's 2, and so beats an Own match on "/s/app" itself. Under
            // "/" there is no further slash to skip.
            std::string_view below = inner.substr(outer == "/" ? 1 : outer.size() + 1);
            below = below.substr(0, below.find('/'));
            if (is_context_name(below)) found = Candidate{Reach::Context, found.depth + 1};
        }
    }
    // The deepest folder decides: a context folder inside the data root is
    // the user's, a data root inside a context folder is ours.
    if (best.reach == Reach::Free || found.depth > best.depth ||
        (found.depth == best.depth && own_rank(found.reach) > own_rank(best.reach))) {
        best = found;
    }
}

Reach OwnData::reach_of_location(const fs::Location& location) const {
    Candidate best;
    for (const auto& folder : m_folders) {
        // The same path text on another device can name an unrelated folder, so only folders on
        // the entry's device are compared.
        if (folder.location.device == location.device) consider(folder.kind, location.path, folder.location.path, best);
    }
    return best.reach;
}

fs::FsResult<Reach> OwnData::reach_of(int fd) const {
    auto location = BC_TRY(m_mounts.locate(fd));
    return reach_of_location(location);
}

fs::FsResult<Reach> OwnData::reach_of_path(std::string_view path) const {
    auto location = BC_TRY(m_mounts.locate_path(path));
    return reach_of_location(location);
}

Reach OwnData::reach_of_canonical(const std::filesystem::path& canonical) const {
    Candidate best;
    // Nothing is opened and no device compared, so the path must come with its links and ".."
    // already resolved.
    for (const auto& folder : m_folders) consider(folder.kind, canonical.native(), folder.canonical.native(), best);
    return best.reach;
}

bool OwnData::refuses_path(std::string_view path) const {
    auto reach = reach_of_path(path);
    return reach && refused(*reach);
}

bool OwnData::link_leads_in(std::string_view path) const {
    // c_str() would end at the NUL and open a shorter path than the one asked about.
    if (path.find('\0') != std::string_view::npos) return false;
    const std::string c_path(path);
    util::UniqueFd target(::open(c_path.c_str(), O_PATH | O_CLOEXEC));
    if (target.get() < 0) return false;
    auto reach = reach_of(target.get());
    return reach && refused(*reach);
}

bool OwnData::holds_own_folder(const fs::Status& status) const {
    if (status.type != fs::EntryType::Directory) return false;
    // Gathers our folders with all that lie above them, then looks `status` up among these: a data
    // root at "/x/base/data" adds itself, "/x/base", "/x" and "/". The folders are opened afresh,
    // so their present parents count, not those at resolve().
    std::vector<Identity> holders;
    for (const auto& folder : m_folders) {
        if (!folder.identity) continue;
        util::UniqueFd fd(::open(folder.named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() >= 0) own_add_holders(fd.get(), holders);
        // A folder named through a link moves with the folder that holds the link.
        util::UniqueFd named(::open(folder.named.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (named.get() >= 0) own_add_holders(named.get(), holders);
    }
    return std::find(holders.begin(), holders.end(), Identity{status.device, status.inode}) != holders.end();
}

std::optional<Reach> OwnData::entering(Reach parent, std::string_view name, int fd, const fs::Status& status,
                                       bool crosses_mount) const {
    // Another mount: its folders are not ours to tell by identity.
    if (crosses_mount) {
        auto reach = reach_of(fd);
        if (!reach) return std::nullopt;
        return *reach;
    }
    std::optional<Reach> by_identity;
    for (const auto& folder : m_folders) {
        if (!folder.identity || *folder.identity != Identity{status.device, status.inode}) continue;
        if (folder.kind == Kind::LocalData) return Reach::LocalDataFolder;
        // Not returned yet: when the data root and the local data folder are one, the data root
        // comes first in the list, and the later LocalData entry must decide or the context
        // folders would be shut out.
        by_identity = Reach::Own;
    }
    if (by_identity) return by_identity;
    if (parent == Reach::LocalDataFolder) return is_context_name(name) ? Reach::Context : Reach::Own;
    // Any other folder takes its parent's reach, so one far down in a context folder is still
    // Context.
    return parent;
}

bool OwnData::keeps(Reach folder, std::string_view name, fs::EntryType type) const {
    if (folder != Reach::LocalDataFolder) return true;
    // A plain file or a link named as a UUID is left out as well.
    return type == fs::EntryType::Directory && is_context_name(name);
}

fs::WalkGuard OwnData::walk_guard(Reach root) const {
    fs::WalkGuard guard;
    guard.root_mark = static_cast<std::uint32_t>(root);
    guard.enter = [this](std::uint32_t parent, std::string_view name, int fd, const fs::Status& status,
                         bool crosses_mount) -> std::optional<std::uint32_t> {
        // The mark returned for a folder comes back as `parent` for the folders in it, so the
        // reach travels down the walk.
        const auto reach = entering(static_cast<Reach>(parent), name, fd, status, crosses_mount);
        // refused() would be too strict here: it also holds for LocalDataFolder, which must be
        // entered to get to the context folders.
        if (!reach || *reach == Reach::Own) return std::nullopt;
        return static_cast<std::uint32_t>(*reach);
    };
    guard.keep = [this](std::uint32_t mark, std::string_view name, fs::EntryType type) {
        return keeps(static_cast<Reach>(mark), name, type);
    };
    return guard;
}

}  // namespace bc::plugins::files::own_data
