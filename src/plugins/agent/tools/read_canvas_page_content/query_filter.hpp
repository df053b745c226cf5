#pragma once

// With a topic instead of ids, the request's own model picks which canvas
// apps the topic could refer to, by their titles and addresses only, most
// relevant first. Errors are the fixed texts the tool hands to the model.
//
// Threads: rank_apps_by_query blocks on one model request (a runtime task).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/agent/llm/client.hpp"
#include "plugins/agent/tools/read_canvas_page_content/app.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::query_filter {

inline constexpr std::string_view log_target =
    "brindlecourt_lib::plugins::agent::tools::read_canvas_page_content::query_filter";

inline constexpr std::string_view preamble =
    "Select every browser app whose subject the user's query could plausibly refer to. Judge only by each app's "
    "title and url. Prefer recall over precision when a title is ambiguous. Order the chosen appIds from most to "
    "least relevant to the query. Return JSON only, in the exact form {\"appIds\":[\"id\"]}, using ids only from "
    "availableApps. Return an empty array only when no app is even loosely related.";

// {"availableApps":[{"appId","title","url"}...],"query"} as compact JSON.
std::string build_prompt(const std::vector<CanvasApp>& apps, std::string_view query);
// The ids of the span from the first "{" to the last "}".
std::expected<std::vector<std::string>, std::string> parse_candidate_ids(std::string_view reply);
// The apps named by `ids`, in the order of their first mention.
std::vector<CanvasApp> select_in_order(std::vector<CanvasApp> apps, std::vector<std::string> ids);

// One request to `model` on `client`: the chosen apps (maybe none), or
// "Canvas semantic matching failed" and the parse errors.
std::expected<std::vector<CanvasApp>, std::string> rank_apps_by_query(const llm::ProviderClient& client,
                                                                      const std::string& model,
                                                                      std::vector<CanvasApp> apps,
                                                                      std::string_view query);

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::query_filter
