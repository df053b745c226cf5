#pragma once

// The disk work of copy and move jobs. A copy is built under a hidden
// staging name beside the destination, flushed, and published by one rename
// that never replaces; with "replaceExisting" the old destination is
// exchanged out (or moved to a backup name) and removed. A move over an
// existing destination keeps a backup until it has succeeded.
//
// Every entry is reached relative to a pinned folder descriptor: sources are
// opened with O_NOFOLLOW and checked against what the walk saw, targets are
// created with one-component names below the staging tree, and job-owned
// trees are removed without following links.
//
// The application's own data (own_data.hpp) is never a source, a
// destination or a replaced entry, nor a folder that holds it; it is judged
// by name first (so that nothing tells what is there) and then on the pinned
// descriptors the job goes on with, and a copy that meets it below its source
// (a bind mount) fails. The refusal's text is own_data::refusal_text.
//
// Blocking: runs on the runtime's blocking pool. Failures are texts sent to
// the front end; nothing throws.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fs/fs.hpp"
#include "plugins/files/copy_job/control.hpp"
#include "plugins/files/copy_job/records.hpp"

namespace bc::plugins::files::copy_job {

// A copy's failure: the message of its "failed" update and the paths it
// could not remove.
struct CopyFailure {
    std::string message;
    std::vector<std::string> cleanup_paths;

    // "{context} {quoted path}: {error}"
    static CopyFailure at(std::string_view context, std::string_view path, std::string_view error);
};

// The copy of one job: sends its updates from the "copying" of the worker
// on (the last one final) and answers the failure's message, if any.
std::optional<std::string> run_copy_job(const std::string& job_id, const CopyJobRequest& request,
                                        CopyJobControl& control, const UpdateChannel& channel);

// The move of replace_move_path (`id` names its backup entry).
ReplaceMovePathResult run_replace_move_path(const std::string& id, const ReplaceMovePathRequest& request);

// The path as a C string, or "path contains a NUL byte: {quoted path}".
std::expected<std::string, std::string> path_to_c_string(std::string_view path);

// One rename of `from_name` in `from_dir` to `to_name` in `to_dir` that
// fails with EEXIST, changing nothing, when the target exists. A file
// system without the no-replace flag fails with its EINVAL: never a plain
// replacing rename.
platform::os::fs::FsResult<void> publish_at_no_replace(int from_dir, std::string_view from_name, int to_dir,
                                                       std::string_view to_name);

// Removes `name` in `dir` (the entry at `path`, for messages) with all it
// holds, never following a link. Not found is success.
std::expected<void, CopyFailure> remove_job_owned_at(int dir, std::string_view name, std::string_view path);
// The same by path: the parent is opened once and pinned.
std::expected<void, CopyFailure> remove_job_owned_path(std::string_view path);
// remove_job_owned_path answering the path's text when it failed.
std::optional<std::string> cleanup_path(std::string_view path);

// Splits a path into its lexical parent and final name (repeated or
// trailing separators and "." components do not count).
std::optional<std::string> parent_path(std::string_view path);
std::optional<std::string> file_name(std::string_view path);
// Equal component by component.
bool same_path(std::string_view a, std::string_view b);
// `inner` lies below `outer`, component by component.
bool path_inside(std::string_view inner, std::string_view outer);
// `destination` is a folder above `source`, written so or once links are
// resolved: replacing it would remove the source and everything beside it.
// Both must be free of NUL bytes.
bool destination_contains_source(std::string_view source, std::string_view destination);

}  // namespace bc::plugins::files::copy_job
