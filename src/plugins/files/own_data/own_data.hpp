#pragma once

// The one rule of what is the application's own data, which no file command
// and no agent file tool may read, list, measure, copy, move or replace:
//   - the data root (its database, the browser profiles in "User Data", the
//     copy journals, the icon cache),
//   - the logs folder,
//   - the local data folder and what the application keeps in it, except the
//     context folders: a child of the local data folder named as a context id
//     (a UUID) holds the user's files and stays reachable.
// When the data root is the local data folder (the usual case for a user),
// the same rule keeps its database and profiles out and its context folders
// in. Everything else stays reachable.
//
// The rule is checked on open descriptors, by where an entry really lies
// (platform/os/fs/location.hpp): a link, "..", a rename or a bind mount lead
// to the same answer as the folder itself, and what is checked is what is
// then used.
//
// An OwnData is a snapshot of the folders, taken for one command at its start
// (the folders need not exist). Immutable once made; any thread. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/location.hpp"
#include "plugins/data_root/paths.hpp"
#include "util/failure.hpp"

namespace bc::plugins::files::own_data {

// The refusal of every file command, the same for every path.
inline constexpr std::string_view refusal_text =
    "the application's own data (its database, browser profiles and logs) is out of reach of file commands";

// Where an entry stands under the rule.
enum class Reach : std::uint8_t {
    Free,             // nothing of the application's
    Context,          // in a context folder: the user's
    LocalDataFolder,  // the local data folder itself: walks enter it for its context folders only
    Own,              // the application's own data
};

// Whether a command refuses an entry with this reach as its argument.
constexpr bool refused(Reach reach) { return reach == Reach::LocalDataFolder || reach == Reach::Own; }

// Whether `name` has the form of a context id: a UUID, 8-4-4-4-12 hex digits.
bool is_context_name(std::string_view name);

class OwnData {
public:
    // The folders of `query` (its local data folder as the running
    // application's). Fails only when the mount table cannot be read.
    static Result<OwnData> resolve(const browser::paths::PathsQuery& query);
    // The process's folders (its environment as it is now).
    static Result<OwnData> current();

    // The reach of an open entry (O_PATH descriptors too), by its location.
    platform::os::fs::FsResult<Reach> reach_of(int fd) const;
    // The reach of a path that may not exist (see MountTable::locate_path;
    // links are followed).
    platform::os::fs::FsResult<Reach> reach_of_path(std::string_view path) const;
    // The reach of a canonical path by its text alone, against the folders'
    // canonical paths: for names a walk under a checked root has reported.
    Reach reach_of_canonical(const std::filesystem::path& canonical) const;

    // Whether a command refuses `path` by its name, links followed, whether
    // it exists or not (for a path that does not open, its absence is not
    // the caller's to learn). False when it cannot be told.
    bool refuses_path(std::string_view path) const;
    // Whether the link at `path` leads into the data (false for a link that
    // leads nowhere): a link is judged by where it leads as well.
    bool link_leads_in(std::string_view path) const;

    // Whether the folder with `status` is one of the application's folders
    // or holds one below it (by identity: moving or replacing it would take
    // the application's data along). Walks up from the folders at each call.
    bool holds_own_folder(const platform::os::fs::Status& status) const;

    // A walk guard that leaves the application's data out of a walk whose
    // root has `root` reach (Free or Context): its folders are not entered,
    // and of the local data folder only the context folders are walked. The
    // guard refers to this snapshot, which must outlive it.
    platform::os::fs::WalkGuard walk_guard(Reach root) const;
    // The guard's two steps, for walks of their own: the reach of a folder
    // `name` opened as `fd` in a folder of `parent` reach (nullopt when it
    // cannot be told, which callers treat as refused), and whether an entry
    // of a folder with `folder` reach is walked at all.
    std::optional<Reach> entering(Reach parent, std::string_view name, int fd, const platform::os::fs::Status& status,
                                  bool crosses_mount) const;
    bool keeps(Reach folder, std::string_view name, platform::os::fs::EntryType type) const;

private:
    enum class Kind : std::uint8_t { DataRoot, LocalData, Logs };
    struct Folder {
        Kind kind;
        // As the environment names it.
        std::filesystem::path named;
        platform::os::fs::Location location;
        std::filesystem::path canonical;
        // Present when the folder exists.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    };
    struct Candidate {
        Reach reach = Reach::Free;
        std::size_t depth = 0;
    };

    Reach reach_of_location(const platform::os::fs::Location& location) const;
    static void consider(Kind kind, std::string_view inner, std::string_view outer, Candidate& best);

    platform::os::fs::MountTable m_mounts;
    std::vector<Folder> m_folders;
};

}  // namespace bc::plugins::files::own_data
