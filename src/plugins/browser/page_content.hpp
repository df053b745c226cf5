#pragma once

// The HTML source of a tab's main frame, for the agent's page reads.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// A task of the async runtime (it waits, never on the UI thread). Errors are
// BrowserPageContentError's: 500 unknown tab and 501 no browser at once,
// without a hop to the UI thread; 502 no main frame, 503 an invalid one; 504
// as soon as the engine releases its visitor unanswered; 505 when nothing
// came within read_deadline (a later answer is dropped). Reads overlap freely.
std::expected<TabSource, types::error::Error> read_tab_source(std::string_view tab_id);

}  // namespace bc::plugins::browser::page_content
