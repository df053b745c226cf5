#pragma once

// The result the model gets from a page-reading call: per app, attached,
// unavailable (with the reason's message) or skipped (with its reason). The
// saved pages themselves are attached to the next request, at most 1 MiB of
// them per call; the content never appears in the result. Objects are
// nlohmann::json, whose keys serialise in byte order.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/agent/tools/read_canvas_page_content/app.hpp"
#include "plugins/agent/tools/read_canvas_page_content/reader.hpp"
#include "types/error.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::output {

inline constexpr std::string_view log_target =
    "brindlecourt_lib::plugins::agent::tools::read_canvas_page_content::output";
// The most bytes of saved pages one call attaches (their sizes on disk).
inline constexpr std::uintmax_t max_attached_bytes = 1'048'576;

// Queues a saved page for the next request (the tool context's
// attach_document): the name it is attached by, or 506.
using Attach = std::function<std::expected<std::string, types::error::Error>(const std::filesystem::path&)>;

nlohmann::json tab_output(const CanvasApp& app, const std::optional<std::string>& final_url,
                          const std::expected<std::string, types::error::Error>& result);
nlohmann::json skipped_output(const CanvasApp& app, SkipReason reason);
nlohmann::json no_matching_ids();
nlohmann::json no_match();

// `reads` pairs with `read_apps`; `over_limit` are the apps past the page
// limit; `classified` the skips of the classification. Never fails.
nlohmann::json assemble(const Attach& attach, const std::vector<CanvasApp>& read_apps,
                        const std::vector<reader::PageRead>& reads, const std::vector<CanvasApp>& over_limit,
                        const std::vector<std::pair<CanvasApp, SkipReason>>& classified);

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::output
