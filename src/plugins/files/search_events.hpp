#pragma once

// Where the file browser's search records go: every web view labelled
// "files", whichever window started the search, held back while that
// label's outgoing queue is more than half full so that a slow reader gets
// every record instead of having its connection dropped.
//
// Both callables hold the application weakly and may be called from any
// thread; the pacer blocks its caller (a search's own thread).

#include "platform/shell/app_handle.hpp"
#include "plugins/files/search/commands.hpp"

namespace bc::plugins::files {

// The web views that receive search records.
inline constexpr std::string_view search_events_label = "files";

search::SearchEmitter search_emitter(const platform::shell::AppHandle& app);
search::SearchPacer search_pacer(const platform::shell::AppHandle& app);

}  // namespace bc::plugins::files
