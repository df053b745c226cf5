#pragma once

// The file browser's listings: every entry of a folder with its metadata,
// the visible child folders of a folder (optionally only the first few: a
// probe, throttled to five at once), whether a path names an entry, and the
// size of a folder tree (four walks at once).
//
// The commands never block the calling thread: their file-system work runs on
// the runtime's blocking pool, a throttled call waits as a queued
// continuation (no thread), and `answer` is called once, on a blocking-pool
// thread, with the reply or its coded error.
//
// A path in the application's own data (own_data.hpp), found after links are
// resolved and judged on the descriptor that is then read, is refused by
// every command with 504 and the rule's text, whether it exists or not; a
// link that leads there is refused too. Walks leave that data out. A path
// holding a NUL is refused before any system call (503, and 501 from
// path_entry_exists).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fs/fs.hpp"
#include "plugins/files/file_metadata/name_order.hpp"
#include "plugins/files/file_metadata/system_type.hpp"
#include "runtime/fair_semaphore.hpp"
#include "runtime/task.hpp"
#include "types/error.hpp"
#include "types/file_metadata.hpp"
#include "util/json.hpp"
#include "util/json_text.hpp"

namespace bc::plugins::files::file_metadata {

using CommandOutcome = std::expected<Json, types::error::Error>;
using Answer = runtime::UniqueFunction<void(CommandOutcome)>;
// A reply written as ready JSON text (a folder's listing can be large).
using TextOutcome = std::expected<JsonText, types::error::Error>;
using TextAnswer = runtime::UniqueFunction<void(TextOutcome)>;

// Process-wide throttles, fair.
runtime::FairSemaphore& tree_probe_semaphore();   // 5 permits
runtime::FairSemaphore& folder_size_semaphore();  // 4 permits

// The metadata of one listed entry of `reader` (the folder `folder`), its
// type description through the listing's `types`; nothing when the entry is
// left out (a name that is not UTF-8, a type that cannot be read). Blocking.
std::optional<types::file_metadata::FileMetadata> build_file_metadata(
    const platform::os::fs::DirReader& reader, const platform::os::fs::DirReader::EntryView& entry,
    std::string_view folder, system_type::ListingTypes& types);

// The whole listing of get_files_metadata. Blocking.
std::expected<types::file_metadata::FilesMetadata, types::error::Error> read_files_metadata(std::string_view folder);
// The same listing as its reply text, {"files":[...]}: the bytes of the
// records above written as FilesMetadata. Blocking.
TextOutcome files_metadata_json(std::string_view folder);

// The most names one call of get_named_files_metadata may ask about.
inline constexpr std::size_t named_metadata_max = 4096;

// The metadata of the named entries of `folder`, {"files":[...]} as
// files_metadata_json writes them, in the order asked: a large folder's
// listing drawn from its names gets its metadata a page at a time, the rows
// in view first. A name no longer in the folder is left out, so a page read
// after the folder changed tells what is there now. More than
// named_metadata_max names, or a name that is not one entry's (empty, a '/'
// or a NUL in it, "." or "..", longer than 255 bytes, not UTF-8), is refused
// with 503 before anything is read. Blocking.
TextOutcome named_files_metadata_json(std::string_view folder, const std::vector<std::string>& names);

// The names and kinds of a folder's entries without their metadata, for a
// first look at a large folder: {"names":[...],"kinds":"fdl..."}, a kind a
// character per name (f file, d folder, l link, o anything else), in readdir
// order, the names get_files_metadata lists. One readdir; an entry is looked
// at only when the folder does not give its kind. With an `order`, the reply
// also holds "order": the places in "names" of those that order can place
// (plain printable ASCII), in the order the browser draws them. With
// `names_in_order` and every name placed, the names and kinds come in that
// order themselves, with "placed" (their count) instead of "order"; with
// `first` as well, only that many from the start of that order, and "total",
// the count of all. Blocking.
TextOutcome folder_entries_json(std::string_view folder, const NameOrder* order = nullptr);

// The child folders of `folder` that are not dot-named: all of them, or the
// first `limit` read (a limit of 0 still gives the first one). Blocking.
std::expected<std::vector<types::file_metadata::TreeFolderMetadata>, types::error::Error> read_tree_children(
    std::string_view folder, std::optional<std::uint64_t> limit);

// Whether `path` names an entry (a final link not followed): a missing
// entry is false, every other failure 501. Blocking.
std::expected<bool, types::error::Error> entry_exists(std::string_view path);

// The sum of the regular files' lengths under `root`, saturating; links add
// nothing, hard links count once per link, a root that is a link gives 0.
// Folders below the root that cannot be read are skipped, and so is the
// application's own data met on the way. Failures by the error rule.
// Blocking.
std::expected<std::uint64_t, types::error::Error> calculate_path_size(std::string_view root);

// a + b, or the largest value when the sum would pass it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The asynchronous commands (see the header comment).
void get_files_metadata(std::string folder, TextAnswer answer);
void list_folder_entries(std::string folder, std::optional<NameOrder> order, TextAnswer answer);
void get_named_files_metadata(std::string folder, std::vector<std::string> names, TextAnswer answer);
void list_tree_children(std::string folder, std::optional<std::uint64_t> limit, Answer answer);
void path_entry_exists(std::string path, Answer answer);
void get_folder_size(std::string path, Answer answer);

namespace testing {
// Runs at the start of every tree listing and folder-size walk, on its
// blocking thread, with the path (tests hold calls there). Null removes it.
void set_walk_hook(std::function<void(std::string_view)> hook);
}  // namespace testing

}  // namespace bc::plugins::files::file_metadata
