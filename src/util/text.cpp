/*
 * Decodes, repairs, measures, cuts, escapes and converts UTF-8 text. Validation, repair, trimming,
 * log escaping and conversion to UTF-16 all step by the length decode_utf8 reports, so they agree
 * on where a broken sequence ends. Character counting looks only at continuation bits, and HTML
 * escaping only at single ASCII bytes. No state is kept between calls, and a returned view points
 * into the caller's text, which must outlive it.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bc::util::text {

// Needs at < text.size(). The length is at least 1 even for a broken sequence, so a loop that
// advances by it always ends.
Utf8Sequence decode_utf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead; later bytes take the full 0x80 to
    // 0xBF.
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    char32_t value = 0;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they are refused as leads along
    // with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;   // no overlongs
        if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;   // no overlongs
        if (lead == 0xF4) second_high = 0x8F;  // at most U+10FFFF
    } else {
        return {replacement_character, 1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        // A sequence cut off by the end of the text counts as one broken unit of the bytes
        // present: E2 82 at the end has length 2.
        if (at + k >= text.size()) return {replacement_character, k, false};
        const std::uint8_t b = byte(at + k);
        const std::uint8_t low = k == 1 ? second_low : 0x80;
        const std::uint8_t high = k == 1 ? second_high : 0xBF;
        // The offending byte is left out of the length because it may start a character of its
        // own: in E2 41 the first byte is broken and the 'A' is decoded next.
        if (b < low || b > high) return {replacement_character, k, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length, true};
}

// Needs pos < text.size(), and leaves pos at the start of the next sequence, broken or not.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const Utf8Sequence s = decode_utf8(text, pos);
    pos += s.length;
    return s.code_point;
}

// Picks the shortest form for the value and does no checking, so callers must pass no surrogates
// and nothing above U+10FFFF. U+20AC falls in the third branch and gives E2 82 AC.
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

namespace {

bool text_is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr std::string_view text_replacement = "\xEF\xBF\xBD";
constexpr std::string_view text_ellipsis = "\xE2\x80\xA6";

}  // namespace

namespace {

// Where the first ill-formed sequence starts (text.size() when none); ASCII,
// most of any text, is passed over eight bytes at a time.
std::size_t text_first_invalid(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            // Copying the bytes avoids an unaligned read, since i can be any offset.
            std::memcpy(&word, text.data() + i, sizeof word);
            // A set top bit in any of the eight bytes means non-ASCII. Decoding then goes one
            // sequence at a time until eight ASCII bytes line up again.
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= text.size()) break;
        const Utf8Sequence s = decode_utf8(text, i);
        if (!s.valid) return i;
        i += s.length;
    }
    return text.size();
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return text_first_invalid(text, 0) == text.size(); }

// Puts one U+FFFD in place of each broken sequence and copies the stretches between them whole.
// For the bytes 61 FF 62 the first bad offset is 1, copying resumes at 2, and the result is 'a',
// U+FFFD, 'b'.
std::string to_valid_utf8(std::string_view text) {
    std::size_t bad = text_first_invalid(text, 0);
    if (bad == text.size()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    std::size_t copied = 0;
    while (bad < text.size()) {
        out.append(text.substr(copied, bad - copied));
        out.append(text_replacement);
        copied = bad + decode_utf8(text, bad).length;
        bad = text_first_invalid(text, copied);
    }
    out.append(text.substr(copied));
    return out;
}

namespace {

bool text_continues_sequence(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Counts the bytes that are not continuation bytes, which equals the number of code points in
// valid UTF-8. In broken text a stray continuation byte adds nothing, whereas decode_utf8 treats
// it as a unit of its own.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += text_continues_sequence(static_cast<unsigned char>(c)) ? 0 : 1;
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text_continues_sequence(static_cast<unsigned char>(text[at]))) continue;
        // The cut falls just before the lead byte of the first character too many, so no character
        // is split. With limit 2, "aéb" is cut at byte 3, after both bytes of the é.
        if (characters == limit) return text.substr(0, at);
        ++characters;
    }
    return text;
}

// The five characters handled are ASCII and cannot occur inside a multi-byte sequence, so working
// by bytes is enough. Entities already in the text are not recognised: "&amp;" becomes
// "&amp;amp;".
void append_html_escaped(std::string& out, std::string_view text, HtmlEscape what) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                // A double quote stays bare only for Text, and a single quote is replaced only for
                // Quoted.
                if (what == HtmlEscape::Text) {
                    out.push_back(c);
                } else {
                    out += "&quot;";
                }
                break;
            case '\'':
                if (what == HtmlEscape::Quoted) {
                    out += "&#39;";
                } else {
                    out.push_back(c);
                }
                break;
            default: out.push_back(c);
        }
    }
}

std::string html_escaped(std::string_view text, HtmlEscape what) {
    std::string out;
    out.reserve(text.size());
    append_html_escaped(out, text, what);
    return out;
}

std::string_view trim(std::string_view text) {
    // Leading: walk forward over white space.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Sequence s = decode_utf8(text, begin);
        // A broken sequence is not white space, so it stops the walk and is kept.
        if (!s.valid || !text_is_white_space(s.code_point)) break;
        begin += s.length;
    }
    // Trailing: walk back one character at a time. UTF-8 synchronises on its
    // lead bytes, so the sequence that starts at the last lead byte is the
    // one a forward walk would decode there; anything not a valid white-space
    // sequence reaching the end stops the walk.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t lead = end - 1;
        while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        const Utf8Sequence s = decode_utf8(text, lead);
        // The length check catches a stray continuation byte after a space: in 61 20 80 the walk
        // back lands on the space, whose single byte does not reach the end, so nothing is
        // trimmed.
        if (!s.valid || lead + s.length != end || !text_is_white_space(s.code_point)) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Tested only while bytes remain, so text of exactly limit characters comes back
        // unchanged. The ellipsis comes on top of the limit, and broken bytes are copied as they
        // are.
        if (count == limit) {
            std::string out(text.substr(0, i));
            out.append(text_ellipsis);
            return out;
        }
        i += decode_utf8(text, i).length;
        ++count;
    }
    return std::string(text);
}

namespace {

constexpr char text_debug_hex_digits[] = "0123456789abcdef";
constexpr char text_debug_hex_upper[] = "0123456789ABCDEF";

enum class TextEscape {
    Debug,  // a quoted literal: quotes and backslashes escaped too
    Log,    // bare text in a log line: also what could break or reorder the line
};

bool text_is_plain_ascii(unsigned char c, TextEscape mode) {
    if (c < 0x20 || c >= 0x7F) return false;
    return mode == TextEscape::Log || (c != '"' && c != '\\');
}

// What a log line must not show as itself beyond controls: U+2028 and U+2029
// end a line in some viewers, the bidirectional embeddings, overrides and
// isolates reorder what follows them.
bool text_breaks_log_line(char32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void text_append_code_escape(std::string& piece, char32_t cp) {
    piece += "\\u{";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = text_debug_hex_digits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    while (n > 0) piece.push_back(digits[--n]);
    piece.push_back('}');
}

// The escaped form of the sequence at text[at] into `piece`; returns the
// bytes of `text` it stands for.
std::size_t text_escape_one(std::string_view text, std::size_t at, TextEscape mode, std::string& piece) {
    // The caller reuses one buffer for every piece, so the previous content has to go.
    piece.clear();
    const Utf8Sequence s = decode_utf8(text, at);
    if (!s.valid) {
        // Every byte of the broken sequence is a continuation byte or a bad
        // lead on its own, so one escape per byte.
        for (std::size_t k = 0; k < s.length; ++k) {
            const auto b = static_cast<unsigned char>(text[at + k]);
            piece += "\\x";
            piece.push_back(text_debug_hex_upper[b >> 4]);
            piece.push_back(text_debug_hex_upper[b & 0xF]);
        }
        return s.length;
    }
    const char32_t cp = s.code_point;
    switch (cp) {
        case '\n': piece += "\\n"; return 1;
        case '\r': piece += "\\r"; return 1;
        case '\t': piece += "\\t"; return 1;
        case '\0': piece += "\\0"; return 1;
        case '"':
        case '\\':
            if (mode == TextEscape::Debug) {
                piece.push_back('\\');
                piece.push_back(static_cast<char>(cp));
                return 1;
            }
            break;
        default: break;
    }
    // Controls, including DEL and U+0080 to U+009F, are escaped in both modes; the line-breaking
    // and reordering characters only in log text.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (mode == TextEscape::Log && text_breaks_log_line(cp))) {
        text_append_code_escape(piece, cp);
    } else {
        piece.append(text, at, s.length);
    }
    return s.length;
}

// Appends the escaped form of text's first characters as long as `out` grows
// by at most `budget` bytes; returns the bytes of `text` taken. Reads no
// further than the characters it keeps (and the one that did not fit).
std::size_t text_escape_into(std::string& out, std::string_view text, std::size_t budget, TextEscape mode) {
    std::size_t at = 0;
    std::size_t used = 0;
    std::string piece;
    while (at < text.size() && used < budget) {
        // Runs of plain ASCII, most of any text, go in whole.
        std::size_t run = at;
        // Written as differences because the budget may be the largest size_t, which would
        // overflow in a sum such as at + budget.
        const std::size_t run_end = at + std::min(text.size() - at, budget - used);
        while (run < run_end && text_is_plain_ascii(static_cast<unsigned char>(text[run]), mode)) ++run;
        if (run > at) {
            out.append(text, at, run - at);
            used += run - at;
            at = run;
            continue;
        }
        const std::size_t taken = text_escape_one(text, at, mode, piece);
        // An escape goes in whole or not at all, and the first that does not fit ends the work.
        // With budget 6, "abc" and two newlines use 3 + 2 bytes; the second newline needs 2 with 1
        // left, so 4 bytes are reported as taken.
        if (piece.size() > budget - used) break;
        out += piece;
        used += piece.size();
        at += taken;
    }
    return at;
}

}  // namespace

// The budget passed below is the largest size_t, so the text is quoted in full however long it is.
std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    (void)text_escape_into(out, text, static_cast<std::size_t>(-1), TextEscape::Debug);
    out.push_back('"');
    return out;
}

// max_bytes bounds only the escaped text; the suffix comes on top and gives the full size in raw
// bytes. "abcdef" with 4 becomes "abcd… (6 bytes)".
void append_log_excerpt(std::string& out, std::string_view text, std::size_t max_bytes) {
    const std::size_t taken = text_escape_into(out, text, max_bytes, TextEscape::Log);
    if (taken == text.size()) return;
    out.append(text_ellipsis);
    out += " (";
    out += std::to_string(text.size());
    out += " bytes)";
}

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
    std::string out;
    // The 24 spare bytes cover the suffix: three for the ellipsis, nine of fixed text and up to
    // twelve digits. Escapes can still make the string grow further.
    out.reserve(std::min(text.size(), max_bytes) + 24);
    append_log_excerpt(out, text, max_bytes);
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
            continue;
        }
        char32_t c = unit;
        // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200, which is U+1F600.
        if ((unit & 0xFC00) == 0xD800 && i + 1 < text.size() && (text[i + 1] & 0xFC00) == 0xDC00) {
            c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half has been used up; without this step it would be read again as a lone
            // surrogate.
            ++i;
        } else if ((unit & 0xF800) == 0xD800) {
            c = replacement_character;
        }
        append_utf8(out, c);
    }
    return out;
}

void append_utf16(std::u16string& out, std::string_view utf8) {
    // One reservation is enough, since no sequence yields more units than it has bytes: four bytes
    // give two units, shorter or broken ones give one.
    out.reserve(out.size() + utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[pos]);
        if (byte < 0x80) {
            out.push_back(static_cast<char16_t>(byte));
            ++pos;
            continue;
        }
        const char32_t c = next_code_point(utf8, pos);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Above U+FFFF the offset's upper ten bits go into the high surrogate and the lower
            // ten into the low one: U+1F600 leaves 0xF600, giving D83D and DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
}

}  // namespace bc::util::text
