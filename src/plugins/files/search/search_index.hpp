#pragma once

// The index pass, the last stage of a search: the walked regular files are
// indexed in batches of 5000 into a full-text index (SQLite FTS5) that lives
// for one batch in the search's own temporary folder, and each batch index is
// queried with the search text. It runs only when SEARCH_INDEX_HEAP grants a
// writer at least 15,000,000 bytes; with the default of 10,000,000 every
// batch is skipped and the pass reports nothing.
//
// Blocking; runs on the search's thread. Every file and folder is opened
// beneath the pinned root, as the content scan does.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "plugins/files/search/search.hpp"
#include "util/failure.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::search {

// One walked entry: its record text and where it lies below the pinned root
// ("" for the root itself).
struct WalkedEntry {
    std::string path;
    std::string relative;
};

// What the walk leaves for the stages after it. `root_fd` is -1 when the
// root is not a folder (then the root is its own only entry, named `root`).
struct WalkedTree {
    int root_fd = -1;
    std::string_view root;
    // The caller's descriptor of the root (SearchRequest::pinned_root), -1: none.
    int pinned_root = -1;
    std::vector<WalkedEntry> files;
    std::vector<WalkedEntry> others;
};

// Opens a walked regular file for reading beneath the root: links and
// non-regular files fail, a FIFO never blocks.
std::expected<util::UniqueFd, int> open_walked_file(const WalkedTree& tree, const WalkedEntry& entry);

// The final component of a path: none for "/", "." or "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// Reads the cancel flag at a named check point (the test hook runs first).
bool search_checkpoint(const CancelFlag& cancel, std::string_view point);

// Searches the walked files in batches. `reported` holds the paths the
// content scan reported and gains the hits of this pass. Returns "Cancelled"
// when the flag was seen, or the error that ended the search.
std::expected<void, std::string> search_index(const WalkedTree& tree, std::unordered_set<std::string>& reported,
                                              const SearchRequest& request, const SearchSink& sink,
                                              const CancelFlag& cancel);

// SEARCH_INDEX_HEAP read as the writer's budget: an optional "+" and decimal
// digits, else (unset, empty, signs, blanks, units, overflow) 10,000,000.
std::uint64_t index_heap_budget(const char* value);

struct IndexWriterPlan {
    std::uint64_t threads = 0;
    std::uint64_t per_thread = 0;
};
// The writer for a budget: threads = min(processors, 8), per thread the
// budget shared out; fewer threads when that falls below 15,000,000; none
// when it is still below that or above 4,293,967,294.
std::optional<IndexWriterPlan> index_writer_plan(std::uint64_t budget, std::uint64_t processors);

// The typed text as an FTS5 query: each blank-separated term quoted (inner
// quotes doubled), joined by OR. Empty when the text has no term.
std::string index_query(std::string_view typed);

// Where the index folders go: TMPDIR when set, else /tmp.
std::filesystem::path index_temp_parent();
// Removes the index folders that processes no longer running left in
// index_temp_parent() (only folders of this user). Returns how many.
std::size_t sweep_index_folders();
// Runs sweep_index_folders once on a thread of its own (at start-up) and
// returns at once; fails only when the thread cannot start.
Result<void> start_index_folder_sweep();

namespace testing {
// Runs for every document added to a batch index, with its path and the
// size of its contents. Null removes it; set it before searches run.
void set_document_hook(std::function<void(std::string_view path, std::size_t content_bytes)> hook);
// The index folders of running searches in this process.
std::size_t live_index_folders();
}  // namespace testing

}  // namespace bc::plugins::files::search
