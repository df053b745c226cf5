#pragma once

// Folder searches of the file browser: one blocking task per search, keyed
// by "{root}::{query}" in the process-wide store so that a search can be
// stopped and an identical one is refused while it runs. Records go to the
// emitter (the "files" web views) from the search's own thread.
//
// Both entries are synchronous and return at once; thread-safe. The emitter
// must not call back into this store.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/files/search/search.hpp"
#include "types/search.hpp"

namespace bc::plugins::files::search {

using SearchEmitter = std::function<void(const types::search::SearchEventData&)>;
// Runs on the search's thread after each record it sent and may hold the
// search back (while the reader is behind); it returns once the cancel flag
// is set.
using SearchPacer = std::function<void(const std::atomic<bool>& cancel)>;

// Starts a search of `request.root` for `request.query` (root_path_text is
// set to the root here) and returns the "started" reply. A key already
// running gets the "error" record "Поиск уже выполняется для '{key}'" and
// nothing starts.
types::search::SearchEventData start_search(SearchEmitter emit, SearchRequest request, SearchPacer pace = {});

// Stops the search with this key: emits "cancelled" when one ran, else
// "finished", and returns the "cancelled" reply.
types::search::SearchEventData stop_search(const SearchEmitter& emit, const std::string& root,
                                           const std::string& query);

namespace testing {
// Searches in the store now.
std::size_t running_searches();
}  // namespace testing

}  // namespace bc::plugins::files::search
