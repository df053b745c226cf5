#pragma once

// Removing a folder with everything in it, by descriptors: each folder is
// opened with O_NOFOLLOW|O_DIRECTORY and its entries unlinked relative to
// it, so a link met on the way is removed itself and never followed (a link
// planted to an outside folder leaves that folder intact). Any thread.

#include <filesystem>

namespace bc::platform::os::fs {

// 0, or the errno of the first failure (ENOENT when `path` does not exist).
// A link or file in the place of `path` is removed itself. Folders nested
// deeper than 256 levels are left (ELOOP).
int remove_tree(const std::filesystem::path& path);

}  // namespace bc::platform::os::fs
