#pragma once

// Where the agent's file tools may act, and how. A path from the model is
// resolved against the active context's folder (read from the database at
// every resolution): inside it the tools work freely; outside it a read, a
// copy source or a search root is asked of the user for that one access,
// while writes, moves and deletions are refused, and the application's own
// data and the other contexts' folders are refused even with approval (the
// rule of plugins/files/own_data, which the file commands follow too).
//
// What is checked is what is used: every resolution pins its root as an
// O_PATH descriptor opened without following links, and the entry, its
// parent and every folder made on the way are opened beneath it with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS. A path swapped for a link between
// the check and the use fails with ELOOP or EXDEV instead of reaching
// another file. Writes, renames and unlinks act on the parent's descriptor
// with the final name.
//
// Threads: any; the calls block (the approval for up to the bridge's limit).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/fs/fs.hpp"
#include "plugins/agent_bridge/types.hpp"
#include "plugins/agent/tools/context.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/files/own_data/own_data.hpp"
#include "util/failure.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::agent::tools::fs_tools {

using bridge::AgentFsOperation;
using platform::os::fs::OsError;
using std::filesystem::path;

inline constexpr std::string_view fs_utils_log_target = "brindlecourt_lib::plugins::agent::tools::fs_tools::fs_utils";

// "{} (os error {})" of the system, or the shell's text ("unknown path").
AgentToolError to_tool_error(const OsError& error);
AgentToolError to_tool_error(int code);

// The path's bytes as UTF-8, invalid sequences replaced.
std::string display(const path& p);

// The context root, canonical; none without an active context.
ToolResult<std::optional<path>> active_context_root(const AgentToolContext& context);
ToolResult<path> require_context_root(const AgentToolContext& context);

// A leading "~" component expanded: ~/Documents and ~/Downloads (any ASCII
// case) to the user's folders, anything else below the home folder.
ToolResult<path> resolve_user_home_path(const AgentToolContext& context, const path& p);
ToolResult<path> normalize_lexically(const path& p);
ToolResult<path> canonicalize_existing(const path& p);
// Component-wise and byte-exact.
bool is_inside(const path& p, const path& root);
std::string mime_type_for_path(const path& p);

// An existing entry, pinned: the root it was resolved under ("/" for an
// approved outside path), the folder holding it and the entry itself, each
// an O_PATH descriptor.
struct PinnedEntry {
    path canonical;
    bool in_context = false;
    util::UniqueFd root_fd;
    util::UniqueFd parent_fd;  // -1 for the root itself
    std::string name;          // "" for the root itself
    util::UniqueFd entry_fd;
};

// A destination: the parent folder pinned beneath the context root (made
// when missing), the final name not resolved.
struct PinnedTarget {
    path target;  // the canonical parent joined with the name
    util::UniqueFd root_fd;
    util::UniqueFd parent_fd;
    std::string name;
    std::string relative;  // the target below the root
};

// Whether the target names a folder, links followed as long as they stay
// beneath the context root (one leading out counts as no folder).
bool names_folder(const PinnedTarget& target);

// Metadata of an O_PATH descriptor (a FIFO is never opened).
ToolResult<platform::os::fs::Status> status_of(const util::UniqueFd& fd);

class FileScope {
public:
    explicit FileScope(const AgentToolContext& context) : m_context(context) {}
    // An existing entry; one outside the context is offered to the user.
    ToolResult<PinnedEntry> resolve(AgentFsOperation operation, const std::optional<path>& requested_path,
                                    std::string_view reason) const;

private:
    const AgentToolContext& m_context;
};

ToolResult<PinnedTarget> resolve_context_target(const AgentToolContext& context, const path& p);
ToolResult<PinnedEntry> resolve_existing_in_context(const AgentToolContext& context, const path& p);

// Creates or replaces `target`'s name with exactly `bytes`: an unnamed file
// in the parent (0600, or the old mode), written, synced, linked under a
// ".brindlecourt-tmp-" name and renamed over the target.
ToolResult<void> atomic_write(const PinnedTarget& target, std::string_view bytes);

// The same with the data of `source_fd` streamed in (copy_file_range, else
// reads and writes; holes are skipped and stay holes, and the write-back
// starts as it goes); gives the copy's length. Without `overwrite` the
// finished file is linked to the name, so one that appeared meanwhile is
// never replaced ("Destination already exists: ...").
ToolResult<std::uint64_t> atomic_copy(const PinnedTarget& target, int source_fd, bool overwrite);

// "Destination already exists: {}. Pass overwrite=true to replace it."
AgentToolError destination_exists(const path& target);

// Opens a pinned regular file for reading (O_NONBLOCK, no link followed).
ToolResult<util::UniqueFd> open_for_reading(const PinnedEntry& entry);

// The application's folders as the tools' environment names them.
ToolResult<files::own_data::OwnData> own_data();
// Whether a path outside the active context is refused by the rule: the
// application's own data, and every context folder (the active one is
// inside the context).
bool refuses_outside(files::own_data::Reach reach);

namespace testing {
// The environment the folders are resolved against; nullopt: the process's.
void set_paths_query(std::optional<browser::paths::PathsQuery> query);
// Runs after a resolution's checks and before its descriptors are opened.
void set_before_pin_hook(std::function<void()> hook);
// Refuses O_TMPFILE, so that the named creation is used.
void set_tmpfile_refused(bool refused);
}  // namespace testing

}  // namespace bc::plugins::agent::tools::fs_tools
