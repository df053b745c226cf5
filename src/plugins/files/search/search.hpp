#pragma once

// The one routine that searches a folder tree by name and content. It walks
// the tree beneath the root (never following a link below it, never reading
// outside it), reports every entry whose name holds the query, then scans
// small text files for it and reports them with snippets, and last runs the
// index pass (search_index.hpp) over the files found. Records go to the
// sink one at a time, on the calling thread; the routine emits no
// "started", "finished", "cancelled" or "error" record (its caller does).
//
// Blocking: call it from a thread that may block. Any number of searches may
// run at once; each call's state is its own.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/files/own_data/own_data.hpp"
#include "types/search.hpp"

namespace bc::plugins::files::search {

using SearchSink = std::function<void(types::search::SearchEventData)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Files larger than this are not read by the content scan.
inline constexpr std::uint64_t search_max_scanned_size = 2'097'152;

struct SearchRequest {
    std::string root;
    std::string query;
    bool content_scan = true;
    // Folder listings as index documents of the index pass.
    bool folder_documents = true;
    // Entries deeper than max(depth, 1) are not visited; nullopt: no limit.
    std::optional<std::size_t> max_depth;
    // Copied into every record's root_path.
    std::string root_path_text;
    // Globs of entries to leave out, tested against full paths; patterns
    // holding "/AppData" or "AppData/" are ignored.
    std::vector<std::string> filters;
    // A descriptor of `root` (O_PATH will do) that the caller pinned and
    // keeps open: the engine walks or reads through it instead of opening
    // `root` by name, so a root swapped for a link since reaches nothing
    // else. -1: `root` is opened by name.
    int pinned_root = -1;
    // The rule's folders the search keeps out (not owned); null: the
    // process's, as OwnData::current() gives them.
    const own_data::OwnData* own_data = nullptr;
};

// Success, or the error text: "Cancelled" when the flag was seen set,
// "path contains a NUL byte: {root}" for such a root, own_data::refusal_text
// for a root in the application's own data (links resolved, whether it
// exists or not). The walk leaves that data out wherever it meets it.
std::expected<void, std::string> search_stream(const SearchRequest& request, const SearchSink& sink,
                                               const CancelFlag& cancel);

// Up to three snippets around the first occurrences of `query` in `text`
// (case-insensitive, full Unicode lower-casing): 20 characters either side,
// line feeds as spaces.
std::vector<std::string> extract_snippets(std::string_view text, std::string_view query);

namespace testing {
// Runs before every read of the cancel flag, with the check point's name
// ("entry", "walk-entry", "after-walk", "scan-file", "after-scan", and in
// the index pass "index-batch", "index-file", "index-chunk", "index-folder",
// "index-search", "index-hit"). Null
// removes it. Set it before searches run.
void set_checkpoint_hook(std::function<void(std::string_view point)> hook);
}  // namespace testing

}  // namespace bc::plugins::files::search
