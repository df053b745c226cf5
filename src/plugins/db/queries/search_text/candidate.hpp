#pragma once

// The candidate records of the global search: one decoded row of the
// candidate query with its match data. They live here, beside the snippet
// builder that reads them (presentation.hpp); loading, suppression, sorting
// and the conversion into hits are the candidate module's
// (queries/search/): `Candidate::into_entity_hit` is declared here and
// defined there.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "plugins/db/queries/search_text/text.hpp"
#include "plugins/db/types/search/search_output.hpp"

namespace bc::plugins::db::queries::search::presentation {
struct Presentation;
}

namespace bc::plugins::db::queries::search::candidate {

using types::search::DbSearchContextSummary;
using types::search::DbSearchEntityHit;
using types::search::DbSearchKind;
using types::search::DbSearchMatchedField;
using types::search::DbSearchMessenger;

// Chat reference to avatar URL, for the selected Telegram chats.
using AvatarUrls = std::unordered_map<std::string, std::string>;

// The kind-specific part; the alternatives follow DbSearchKind's order.
struct ContextData {
    // Seconds since the Unix epoch.
    double last_visit_at = 0;
    friend bool operator==(const ContextData&, const ContextData&) = default;
};
struct CanvasAppData {
    std::string name;  // the app's search name
    std::string url;   // the app's search url
    std::optional<std::string> icon;
    friend bool operator==(const CanvasAppData&, const CanvasAppData&) = default;
};
struct CanvasSplitData {
    std::string left_app_id;
    std::string right_app_id;
    std::string left_name;
    std::string left_url;
    std::string right_name;
    std::string right_url;
    friend bool operator==(const CanvasSplitData&, const CanvasSplitData&) = default;
};
struct CanvasNoteData {
    std::string content;
    friend bool operator==(const CanvasNoteData&, const CanvasNoteData&) = default;
};
struct MessengerChatData {
    std::string added_chat_id;
    std::string title;
    DbSearchMessenger messenger = DbSearchMessenger::External;
    friend bool operator==(const MessengerChatData&, const MessengerChatData&) = default;
};

using CandidateData = std::variant<ContextData, CanvasAppData, CanvasSplitData, CanvasNoteData, MessengerChatData>;

// The DbSearchKind of the data's alternative.
DbSearchKind kind_of(const CandidateData& data);

struct Candidate {
    // UUID text: the context id for a context, chat_ref for a messenger chat.
    std::string id;
    // The context holding the candidate (a context holds itself).
    DbSearchContextSummary context;
    CandidateData data;

    // The entity hit of this candidate with its presentation. A context
    // candidate is refused with "internal error: entered unreachable code:
    // context candidate cannot be an entity hit". Defined by the candidate
    // module (queries/search/).
    Result<DbSearchEntityHit> into_entity_hit(presentation::Presentation presentation,
                                              const AvatarUrls& avatar_urls) &&;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct CandidateMatch {
    // One per query token, in token order: the field it matched best in.
    std::vector<DbSearchMatchedField> matched_fields;
    // Finite; the mean of the per-token best field scores.
    double score = 0;
    text::RangeMap occurrence_ranges;
    text::RangeMap literal_ranges;

    friend bool operator==(const CandidateMatch&, const CandidateMatch&) = default;
};

struct RankedCandidate {
    Candidate candidate;
    CandidateMatch match;

    friend bool operator==(const RankedCandidate&, const RankedCandidate&) = default;
};

// The searchable fields of a candidate, in the order highlighting and
// snippets use: context title; app name, url; split left name, left url,
// right name, right url; note content; chat title. Views into `candidate`.
std::vector<text::SearchField> search_fields(const Candidate& candidate);

}  // namespace bc::plugins::db::queries::search::candidate
