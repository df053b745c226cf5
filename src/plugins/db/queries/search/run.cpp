/*
 * Drives a search from raw input to grouped hits, returning early whenever there is nothing left
 * to look for. Candidates come back as one mixed list, are split into contexts and entities, and
 * each list is sorted and cut to its own limit. Only the survivors get avatars, presentations and
 * hits, so the costlier work is bounded by the limits.
 */
#include "plugins/db/queries/search/run.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/db/queries/search/ranking.hpp"
#include "plugins/db/queries/search/result.hpp"
#include "plugins/db/queries/search/search_history.hpp"
#include "plugins/db/queries/search_text/presentation.hpp"
#include "plugins/db/queries/search_text/search_config.hpp"
#include "plugins/db/queries/search_text/text.hpp"

namespace bc::plugins::db::queries::search {

using types::search::DbGlobalSearchOutput;

Result<DbGlobalSearchOutput> global_search(connection::DbExecutor& executor,
                                           const types::search::DbGlobalSearchInput& input) {
    // The settings are checked before the tokens, so bad settings are reported even when the query
    // has no words.
    const SearchConfig config = BC_TRY(build_search_config(input));
    const std::vector<std::string> tokens = text::query_tokens(input.query);
    DbGlobalSearchOutput output;
    if (tokens.empty()) return output;
    if (config.context_ids) {
        if (config.context_ids->empty()) return output;
        // History belongs to one context, so two or more ids leave it empty. It is read before the
        // check on kinds and limits, and is therefore returned even when no candidates are wanted.
        if (config.context_ids->size() == 1) {
            output.search_history =
                BC_TRY(search_history::relevant_search_history_queries(executor, config.context_ids->front(), tokens,
                                                                       config.include_archived));
        }
    }
    if (config.kinds.empty() || (config.context_limit == 0 && config.entity_limit == 0)) return output;

    std::vector<candidate::RankedCandidate> found = BC_TRY(candidate::load_candidates(executor, config, tokens));
    std::vector<candidate::RankedCandidate> contexts;
    std::vector<candidate::RankedCandidate> entities;
    for (auto& ranked : found) {
        if (std::holds_alternative<candidate::ContextData>(ranked.candidate.data)) {
            contexts.push_back(std::move(ranked));
        } else {
            entities.push_back(std::move(ranked));
        }
    }
    found.clear();
    // Suppression comes before the cut, so a suppressed app never takes a place.
    candidate::suppress_split_member_apps(entities);
    candidate::sort_contexts(contexts);
    candidate::sort_ranked(entities);
    // The cut keeps the front of the list, so it is right only after sorting: with a limit of 2,
    // the two best of five remain.
    if (contexts.size() > config.context_limit) contexts.resize(config.context_limit);
    if (entities.size() > config.entity_limit) entities.resize(config.entity_limit);

    // Looking up avatars after the cut limits the statement to chats that are actually returned.
    const candidate::AvatarUrls avatars = BC_TRY(candidate::load_selected_avatar_urls(executor, entities));

    output.contexts.reserve(contexts.size());
    for (auto& ranked : contexts)
        output.contexts.push_back(result::context_hit(std::move(ranked), config.max_text_length));

    // Maps a context id to its position in entity_groups. A position stays valid when the vector
    // grows, where a pointer or reference might not.
    std::unordered_map<std::string, std::size_t> group_index;
    for (auto& ranked : entities) {
        // The summary is copied and the presentation built first, because into_entity_hit then
        // consumes the candidate.
        types::search::DbSearchContextSummary summary = ranked.candidate.context;
        presentation::Presentation shown =
            presentation::build_presentation(ranked.candidate, ranked.match, config.max_text_length);
        types::search::DbSearchEntityHit hit =
            BC_TRY(std::move(ranked.candidate).into_entity_hit(std::move(shown), avatars));
        // The current size is the position a new group would get. Entities from c2, c1, c2 give
        // group 0 for c2 with the first and third hit, and group 1 for c1. Groups thus follow
        // their best entity, and hits keep their rank inside each group.
        auto [at, inserted] = group_index.try_emplace(summary.id, output.entity_groups.size());
        if (inserted) output.entity_groups.push_back({std::move(summary), {}});
        output.entity_groups[at->second].entities.push_back(std::move(hit));
    }
    return output;
}

}  // namespace bc::plugins::db::queries::search
