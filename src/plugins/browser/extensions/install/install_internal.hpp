#pragma once

// The steps of an install, shared by its files: copying a folder or an
// archive into a partial folder (copy.cpp, archive.cpp) and reading what was
// copied (manifest.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/browser/extensions/install/install.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::extensions::install::detail {

// What a copy has taken so far, against the limits.
struct Budget {
    const Limits& limits;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;

    Result<void> take_entry();
    Result<void> take_bytes(std::uint64_t n);
};

// One element of a path inside the extension: not empty, not "." or "..",
// valid UTF-8 (so no lone surrogates), no NUL, "/" or "\".
bool is_plain_name(std::string_view name);
// A relative path of plain names (a zip entry's, with "/" between), at most
// `max_depth` deep. A trailing "/" is allowed (a folder's entry).
bool is_plain_path(std::string_view path, std::uint32_t max_depth);
// Whether a link at `link_path` (relative, inside the extension) with the
// text `target` stays inside: relative, plain names and "..", never above
// the top.
bool link_stays_inside(std::string_view link_path, std::string_view target);
// The name in double quotes with control characters and bytes that are not
// text escaped, at most 200 bytes of it.
std::string shown_name(std::string_view name);

// Copies the folder's tree into `to` (an empty folder of ours).
Result<void> copy_folder(const std::filesystem::path& from, int to, Budget& budget);
// Unpacks a zip that starts `offset` bytes into `fd` into `to`.
Result<void> unpack_zip(int fd, std::uint64_t offset, int to, Budget& budget);
// The offset of a CRX3 file's zip; its header's form is checked.
Result<std::uint64_t> crx_zip_offset(int fd);

// Puts every file and folder of the tree on disk.
Result<void> sync_tree(int folder);

struct Manifest {
    Json json;
    std::string name;  // localised names resolved
    std::string version;
    std::optional<std::string> key_bytes;  // the decoded "key"
};

enum class Icons { check, skip };
// Reads and checks `folder`/manifest.json (and, when asked, the icons it names).
Result<Manifest> read_manifest(const std::filesystem::path& folder, const Limits& limits, Icons icons);

}  // namespace bc::plugins::browser::extensions::install::detail
