#pragma once

// Text rules of the global search: the query's tokens, lower-cased field
// texts that remember their source positions, and literal occurrences of the
// tokens as highlight ranges. Pure functions; none can fail.
//
// Positions are UTF-16 code units of the source text (a character above
// U+FFFF counts 2), half-open, on character boundaries. Text that is not
// UTF-8 is read with each ill-formed byte sequence as one U+FFFD (1 unit),
// the same way utf16_length and slice_utf16 count it.
//
// Lower-casing is the full Unicode default mapping, character by character,
// without locale or context (U+0130 gives "i" + U+0307; a capital sigma is
// always U+03C3).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/types/search/search_output.hpp"

#include "util/lower_case.hpp"

namespace bc::plugins::db::queries::search::text {

using types::search::DbSearchMatchedField;
using types::search::DbSearchRange;

// Ranges per field, the map ordered by the field's declaration order.
using RangeMap = std::map<DbSearchMatchedField, std::vector<DbSearchRange>>;

// Characters read from a query at most; the rest is ignored.
inline constexpr std::size_t kMaxQueryChars = 256;

// Distinct words a query keeps at most; later ones are ignored. Each word is
// one more filter of every searched table.
inline constexpr std::size_t kMaxQueryTokens = 16;

// The distinct lower-case words of the query, in order of first appearance
// (the first kMaxQueryTokens of them).
// A word is a run of letters/numbers (Alphabetic or a number category) and
// U+0027 apostrophes, with the apostrophes at its ends stripped.
std::vector<std::string> query_tokens(std::string_view query);

// Closes the word in `buffer`: appends it to `tokens` unless it is empty
// after stripping its outer apostrophes or already listed; empties `buffer`.
void push_token(std::vector<std::string>& tokens, std::vector<char32_t>& buffer);

// One searchable text of a candidate; `text` is borrowed.
struct SearchField {
    std::string_view text;
    DbSearchMatchedField field = DbSearchMatchedField::Title;
};

// The lower-cased text, one entry per produced character, each with the
// UTF-16 range of the source character it came from.
struct NormalizedText {
    std::vector<char32_t> chars;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;

    friend bool operator==(const NormalizedText&, const NormalizedText&) = default;
};

NormalizedText normalize_text(std::string_view text);

// Every start index of `needle` in `haystack`, ascending, overlaps included.
// The needle must be non-empty and not longer than the haystack (otherwise
// the result is empty).
std::vector<std::size_t> all_occurrences(const std::vector<char32_t>& haystack, const std::vector<char32_t>& needle);

struct LiteralMatches {
    // Every occurrence of every token in the fields some token matched.
    RangeMap occurrence_ranges;
    // Per token, its first occurrence in the field it matched.
    RangeMap literal_ranges;

    friend bool operator==(const LiteralMatches&, const LiteralMatches&) = default;
};

// `matched_fields` holds, per token in token order, the field the candidate
// query matched that token in.
LiteralMatches collect_literal_matches(const std::vector<SearchField>& fields,
                                       const std::vector<DbSearchMatchedField>& matched_fields,
                                       const std::vector<std::string>& tokens);

// ---- UTF-16 and character helpers shared with the snippet builder -----------
// (UTF-8 decoding is util/text's.)

// UTF-16 length of a text, saturating at the largest 32-bit value.
std::uint32_t utf16_length(std::string_view text);
// The full lower-case mapping of one character (one or two characters).
using bc::util::text::lower_char;
// Whether `c` is a word character (Alphabetic, or a number category).
bool is_word_char(char32_t c);

}  // namespace bc::plugins::db::queries::search::text
