#pragma once

// The display text of a search hit: the candidate's matched field texts
// joined into one text, cut to windows around the literal matches so that it
// fits the text budget, with the occurrence ranges projected into it as
// highlights. Pure; never fails.
//
// Positions are UTF-16 code units; every window edge and range lies on a
// character boundary (a surrogate pair is kept whole or left out).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/queries/search_text/candidate.hpp"
#include "plugins/db/queries/search_text/text.hpp"
#include "plugins/db/types/search/search_output.hpp"

namespace bc::plugins::db::queries::search::presentation {

using types::search::DbSearchMatchedField;
using types::search::DbSearchRange;

// Between an app's (or split side's) name and url.
inline constexpr std::string_view kFieldSeparator = " \u00B7 ";
// Between a split's left and right side.
inline constexpr std::string_view kSideSeparator = " | ";
// Wherever text was left out.
inline constexpr std::string_view kEllipsis = "\u2026";

struct TaggedRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    DbSearchMatchedField field = DbSearchMatchedField::Title;

    friend bool operator==(const TaggedRange&, const TaggedRange&) = default;
};

struct Presentation {
    // At most the budget's UTF-16 units.
    std::string search_text;
    std::vector<DbSearchMatchedField> matched_fields;
    // Into search_text: sorted, disjoint, not touching.
    std::vector<DbSearchRange> ranges;
    bool truncated_start = false;
    bool truncated_end = false;

    friend bool operator==(const Presentation&, const Presentation&) = default;
};

// The joined text before windowing.
struct BuiltPresentation {
    std::string text;
    std::vector<DbSearchMatchedField> matched_fields;
    std::vector<TaggedRange> ranges;
    // Literal matches, merged.
    std::vector<DbSearchRange> focus_ranges;
};

class PresentationBuilder {
public:
    // Appends `separator` and the field's text; records the field when
    // `record` (once); shifts its ranges into the joined text.
    void push_field(DbSearchMatchedField field, std::string_view field_text,
                    const std::vector<DbSearchRange>* occurrences, const std::vector<DbSearchRange>* literals,
                    std::string_view separator, bool record);

    BuiltPresentation finish() &&;

    std::string text;
    std::vector<DbSearchMatchedField> matched_fields;
    std::vector<TaggedRange> ranges;
    std::vector<DbSearchRange> focus_ranges;
};

// One side of a split: the name unless only the url matched, the url only
// when it matched.
void push_split_side(PresentationBuilder& builder, DbSearchMatchedField name_field, std::string_view name,
                     DbSearchMatchedField url_field, std::string_view url,
                     const std::set<DbSearchMatchedField>& matched, const text::RangeMap& occurrence_ranges,
                     const text::RangeMap& literal_ranges, std::string_view separator);

// Sorted by (start, end); overlapping or touching ranges joined.
std::vector<DbSearchRange> merge_ranges(std::vector<DbSearchRange> ranges);
// Sorted by (start, end, field); overlapping or touching ranges of one field
// joined.
std::vector<TaggedRange> merge_tagged_ranges(std::vector<TaggedRange> ranges);

// The characters of `text` lying wholly inside [start, end) in UTF-16 units;
// ill-formed bytes come out as U+FFFD.
std::string slice_utf16(std::string_view text, std::uint32_t start, std::uint32_t end);

// The joined text of a candidate (step one of build_presentation).
BuiltPresentation build_text(const candidate::Candidate& candidate, const candidate::CandidateMatch& match);

// Fits a joined text into `max_text_length` units around its focus ranges.
Presentation window_presentation(BuiltPresentation built, std::uint32_t max_text_length);

// The presentation of one candidate, context or entity.
Presentation build_presentation(const candidate::Candidate& candidate, const candidate::CandidateMatch& match,
                                std::uint32_t max_text_length);

}  // namespace bc::plugins::db::queries::search::presentation
