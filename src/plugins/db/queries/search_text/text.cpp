#include "plugins/db/queries/search_text/text.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <unicode/uchar.h>

namespace bc::plugins::db::queries::search::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kApostrophe = U'\'';

bool text_is_continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return b >= lo && b <= hi;
}

std::uint32_t text_utf16_width(char32_t c) { return c > 0xFFFF ? 2 : 1; }

std::uint32_t text_saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t count = 0;
    char32_t value = 0;
    // The allowed range of the second byte excludes overlongs, surrogates and
    // values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacement;
    }
    std::size_t i = 1;
    for (; i <= count; ++i) {
        if (pos + i >= text.size()) break;
        const unsigned char b = byte(pos + i);
        const bool ok = i == 1 ? text_is_continuation(b, lo, hi) : text_is_continuation(b);
        if (!ok) break;
        value = (value << 6) | (b & 0x3F);
    }
    if (i <= count) {
        // The lead and the continuation bytes that fitted form one bad sequence.
        pos += i;
        return kReplacement;
    }
    pos += count + 1;
    return value;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::uint32_t utf16_length(std::string_view text) {
    std::uint32_t length = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        length = text_saturating_add(length, text_utf16_width(decode_utf8(text, pos)));
    }
    return length;
}

std::u32string lower_char(char32_t c) {
    if (c < 0x80) {
        return std::u32string(1, (c >= U'A' && c <= U'Z') ? c + 32 : c);
    }
    // The only unconditional full lower-case mapping that differs from the
    // simple one; every other special casing depends on context or language.
    if (c == 0x0130) return U"i\u0307";
    return std::u32string(1, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    }
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void push_token(std::vector<std::string>& tokens, std::vector<char32_t>& buffer) {
    auto begin = buffer.begin();
    auto end = buffer.end();
    while (begin != end && *begin == kApostrophe) ++begin;
    while (end != begin && *(end - 1) == kApostrophe) --end;
    if (begin != end) {
        std::string token;
        for (auto it = begin; it != end; ++it) append_utf8(token, *it);
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
            tokens.push_back(std::move(token));
        }
    }
    buffer.clear();
}

std::vector<std::string> query_tokens(std::string_view query) {
    std::vector<std::string> tokens;
    std::vector<char32_t> buffer;
    std::size_t pos = 0;
    for (std::size_t count = 0; count < kMaxQueryChars && pos < query.size(); ++count) {
        for (char32_t l : lower_char(decode_utf8(query, pos))) {
            if (is_word_char(l) || l == kApostrophe) {
                buffer.push_back(l);
            } else {
                push_token(tokens, buffer);
            }
        }
    }
    push_token(tokens, buffer);
    return tokens;
}

NormalizedText normalize_text(std::string_view text) {
    NormalizedText out;
    out.chars.reserve(text.size());
    out.offsets.reserve(text.size());
    std::uint32_t position = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        const std::uint32_t end = text_saturating_add(position, text_utf16_width(c));
        for (char32_t l : lower_char(c)) {
            out.chars.push_back(l);
            out.offsets.emplace_back(position, end);
        }
        position = end;
    }
    return out;
}

std::vector<std::size_t> all_occurrences(const std::vector<char32_t>& haystack,
                                         const std::vector<char32_t>& needle) {
    std::vector<std::size_t> out;
    if (needle.empty() || needle.size() > haystack.size()) return out;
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
    while (pos < s.size()) out.push_back(decode_utf8(s, pos));
    return out;
}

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
        if (matched.contains(f.field)) kept.push_back(Kept{f.field, normalize_text(f.text)});
    }

    std::vector<std::vector<char32_t>> needles;
    needles.reserve(tokens.size());
    for (const auto& t : tokens) needles.push_back(text_chars_of(t));

    for (const auto& k : kept) {
        for (const auto& needle : needles) {
            if (needle.empty() || needle.size() > k.text.chars.size()) continue;
            for (std::size_t s : all_occurrences(k.text.chars, needle)) {
                out.occurrence_ranges[k.field].push_back(text_range_at(k.text, s, needle.size()));
            }
        }
    }

    const std::size_t n = std::min(needles.size(), matched_fields.size());
    for (std::size_t i = 0; i < n; ++i) {
        const DbSearchMatchedField f = matched_fields[i];
        const auto it = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.field == f; });
        if (it == kept.end()) continue;
        const auto& needle = needles[i];
        if (needle.empty() || needle.size() > it->text.chars.size()) continue;
        const auto starts = all_occurrences(it->text.chars, needle);
        if (!starts.empty()) out.literal_ranges[f].push_back(text_range_at(it->text, starts.front(), needle.size()));
    }
    return out;
}

}  // namespace bc::plugins::db::queries::search::text
