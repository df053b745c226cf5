/*
 * Cuts a query into distinct lower-case words, lower-cases field texts while remembering where
 * each character came from, and searches the words in those texts to produce highlight ranges.
 * Query and fields pass through the same decoder and the same lower_char, so matching is a plain
 * comparison of code points. The decoder moves `pos` forward itself, which is what ends the
 * reading loops. Nothing is kept between calls.
 */
#include "plugins/db/queries/search_text/text.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <unicode/uchar.h>

#include "util/text.hpp"

namespace bc::plugins::db::queries::search::text {

namespace {

// Not a word character, so query_tokens admits it by name. Only U+0027 counts: a typographic
// U+2019 splits a word.
constexpr char32_t kApostrophe = U'\'';

std::uint32_t text_utf16_width(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// Tests against max - b because a + b would wrap around before it could be compared.
std::uint32_t text_saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace

std::uint32_t utf16_length(std::string_view text) {
    std::uint32_t length = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        length = text_saturating_add(length, text_utf16_width(bc::util::text::next_code_point(text, pos)));
    }
    return length;
}

bool is_word_char(char32_t c) {
    // ASCII is decided without ICU; the underscore and the apostrophe are refused here.
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    }
    const auto u = static_cast<UChar32>(c);
    // Alphabetic alone would miss digits and signs such as U+00BD and U+00B2, hence the category
    // test below.
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// `begin` and `end` close in from both sides and stop when they meet, so a buffer of apostrophes
// alone adds nothing, while an inner one survives.
void push_token(std::vector<std::string>& tokens, std::vector<char32_t>& buffer) {
    auto begin = buffer.begin();
    auto end = buffer.end();
    while (begin != end && *begin == kApostrophe) ++begin;
    while (end != begin && *(end - 1) == kApostrophe) --end;
    if (begin != end) {
        std::string token;
        for (auto it = begin; it != end; ++it) bc::util::text::append_utf8(token, *it);
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
            tokens.push_back(std::move(token));
        }
    }
    // Cleared also when nothing was added; otherwise a repeat or stray apostrophes would run into
    // the next word.
    buffer.clear();
}

std::vector<std::string> query_tokens(std::string_view query) {
    std::vector<std::string> tokens;
    std::vector<char32_t> buffer;
    std::size_t pos = 0;
    // Counts source characters, so one that lowers to two still counts once.
    for (std::size_t count = 0; count < kMaxQueryChars && pos < query.size(); ++count) {
        // Word characters are judged after lowering: U+0130 gives "i" and U+0307, and the latter
        // ends the word.
        for (char32_t l : lower_char(bc::util::text::next_code_point(query, pos))) {
            if (is_word_char(l) || l == kApostrophe) {
                buffer.push_back(l);
            } else {
                push_token(tokens, buffer);
            }
        }
    }
    // The last word has no separator behind it to close it.
    push_token(tokens, buffer);
    // Cut after repeats are gone, so they take up no places.
    if (tokens.size() > kMaxQueryTokens) tokens.resize(kMaxQueryTokens);
    return tokens;
}

NormalizedText normalize_text(std::string_view text) {
    NormalizedText out;
    out.chars.reserve(text.size());
    out.offsets.reserve(text.size());
    std::uint32_t position = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = bc::util::text::next_code_point(text, pos);
        const std::uint32_t end = text_saturating_add(position, text_utf16_width(c));
        for (char32_t l : lower_char(c)) {
            out.chars.push_back(l);
            // Both characters of an expansion get the full source range. `chars` and `offsets`
            // must stay the same length, since text_range_at uses one index for both.
            out.offsets.emplace_back(position, end);
        }
        position = end;
    }
    return out;
}

std::vector<std::size_t> all_occurrences(const std::vector<char32_t>& haystack, const std::vector<char32_t>& needle) {
    std::vector<std::size_t> out;
    if (needle.empty() || needle.size() > haystack.size()) return out;
    // Moves by one, not by the needle's length, so "aa" in "aaaa" starts at 0, 1 and 2.
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i))) {
            out.push_back(i);
        }
    }
    return out;
}

namespace {

std::vector<char32_t> text_chars_of(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(bc::util::text::next_code_point(s, pos));
    return out;
}

// Needs length >= 1 and start + length within the text. The end comes from the last matched
// character.
DbSearchRange text_range_at(const NormalizedText& text, std::size_t start, std::size_t length) {
    return DbSearchRange{text.offsets[start].first, text.offsets[start + length - 1].second};
}

}  // namespace

LiteralMatches collect_literal_matches(const std::vector<SearchField>& fields,
                                       const std::vector<DbSearchMatchedField>& matched_fields,
                                       const std::vector<std::string>& tokens) {
    LiteralMatches out;
    const std::set<DbSearchMatchedField> matched(matched_fields.begin(), matched_fields.end());

    struct Kept {
        DbSearchMatchedField field;
        NormalizedText text;
    };
    std::vector<Kept> kept;
    for (const auto& f : fields) {
        // Fields that no token matched are dropped before the costlier lower-casing.
        if (matched.contains(f.field)) kept.push_back(Kept{f.field, normalize_text(f.text)});
    }

    std::vector<std::vector<char32_t>> needles;
    needles.reserve(tokens.size());
    // Tokens are only decoded here, so they must arrive lower-cased.
    for (const auto& t : tokens) needles.push_back(text_chars_of(t));

    for (const auto& k : kept) {
        for (const auto& needle : needles) {
            if (needle.empty() || needle.size() > k.text.chars.size()) continue;
            for (std::size_t s : all_occurrences(k.text.chars, needle)) {
                // Ranges stand in token order, neither sorted nor merged. The map entry is created
                // only on a hit.
                out.occurrence_ranges[k.field].push_back(text_range_at(k.text, s, needle.size()));
            }
        }
    }

    // Tokens and matched fields pair by index; a surplus on either side is ignored.
    const std::size_t n = std::min(needles.size(), matched_fields.size());
    for (std::size_t i = 0; i < n; ++i) {
        const DbSearchMatchedField f = matched_fields[i];
        const auto it = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.field == f; });
        if (it == kept.end()) continue;
        const auto& needle = needles[i];
        if (needle.empty() || needle.size() > it->text.chars.size()) continue;
        const auto starts = all_occurrences(it->text.chars, needle);
        // Starts ascend, so the front is the earliest. A token without a literal occurrence in its
        // field adds nothing.
        if (!starts.empty()) out.literal_ranges[f].push_back(text_range_at(it->text, starts.front(), needle.size()));
    }
    return out;
}

}  // namespace bc::plugins::db::queries::search::text
