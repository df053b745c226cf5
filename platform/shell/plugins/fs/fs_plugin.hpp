#pragma once

// The "fs" plugin: files and folders for the front end, bounded by the call's
// path scope.
//
// Every path a call names is tested against the scope that the permission
// table gives the call (its "path" allow and deny values, variables resolved
// through the application's folders) before anything touches it; a refused
// path fails with "forbidden path: <path>", and a call without a scope is
// refused for every path. Paths are absolute. The plugin works on the
// canonical form of an admitted path and opens its last component without
// following a link, so a link swapped in after the test is not followed.
// Commands that act on an entry itself (lstat, remove, rename) touch the
// entry in its canonical parent folder, so a link is acted on, not its target.
//
// Every call runs on the runtime's blocking pool. Open files, line readers
// and watches are resources of the calling web view ("plugin:resources|close"
// ends one; there is no separate unwatch).
//
// Commands and their arguments (bytes are base64 text; "mode" is a number,
// permission bits):
//   exists {path}                          -> bool
//   stat {path} / lstat {path}             -> Stat
//   fstat {rid}                            -> Stat
//   size {path}                            -> bytes of a file, or of everything below a folder
//   mkdir {path, recursive?, mode?}        -> null
//   create {path}                          -> rid (write, create, truncate)
//   open {path, read?, write?, append?, truncate?, create?, createNew?, mode?}
//                                          -> rid; read alone when no access is named
//   read {rid, len}                        -> base64 text, null at the end of the file
//   write {rid, data}                      -> bytes written
//   seek {rid, offset, whence}             -> new position; whence "start", "current" or "end"
//   ftruncate {rid, len?} / truncate {path, len?}
//                                          -> null (len 0 when left out)
//   read_dir {path}                        -> [{name, isFile, isDirectory, isSymlink}], by name
//   read_file {path}                       -> base64 text
//   read_text_file {path}                  -> text (UTF-8)
//   read_text_file_lines {path}            -> rid of a line reader
//   read_text_file_lines_next {rid, max?}  -> {lines, done}; at most `max` lines
//                                             (default 1000); a finished reader is released
//   remove {path, recursive?}              -> null
//   rename {oldPath, newPath}              -> null
//   copy_file {fromPath, toPath}           -> null
//   write_file {path, data, append?, create?, createNew?, mode?}
//   write_text_file {path, data, ...}      -> null; data base64 or text; create defaults to true
//   watch {paths, options: {recursive?, delayMs?}, onEvent: "__CHANNEL__:<id>"}
//                                          -> rid; each change goes to the channel as
//                                             {kind, paths}, kind "create", "modify",
//                                             "remove", "rename" (paths old, new),
//                                             "attrib" or "overflow" (events were lost)
//
// Stat: {isFile, isDirectory, isSymlink, size, mtime, atime, ctime, birthtime,
// mode, uid, gid, nlink, dev, ino, blksize, blocks}; times in milliseconds
// since the epoch, birthtime null when the file system keeps none.
//
// Bounds: whole-file reads at most 64 MiB (open and read serve larger
// files), read lengths and writes at most 16 MiB per call, whole-file writes
// at most 64 MiB, lines at most 1 MiB, a line batch at most 10000 lines or
// 16 MiB, folder listings at most 65536 entries, size walks at most 1000000
// entries, folder trees at most 256 deep, a watch at most 64 paths and 4096
// folders, at most 64 live watches, and 1024 change records waiting to be sent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/paths/app_folders.hpp"
#include "platform/shell/paths/path_scope.hpp"
#include "platform/shell/plugin.hpp"

namespace bc::platform::shell::fs {

inline constexpr std::uint64_t max_whole_file_bytes = 64ull << 20;
inline constexpr std::uint64_t max_io_bytes = 16ull << 20;
inline constexpr std::size_t max_line_bytes = 1u << 20;
inline constexpr std::size_t max_batch_lines = 10000;
inline constexpr std::size_t default_batch_lines = 1000;
inline constexpr std::size_t max_dir_entries = 65536;
inline constexpr std::size_t max_size_entries = 1000000;
inline constexpr std::size_t max_tree_depth = 256;
inline constexpr std::size_t max_watch_paths = 64;
inline constexpr std::size_t max_watched_folders = 4096;
inline constexpr std::size_t max_live_watches = 64;
inline constexpr std::size_t max_pending_changes = 1024;
inline constexpr std::uint64_t max_watch_delay_ms = 60000;

struct FsSettings {
    // The application's identifier, which names its folders.
    std::string identifier;
    // Where the path variables resolve; nullopt for the process environment
    // (paths::process_folder_query).
    std::optional<paths::FolderQuery> folders;
    // For tests: runs between a path's scope test and the first touch, on
    // the blocking thread that serves the call.
    std::function<void(const paths::AdmittedPath&)> after_admit;
};

std::unique_ptr<Plugin> fs_plugin(FsSettings settings);

}  // namespace bc::platform::shell::fs
