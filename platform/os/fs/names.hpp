#pragma once

// File names that come from outside (a server's Content-Disposition, a URL,
// a page) made into one safe path component, the first name still free in a
// folder, and a move that never replaces an existing file.
//
// Blocking (first_free_name and move_no_replace touch the disk), thread-safe,
// nothing throws.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/fs/fs.hpp"

namespace bc::platform::os::fs {

// The longest name a Linux file system takes, in bytes.
inline constexpr std::size_t max_name_bytes = 255;
// Names that first_free_name counts up to before it gives a UUID name.
inline constexpr std::uint32_t max_name_counter = 9999;
// Our own temporary names begin so; an outside name never may.
inline constexpr std::string_view reserved_name_prefix = ".brindlecourt-";

// One path component: "/", NUL, C0 and C1 controls, DEL and the bidi
// controls (U+202A-202E, U+2066-2069) become "_"; "", "." and ".." become
// "download"; a name with the reserved prefix gets a "_" in front; a name
// over 255 bytes loses stem bytes at a UTF-8 boundary (a suffix of at most 32
// bytes is kept), leaving room for " (9999)". Invalid UTF-8 becomes U+FFFD.
std::string safe_file_name(std::string_view text);

// The name a URL proposes when no server gives one: the text after its last
// "/" and before any "?" after it ("data:text/plain,hi" gives "plain,hi"),
// made safe_file_name ("download" for none).
std::string url_file_name(std::string_view url);

// `name` split as a path would split it: the suffix is "." and the text after
// the last ".", unless there is no "." or the only one is the first byte.
struct NameParts {
    std::string stem;
    std::string suffix;
};
NameParts split_name(std::string_view name);

// The first of name, "stem (1)suffix" ... "stem (9999)suffix", then
// "stem (<uuid>)suffix", that nothing in `folder` holds; an entry is tested
// with lstat, so a dangling link takes its name. `name` must be one
// component (safe_file_name). Only an error other than "not found" fails.
FsResult<std::string> first_free_name(std::string_view folder, std::string_view name);

// Moves the file `from` into `folder` under `name`, or under the next free
// name when that is taken (also when it is taken at the very moment of the
// move), never replacing anything. On one file system renameat2 with
// RENAME_NOREPLACE; across file systems the bytes go into an unnamed
// O_TMPFILE file in the folder (copy_file_range), which is fsynced and then
// named with linkat, after which `from` is removed. Answers the name used.
// On failure `from` is left and nothing is left in the folder.
FsResult<std::string> move_no_replace(std::string_view from, std::string_view folder, std::string_view name);

}  // namespace bc::platform::os::fs
