#pragma once

// The records of folder listings in the file browser: one entry, the entries
// of one folder, one child folder of the folder tree. Plain values that own
// their texts; built, replied and dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace bc::types::file_metadata {

// One entry of a folder. At most one of the kind flags is true; all three are
// false for devices, sockets and pipes.
struct FileMetadata {
    std::string name;                        // last path component, valid UTF-8
    std::optional<std::string> system_type;  // localised kind, by extension
    bool is_file = false;
    bool is_directory = false;
    bool is_symlink = false;                     // the link itself, never its target
    bool is_hidden = false;                      // hidden flag, or the name begins with "."
    std::optional<std::uint64_t> birthtime;      // ms since the epoch
    std::optional<std::uint64_t> modified_time;  // ms since the epoch
    std::optional<std::uint64_t> size;           // bytes; absent for folders

    friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// All nine keys, always, in this order; "birthtime" is one lower-case word;
// an absent optional is null.
constexpr auto json_record(bc::json::Tag<FileMetadata>) {
    using namespace bc::json;
    using T = FileMetadata;
    return record<T>("FileMetadata", Unknown::Ignore, field("name", &T::name), field("systemType", &T::system_type),
                     field("isFile", &T::is_file), field("isDirectory", &T::is_directory),
                     field("isSymlink", &T::is_symlink), field("isHidden", &T::is_hidden),
                     field("birthtime", &T::birthtime), field("modifiedTime", &T::modified_time),
                     field("size", &T::size));
}

// The entries of one folder, in the order the listing yields them.
struct FilesMetadata {
    std::vector<FileMetadata> files;

    friend bool operator==(const FilesMetadata&, const FilesMetadata&) = default;
};

// {"files":[...]}.
constexpr auto json_record(bc::json::Tag<FilesMetadata>) {
    using namespace bc::json;
    return record<FilesMetadata>("FilesMetadata", Unknown::Ignore, field("files", &FilesMetadata::files));
}

// One child folder in the folder tree: its own name, not its path.
struct TreeFolderMetadata {
    std::string name;

    friend bool operator==(const TreeFolderMetadata&, const TreeFolderMetadata&) = default;
};

// {"name":...}; a list of them is a JSON array.
constexpr auto json_record(bc::json::Tag<TreeFolderMetadata>) {
    using namespace bc::json;
    return record<TreeFolderMetadata>("TreeFolderMetadata", Unknown::Ignore, field("name", &TreeFolderMetadata::name));
}

// A file time as the file system reports it: seconds since the epoch
// (negative before it) plus nanoseconds. Nanoseconds outside [0, 1e9) are
// carried into the seconds, so {-1, 500'000'000} is half a second before the
// epoch.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// Whole milliseconds since the epoch: seconds * 1000 plus nanoseconds / 1e6,
// the remainder dropped. Absent when the time is absent, lies before the
// epoch, or has more milliseconds than fit in 64 unsigned bits.
std::optional<std::uint64_t> millis_since_epoch(std::optional<FileTime> time);

}  // namespace bc::types::file_metadata
