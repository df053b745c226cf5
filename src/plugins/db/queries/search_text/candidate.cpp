/*
 * Maps a candidate's variant data to its search kind and to the list of texts that can be
 * searched, each tagged with its field. Both functions use a visitor with one overload per
 * alternative and no catch-all, so adding an alternative without handling it here stops the build.
 */
#include "plugins/db/queries/search_text/candidate.hpp"

namespace bc::plugins::db::queries::search::candidate {

DbSearchKind kind_of(const CandidateData& data) {
    struct Visitor {
        DbSearchKind operator()(const ContextData&) const { return DbSearchKind::Context; }
        DbSearchKind operator()(const CanvasAppData&) const { return DbSearchKind::CanvasApp; }
        DbSearchKind operator()(const CanvasSplitData&) const { return DbSearchKind::CanvasSplit; }
        DbSearchKind operator()(const CanvasNoteData&) const { return DbSearchKind::CanvasNote; }
        DbSearchKind operator()(const MessengerChatData&) const { return DbSearchKind::MessengerChat; }
    };
    return std::visit(Visitor{}, data);
}

std::vector<text::SearchField> search_fields(const Candidate& candidate) {
    using F = DbSearchMatchedField;
    struct Visitor {
        // Needed for contexts only: `ContextData` holds just the visit time, so the title has to
        // come from the enclosing candidate.
        const Candidate& c;
        std::vector<text::SearchField> operator()(const ContextData&) const { return {{c.context.title, F::Title}}; }
        std::vector<text::SearchField> operator()(const CanvasAppData& d) const {
            return {{d.name, F::Name}, {d.url, F::Url}};
        }
        // Each side lists its name before its url, and left comes before right, giving four
        // separately tagged fields.
        std::vector<text::SearchField> operator()(const CanvasSplitData& d) const {
            return {{d.left_name, F::LeftName},
                    {d.left_url, F::LeftUrl},
                    {d.right_name, F::RightName},
                    {d.right_url, F::RightUrl}};
        }
        std::vector<text::SearchField> operator()(const CanvasNoteData& d) const { return {{d.content, F::Content}}; }
        std::vector<text::SearchField> operator()(const MessengerChatData& d) const { return {{d.title, F::Title}}; }
    };
    return std::visit(Visitor{candidate}, candidate.data);
}

}  // namespace bc::plugins::db::queries::search::candidate
