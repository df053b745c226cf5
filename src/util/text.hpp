#pragma once

// Small text helpers over UTF-8. Pure functions: no state, callable from any
// thread, never failing.

#include <cstddef>
#include <string>
#include <string_view>

namespace bc::util::text {

inline constexpr char32_t replacement_character = 0xFFFD;

// One step of UTF-8 decoding.
struct Utf8Sequence {
    char32_t code_point;  // U+FFFD for an ill-formed sequence
    std::size_t length;   // bytes taken: the sequence, or its maximal valid prefix (at least 1)
    bool valid;
};

// Decodes the sequence at text[at] (at < text.size()) by the table of
// well-formed sequences: no overlongs, no surrogates, at most U+10FFFF. An
// ill-formed one takes its maximal valid prefix (a lone bad byte alone), so
// each replacement covers exactly one broken sequence.
Utf8Sequence decode_utf8(std::string_view text, std::size_t at);

// The code point at text[pos] (pos < text.size()), U+FFFD for an ill-formed
// sequence; pos moves past the bytes decode_utf8 took.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed byte sequence replaced by U+FFFD; valid text
// comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// The text without Unicode white space (White_Space property: ASCII space,
// tab, line breaks, NBSP, the U+2000 block, ideographic space, ...) at both
// ends. Returns a view into the argument.
std::string_view trim(std::string_view text);

// Characters (Unicode scalar values) of well-formed UTF-8, such as every text
// the JSON reader gives: each byte that does not continue a sequence starts
// one. Limits on stored texts count these.
std::size_t character_count(std::string_view text);

// The first `limit` characters of well-formed UTF-8 (all of it when it is
// shorter); never splits a sequence. A view into the argument.
std::string_view first_characters(std::string_view text, std::size_t limit);

// Which characters an HTML escape writes as references: & < > always (element
// text); in a double-quoted attribute also " (&quot;); in an attribute quoted
// either way also ' (&#39;).
enum class HtmlEscape { Text, DoubleQuoted, Quoted };

// Appends the text with those characters escaped; every other byte is copied.
void append_html_escaped(std::string& out, std::string_view text, HtmlEscape what = HtmlEscape::Text);
std::string html_escaped(std::string_view text, HtmlEscape what = HtmlEscape::Text);

// Shortens a text for display: at most `limit` characters (code points, one
// per UTF-8 sequence) are kept and, when anything was cut, "…" (U+2026) is
// appended after them, so the result then has limit + 1 characters. A cut
// never splits a sequence, but may separate a base character from its marks.
// A byte that starts no well-formed sequence counts as one character.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// A text as a quoted debug literal: quotes, backslashes and control
// characters escaped (\n, \t, \u{1b}, C1 controls too), bytes that are not
// UTF-8 written as \xNN.
std::string debug_quoted(std::string_view text);

// Outside text (an id, a URL, a path, a title, a page's message) as it may
// appear in a log line: control characters escaped (\r, \n, \t, \0, other
// C0, DEL and C1 as \u{1b}), the line and paragraph separators and the
// bidirectional overrides as \u{2028} and so on, bytes that are not UTF-8 as
// \xNN; at most `max_bytes` bytes of that form are kept, never splitting a
// sequence or an escape, and a text that was cut ends in "… (N bytes)" with
// its whole size. Only the bytes kept are read, so a 16 MiB value costs what
// its first `max_bytes` do. The result holds no character that would be
// escaped, so it passes a later excerpt of a larger bound unchanged.
std::string log_excerpt(std::string_view text, std::size_t max_bytes = 128);
// Appends log_excerpt(text, max_bytes) to `out`.
void append_log_excerpt(std::string& out, std::string_view text, std::size_t max_bytes = 128);
// UTF-16 (a browser engine's text): to UTF-8 with every unpaired
// surrogate replaced by U+FFFD, and UTF-8 (ill-formed sequences as U+FFFD)
// appended as UTF-16.
std::string utf16_to_utf8(std::u16string_view text);
void append_utf16(std::u16string& out, std::string_view utf8);

}  // namespace bc::util::text
