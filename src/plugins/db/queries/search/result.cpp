/*
 * Turns ranked candidates into the hits that a search returns, moving their texts instead of
 * copying them. Contexts and entities take separate routes: context_hit builds the presentation
 * itself, while into_entity_hit receives a finished one and picks the hit type from the
 * candidate's data. Both end in result_with_presentation, which fills the fields that all hits
 * share.
 */
#include "plugins/db/queries/search/result.hpp"

#include <type_traits>
#include <utility>

#include "plugins/db/queries/search_text/presentation.hpp"

namespace bc::plugins::db::queries::search {

namespace {

using types::search::DbSearchEntityHit;

// A template because the hit types are distinct structs that merely have these five fields under
// the same names. A new hit type must have them all to compile here.
template <class Hit>
Hit result_with_presentation(Hit hit, presentation::Presentation&& shown) {
    hit.search_text = std::move(shown.search_text);
    hit.matched_fields = std::move(shown.matched_fields);
    hit.ranges = std::move(shown.ranges);
    hit.truncated_start = shown.truncated_start;
    hit.truncated_end = shown.truncated_end;
    return hit;
}

}  // namespace

types::search::DbSearchContextHit result::context_hit(candidate::RankedCandidate ranked,
                                                      std::uint32_t max_text_length) {
    // This must come before the moves below: it reads the candidate, whose title would otherwise
    // already have been moved out.
    presentation::Presentation shown =
        presentation::build_presentation(ranked.candidate, ranked.match, max_text_length);
    types::search::DbSearchContextHit hit;
    hit.kind = types::search::DbSearchKind::Context;
    hit.id = std::move(ranked.candidate.id);
    hit.title = std::move(ranked.candidate.context.title);
    hit.color = std::move(ranked.candidate.context.color);
    return result_with_presentation(std::move(hit), std::move(shown));
}

// Callable only on an rvalue, because id and the kind's own texts are moved out; the candidate
// must not be read afterwards. Only a context candidate makes it fail.
Result<DbSearchEntityHit> candidate::Candidate::into_entity_hit(presentation::Presentation presentation,
                                                                const AvatarUrls& avatar_urls) && {
    return std::visit(
        [&](auto& data) -> Result<DbSearchEntityHit> {
            using Data = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<Data, CanvasAppData>) {
                DbSearchEntityHit::CanvasApp hit;
                hit.id = std::move(id);
                hit.icon = std::move(data.icon);
                return DbSearchEntityHit(result_with_presentation(std::move(hit), std::move(presentation)));
            } else if constexpr (std::is_same_v<Data, CanvasSplitData>) {
                DbSearchEntityHit::CanvasSplit hit;
                hit.id = std::move(id);
                return DbSearchEntityHit(result_with_presentation(std::move(hit), std::move(presentation)));
            } else if constexpr (std::is_same_v<Data, CanvasNoteData>) {
                DbSearchEntityHit::CanvasNote hit;
                hit.id = std::move(id);
                return DbSearchEntityHit(result_with_presentation(std::move(hit), std::move(presentation)));
            } else if constexpr (std::is_same_v<Data, MessengerChatData>) {
                DbSearchEntityHit::MessengerChat hit;
                hit.id = std::move(id);
                hit.added_chat_id = std::move(data.added_chat_id);
                hit.messenger = data.messenger;
                // An External chat never shows an avatar, whatever the cache holds.
                if (data.messenger == DbSearchMessenger::Telegram && !avatar_urls.empty()) {
                    // The search uses hit.id because id was moved into it above and no longer
                    // holds the value. A chat missing from the map keeps an unset avatar, which is
                    // written as null.
                    if (auto found = avatar_urls.find(hit.id); found != avatar_urls.end())
                        hit.avatar_url = found->second;
                }
                return DbSearchEntityHit(result_with_presentation(std::move(hit), std::move(presentation)));
            } else {
                // Any data type without a branch above ends here, at run time and not as a compile
                // error. A new candidate kind therefore needs its own branch, or every search that
                // returns it will fail.
                return fail("internal error: entered unreachable code: context candidate cannot be an entity hit");
            }
        },
        data);
}

}  // namespace bc::plugins::db::queries::search
