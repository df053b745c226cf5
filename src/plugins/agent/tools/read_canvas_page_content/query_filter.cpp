/*
 * Turns a free-text query into an ordered subset of canvas apps by asking a model. The apps and
 * the query become one JSON prompt, the reply is cut down to its JSON object and decoded into ids,
 * and those ids then pick and order the caller's own apps, so an id the model made up can't add
 * one. rank_apps_by_query runs these steps and stops at the first that fails; the cause goes to
 * the log and the caller gets a fixed text. Nothing is kept between calls.
 */
#include "plugins/agent/tools/read_canvas_page_content/query_filter.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "plugins/agent/llm/agent.hpp"
#include "util/failure.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::query_filter {
namespace {

// Its error texts end up in the log only: parse_candidate_ids swaps them for one fixed message. A
// single element that isn't a string refuses the whole list.
std::expected<std::vector<std::string>, std::string> decode_candidates(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct SemanticPageCandidates"));
    const Json* ids = nullptr;
    // Walks the members instead of looking the key up, because the parse keeps repeated keys and a
    // lookup would hide a second `appIds`. Other keys, such as a "why" the model adds, are passed
    // over.
    for (const auto& [key, member] : value.items()) {
        if (key != "appIds") continue;
        if (ids) return std::unexpected(std::string("duplicate field `appIds`"));
        ids = &member;
    }
    if (!ids) return std::unexpected(std::string("missing field `appIds`"));
    if (!ids->is_array()) return std::unexpected(std::string("invalid type for `appIds`: expected a sequence"));
    std::vector<std::string> out;
    out.reserve(ids->size());
    for (const auto& id : *ids) {
        if (!id.is_string()) return std::unexpected(std::string("invalid type in `appIds`: expected a string"));
        out.push_back(id.get<std::string>());
    }
    return out;
}

}  // namespace

std::string build_prompt(const std::vector<CanvasApp>& apps, std::string_view query) {
    nlohmann::json available = nlohmann::json::array();
    for (const CanvasApp& app : apps) {
        available.push_back({{"appId", app.app_id},
                             {"title", app.title ? nlohmann::json(*app.title) : nlohmann::json(nullptr)},
                             {"url", app.url}});
    }
    return llm::dump_compact({{"availableApps", std::move(available)}, {"query", query}});
}

std::expected<std::vector<std::string>, std::string> parse_candidate_ids(std::string_view reply) {
    const auto first = reply.find('{');
    if (first == std::string_view::npos)
        return std::unexpected(std::string("Canvas semantic matching returned no JSON object"));
    const auto last = reply.rfind('}');
    // The second test covers a reply like "} before {", where the last '}' is at 0 and the first
    // '{' at 9; without it the length below would wrap around.
    if (last == std::string_view::npos || last < first) {
        return std::unexpected(std::string("Canvas semantic matching returned incomplete JSON"));
    }
    auto value = json::read_json_text(reply.substr(first, last - first + 1), json::DuplicateKeys::Keep);
    auto ids = value ? decode_candidates(*value) : std::unexpected(value.error().to_string());
    if (!ids) {
        log::warn(log_target, "[parse_candidate_ids] invalid semantic match JSON: {}",
                  util::text::log_excerpt(ids.error(), 512));
        return std::unexpected(std::string("Canvas semantic matching returned invalid JSON"));
    }
    return ids;
}

std::vector<CanvasApp> select_in_order(std::vector<CanvasApp> apps, std::vector<std::string> ids) {
    std::unordered_map<std::string, std::size_t> position;
    // try_emplace leaves an existing entry alone, so a repeated id keeps its first rank: c, x, a,
    // c gives c=0, x=1, a=2.
    for (std::size_t i = 0; i < ids.size(); ++i) position.try_emplace(std::move(ids[i]), i);
    std::vector<std::pair<std::size_t, CanvasApp>> kept;
    for (CanvasApp& app : apps) {
        if (const auto found = position.find(app.app_id); found != position.end())
            kept.emplace_back(found->second, std::move(app));
    }
    // Apps that share an id share a rank too, and the stable sort leaves them in their input
    // order.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CanvasApp> chosen;
    chosen.reserve(kept.size());
    for (auto& [at, app] : kept) chosen.push_back(std::move(app));
    return chosen;
}

std::expected<std::vector<CanvasApp>, std::string> rank_apps_by_query(const llm::ProviderClient& client,
                                                                      const std::string& model,
                                                                      std::vector<CanvasApp> apps,
                                                                      std::string_view query) {
    const std::string prompt = build_prompt(apps, query);
    const llm::Agent agent(client, {.model = model, .preamble = std::string(preamble)});
    auto reply = agent.chat({}, llm::UserMessage::text(prompt));
    if (!reply) {
        log::warn(log_target, "[rank_apps_by_query] semantic matching request failed: {}", reply.error().to_string());
        return std::unexpected(std::string("Canvas semantic matching failed"));
    }
    auto ids = BC_TRY(parse_candidate_ids(*reply));
    // Counted here because the next line moves `apps` away, and the log line needs the number.
    const std::size_t offered = apps.size();
    auto chosen = select_in_order(std::move(apps), std::move(ids));
    log::info(log_target, "[rank_apps_by_query] {}/{} canvas apps matched the query", chosen.size(), offered);
    return chosen;
}

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::query_filter
