#pragma once

// The HTML source of a tab's main frame, for the agent's page reads.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/browser/tab_core/registry.hpp"
#include "runtime/task.hpp"
#include "types/error.hpp"

namespace bc::plugins::browser::page_content {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::page_content";

// How long a read waits for the engine, by the tab core's clock.
inline constexpr std::chrono::seconds read_deadline{5};

struct TabSource {
    std::string html;
    // The main frame's URL just before the read; none when it was empty.
    std::optional<std::string> url;
    friend bool operator==(const TabSource&, const TabSource&) = default;
};

using SourceRead = std::expected<TabSource, types::error::Error>;
using SourceReadDone = runtime::UniqueFunction<void(SourceRead)>;

// The tab is looked up in `tabs`, whose clock bounds the wait. Errors are
// BrowserPageContentError's: 500 unknown tab and 501 no browser
// at once, without a hop to the UI thread; 502 no main frame, 503 an invalid
// one; 504 as soon as the engine releases its visitor unanswered; 505 when
// nothing came within read_deadline (a later answer is dropped). Reads
// overlap freely.
//
// Any thread but the UI thread; holds no thread while the engine reads:
// `done` runs once, on a worker of the calling thread's runtime (never
// inside this call). When that runtime shuts down, `done` may be dropped
// unrun.
void read_tab_source(store::TabRegistry& tabs, std::string_view tab_id, SourceReadDone done);

// The same, waited for on the calling thread (never the UI thread). On a
// worker this holds the worker for up to read_deadline: tasks use the form
// above.
SourceRead read_tab_source(store::TabRegistry& tabs, std::string_view tab_id);

}  // namespace bc::plugins::browser::page_content
