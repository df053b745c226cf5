#pragma once

// Handlers of the file browser's device-local records: the navigation state
// of a context, its folder links, its trash entries and the sort order of
// each folder, with the argument rules they share.
//
// Each handler runs on the database thread inside the mutation's transaction,
// checks its arguments and the context's owner scope in a fixed order before
// it writes, and returns the first failure; it never commits or rolls back.
// Nothing here touches the disk: paths are only text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/file_browser_args.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::file_browser {

using connection::DbExecutor;

inline constexpr std::size_t link_display_name_limit = 255;

// ---- argument rules (pure) ------------------------------------------------------

// A relative path that means the same on every platform: no NUL, no leading
// or trailing "/", no empty, "." or ".." segment between "/" separators.
// Only "/" separates; a backslash is an ordinary character. The empty text
// passes when `allow_empty` is set, else "{field} must not be empty".
Result<void> validate_portable_relative_path(std::string_view value, std::string_view field, bool allow_empty);

// An absolute path of this platform: begins with "/", holds no NUL.
// "{field} must be an absolute path" otherwise.
Result<void> validate_absolute_path(std::string_view value, std::string_view field);

// A link's target by its root kind: absolute, or portable relative to the
// home folder (the empty text is the home folder itself).
Result<void> validate_link_target(types::mutation::FileBrowserOsRootKind kind, std::string_view path,
                                  std::string_view field);

// A link's name: not blank (Unicode white space only) and at most 255
// characters (Unicode scalar values, surrounding blanks counted).
Result<void> validate_link_display_name(std::string_view name);

// One path component inside the trash: the portable rule without "/".
Result<void> validate_trash_name(std::string_view value, std::string_view field);

// A folder key as the sort preferences accept it: "os:..." (no context) or
// "context:<canonical id>" optionally followed by "/" or "\" and more.
struct SortFolderKey {
    std::string key;
    std::optional<std::string> context_id;
};
Result<SortFolderKey> validate_sort_folder_key(std::string_view key);

// ---- queries ----------------------------------------------------------------------

// Success when the context exists, is not deleted and belongs to the current
// owner; "context {} is missing or unavailable" (the id as given) otherwise.
// A failing visibility query is passed on unchanged.
Result<void> require_visible_context(DbExecutor& executor, std::string_view context_id);

// Whether a link of that id belongs to that context. Failure context
// "failed to query embedded DB existence".
Result<bool> link_exists(DbExecutor& executor, std::string_view context_id, std::string_view link_id);

// The entry's state text, or none. Failure context "failed to query embedded
// DB string value".
Result<std::optional<std::string>> trash_entry_state(DbExecutor& executor, std::string_view id,
                                                     std::string_view context_id);

// ---- handlers ---------------------------------------------------------------------

// "fileBrowser.navigationUpsert" / "fileBrowser.navigationReset".
Result<void> upsert_navigation(DbExecutor& executor, const types::mutation::FileBrowserNavigationUpsertArgs& args);
Result<void> reset_navigation(DbExecutor& executor, const types::mutation::ContextIdMutationArgs& args);

// "fileBrowser.linkCreate", "fileBrowser.linkRename",
// "fileBrowser.linkUpdateTarget", "fileBrowser.linkRemove". Removing a
// missing link succeeds; removing the link the navigation stands on moves the
// navigation back to the context's own root first.
Result<void> create_link(DbExecutor& executor, const types::mutation::FileBrowserLinkCreateArgs& args);
Result<void> rename_link(DbExecutor& executor, const types::mutation::FileBrowserRenameLinkArgs& args);
Result<void> update_link_target(DbExecutor& executor, const types::mutation::FileBrowserUpdateLinkTargetArgs& args);
Result<void> remove_link(DbExecutor& executor, const types::mutation::FileBrowserEntityMutationArgs& args);

// "fileBrowser.trashBeginMove", "fileBrowser.trashMarkTrashed",
// "fileBrowser.trashRename", "fileBrowser.trashRemove". Each transition is
// one conditional statement; a state query only picks the answer when it
// matched nothing.
Result<void> begin_trash_move(DbExecutor& executor, const types::mutation::FileBrowserTrashBeginMoveArgs& args);
Result<void> mark_trash_entry_trashed(DbExecutor& executor, const types::mutation::FileBrowserEntityMutationArgs& args);
Result<void> rename_trash_entry(DbExecutor& executor, const types::mutation::FileBrowserTrashRenameArgs& args);
Result<void> remove_trash_entry(DbExecutor& executor, const types::mutation::FileBrowserTrashRemoveArgs& args);

// "fileBrowser.sortPreferenceUpsert" / "fileBrowser.sortPreferenceRemove".
// "os:" keys are never tested against a context.
Result<void> upsert_sort_preference(DbExecutor& executor,
                                    const types::mutation::FileBrowserSortPreferenceUpsertArgs& args);
Result<void> remove_sort_preference(DbExecutor& executor,
                                    const types::mutation::FileBrowserSortPreferenceRemoveArgs& args);

}  // namespace bc::plugins::db::mutations::file_browser
