#pragma once

// Reads the chosen canvas apps' pages at the same time and has each one's
// article saved: a live tab is read in place, any other app through a
// temporary off-screen tab (the browser's AgentReadSession does both). At
// most a few reads are in their source phase at once (the call's permits);
// extraction runs after the permit is given back, so a slow page never holds
// up the next read. Results come in the order of the apps.
//
// Threads: read_apps waits for the results on its calling thread (a task of
// the async runtime); the reads themselves hold no thread while they wait.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/tools/read_canvas_page_content/app.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "types/error.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::reader {

inline constexpr std::string_view log_target =
    "brindlecourt_lib::plugins::agent::tools::read_canvas_page_content::reader";

struct PageRead {
    // The main frame's address reported with its source; none when no source
    // was read or the address was empty.
    std::optional<std::string> final_url;
    std::expected<std::filesystem::path, types::error::Error> outcome;
    friend bool operator==(const PageRead&, const PageRead&) = default;
};

// The permit count from CEF_AGENT_READ_CONCURRENCY, read once per process: an
// optional "+" and ASCII digits that fit a machine word; anything else, or 0,
// gives 3. No upper bound here: a call never holds more permits than apps.
std::size_t read_concurrency();
// The rule itself, for a value of the variable (none when it is unset).
std::size_t parse_concurrency(std::optional<std::string_view> value);

// One PageRead per app, in the order of `apps`. Never fails as a whole.
std::vector<PageRead> read_apps(const std::vector<CanvasApp>& apps,
                                std::shared_ptr<browser::agent_read::AgentReadSession> read_session,
                                std::shared_ptr<const artifacts::ArtifactSession> artifact_session);

namespace testing {
// The permits of the calls from now on, instead of read_concurrency().
void set_concurrency(std::optional<std::size_t> permits);
}  // namespace testing

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::reader
