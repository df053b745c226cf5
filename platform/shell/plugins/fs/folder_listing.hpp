#pragma once

// The entries of an open folder, for the commands and watches that walk
// folders without following links.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::shell::fs {

struct FolderEntry {
    std::string name;
    // DT_REG, DT_DIR, DT_LNK, ... of the entry itself (DT_UNKNOWN when it
    // went away while listed).
    unsigned char type;
};

// The entries of the folder open as `dir` ("." and ".." left out), in the
// order the file system gives them; nullopt when there are more than
// `limit`. `dir` stays open and its position untouched. Fails with "failed
// to read <path>: <system error>".
Result<std::optional<std::vector<FolderEntry>>> list_folder(int dir, const std::filesystem::path& path,
                                                            std::size_t limit);

}  // namespace bc::platform::shell::fs
