/*
 * Runs the text helpers over small inputs and compares the results with exact expected bytes. In
 * the table tests a row holds the input, the limit or mode where the helper takes one, and the
 * expected result, and a loop feeds the row to one or more helpers. The decoding rows list the
 * single steps, from which the expected validity is derived, so decoder, validator and replacer
 * are held to the same table. The tests share no state and may run in any order. The last one
 * builds its own memory mapping, so that reading too far faults instead of passing unnoticed.
 */
#include "util/text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bc::util::text::character_count;
using bc::util::text::first_characters;
using bc::util::text::truncate_with_ellipsis;
using bc::util::text::append_html_escaped;
using bc::util::text::html_escaped;
using bc::util::text::HtmlEscape;

// Joins whole copies of the unit, so a multi-byte character stays intact and the count is in
// units, not bytes: "ж" 300 times is 600 bytes. Zero times gives an empty string.
std::string text_test_repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(unit);
    return out;
}

// A text that just meets the limit stays untouched, and one more character brings the ellipsis:
// "hello" at 5 is unchanged, "hello!" at 5 keeps five letters and gains U+2026. At limit 0 the
// empty text has nothing to cut and stays empty, while "abc" becomes the ellipsis alone.
TEST(TextTruncate, Cases) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"empty, limit 0", "", 0, ""},
        {"empty, limit 5", "", 5, ""},
        {"exactly the limit", "hello", 5, "hello"},
        {"shorter than the limit", "hi", 5, "hi"},
        {"one over the limit", "hello!", 5, "hello\u2026"},
        {"limit 0", "abc", 0, "\u2026"},
        {"cyrillic counts letters, not bytes", "привет", 3, "при\u2026"},
        {"four-byte emoji is one character", "\U0001F600\U0001F600x", 2, "\U0001F600\U0001F600\u2026"},
        // e + combining acute: the cut may separate the mark from its base.
        {"cut between base and combining mark", "e\u0301e\u0301", 1, "e\u2026"},
        // A family emoji is several code points joined by ZWJ.
        {"cut inside a multi-code-point emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 2,
         "\U0001F468\u200D\u2026"},
        // A stray byte counts as one character and is never split off.
        {"ill-formed bytes count one each",
         "a\xff\xfe"
         "b",
         2, "a\xff\u2026"},
    };
    for (const auto& c : cases) {
        // Puts the row's name into a failure message. All rows share the one expectation below, so
        // its position alone would not tell which row broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_with_ellipsis(c.text, c.limit), c.expected);
    }
}

TEST(TextTruncate, CyrillicThreeHundredToTwoEighty) {
    const std::string text = text_test_repeat("ж", 300);
    const std::string result = truncate_with_ellipsis(text, 280);
    EXPECT_EQ(result, text_test_repeat("ж", 280) + "\u2026");
    // Each "ж" takes two bytes, so 280 kept letters are 560 bytes, and U+2026 adds three. A limit
    // taken as bytes would stop at 140 letters.
    EXPECT_EQ(result.size(), 560u + 3u);
}

// One row checks two functions: the count covers the whole text whatever the limit, while the
// prefix obeys it. "abcd" with limit 3 counts 4 and gives "abc", with no ellipsis. Every row is
// well-formed UTF-8, which both functions require.
TEST(TextCharacters, CountAndPrefixByScalarValues) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::size_t count;
        std::string prefix;
    };
    // These are std::string objects so that + can join them. The mixed row is 1 + 4 + 1 + 3 = 9
    // bytes but four characters, and its limit of 2 keeps the first five bytes.
    const std::string three = "\xe2\x82\xac";     // U+20AC, three bytes
    const std::string four = "\xf0\x9f\x98\x80";  // U+1F600, four bytes
    const Case cases[] = {
        {"empty", "", 3, 0, ""},
        {"ascii under", "ab", 3, 2, "ab"},
        {"ascii at", "abc", 3, 3, "abc"},
        {"ascii over", "abcd", 3, 4, "abc"},
        {"limit zero", "abc", 0, 3, ""},
        {"three-byte, cut after two", three + three + three, 2, 3, three + three},
        {"mixed, never splits", "a" + four + "b" + three, 2, 4, "a" + four},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(character_count(c.text), c.count);
        EXPECT_EQ(first_characters(c.text, c.limit), c.prefix);
    }
}

TEST(TextTrim, UnicodeWhiteSpaceAtBothEnds) {
    using bc::util::text::trim;
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // White space must be recognized as a whole sequence from either end. E3 80 is the start of
    // U+3000 (E3 80 80), but without its third byte it is no space and stays. In the last row E2
    // 80 83 is U+2003 and goes, while the extra 83 belongs to no sequence and stays.
    const Case cases[] = {
        {"ascii", "  \t value \r\n", "value"},
        {"inner space kept", " a b ", "a b"},
        {"nbsp and ideographic space", "\u00A0x\u3000", "x"},
        {"only space", " \u2003 ", ""},
        {"empty", "", ""},
        {"non-space unicode kept", "\u00E9", "\u00E9"},
        {"ill-formed byte is not space", "\xff ", "\xff"},
        {"a cut sequence at the end stays", "a \xe3\x80", "a \xe3\x80"},
        {"a stray continuation byte stays", "a\x80 \u3000", "a\x80"},
        {"space after a cut sequence goes", "\xe3\x80\u2003", "\xe3\x80"},
        {"white space then a four-byte letter", "\u2003\U0001F600\u2003", "\U0001F600"},
        {"a space then a stray continuation byte", "\xe2\x80\x83\x83", "\x83"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.text), c.expected);
    }
}

// Every decoder of the code base goes through decode_utf8: each case lists the
// steps it takes over the whole text, then what validation and replacement
// make of it.
TEST(TextHtml, EscapesWhatEachPlaceNeeds) {
    // The views refer to string literals, which live as long as the program. The row with a NUL
    // passes its length of 4, because a view made from a bare literal ends at the first NUL and
    // would hold only the FF.
    struct Case {
        std::string_view text;
        HtmlEscape what;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"<a href=\"x\">Tom & Jerry</a> 'q'", HtmlEscape::Text, "&lt;a href=\"x\"&gt;Tom &amp; Jerry&lt;/a&gt; 'q'"},
        {"<a href=\"x\">Tom & Jerry</a> 'q'", HtmlEscape::DoubleQuoted,
         "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&lt;/a&gt; 'q'"},
        {"<a href=\"x\">Tom & Jerry</a> 'q'", HtmlEscape::Quoted,
         "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&lt;/a&gt; &#39;q&#39;"},
        // An escaped text is escaped again, never taken as already done.
        {"&amp;", HtmlEscape::Quoted, "&amp;amp;"},
        // Bytes that are not UTF-8 and NULs pass as they are.
        {std::string_view("\xff\0\xd0\x96", 4), HtmlEscape::Quoted, std::string_view("\xff\0\xd0\x96", 4)},
        {"", HtmlEscape::Text, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_escaped(c.text, c.what), c.escaped) << c.text;
        // Starting from a non-empty string shows that the function appends: if it assigned or
        // cleared its output, "kept:" would be lost.
        std::string out = "kept:";
        append_html_escaped(out, c.text, c.what);
        EXPECT_EQ(out, "kept:" + std::string(c.escaped));
    }
}

// The second byte decides how much of an ill-formed sequence is taken. After E0 it must be A0 to
// BF, after ED 80 to 9F, after F0 90 to BF, after F4 80 to 8F. Otherwise the lead byte goes alone
// and each continuation byte behind it is a step of its own, so ED A0 80 gives three replacements.
// E2 82 is a good start that lacks its last byte, so the two bytes together give one.
TEST(TextUtf8, DecodesByMaximalSubparts) {
    using bc::util::text::decode_utf8;
    using bc::util::text::is_valid_utf8;
    using bc::util::text::to_valid_utf8;
    using bc::util::text::Utf8Sequence;
    constexpr char32_t bad = 0xFFFD;
    // Has the fields of Utf8Sequence plus a defaulted equality, which EXPECT_EQ needs to compare
    // two vectors of steps.
    struct Step {
        char32_t code_point;
        std::size_t length;
        bool valid;
        bool operator==(const Step&) const = default;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Step> steps;
        std::string replaced;
    };
    const Case cases[] = {
        {"ascii", "A", {{U'A', 1, true}}, "A"},
        {"nul is a character", std::string("\0", 1), {{0, 1, true}}, std::string("\0", 1)},
        {"two bytes", "\xC3\xA9", {{0xE9, 2, true}}, "\u00E9"},
        {"three bytes", "\xE2\x82\xAC", {{0x20AC, 3, true}}, "\u20AC"},
        {"four bytes", "\xF0\x9F\x98\x80", {{0x1F600, 4, true}}, "\U0001F600"},
        {"smallest of each length",
         "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80",
         {{0x80, 2, true}, {0x800, 3, true}, {0x10000, 4, true}},
         "\u0080\u0800\U00010000"},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {{0xD7FF, 3, true}, {0xE000, 3, true}}, "\uD7FF\uE000"},
        {"largest code point", "\xF4\x8F\xBF\xBF", {{0x10FFFF, 4, true}}, "\U0010FFFF"},
        {"a literal U+FFFD is valid", "\xEF\xBF\xBD", {{0xFFFD, 3, true}}, "\uFFFD"},
        {"overlong two bytes", "\xC0\xAF", {{bad, 1, false}, {bad, 1, false}}, "\uFFFD\uFFFD"},
        {"overlong C1", "\xC1\xBF", {{bad, 1, false}, {bad, 1, false}}, "\uFFFD\uFFFD"},
        {"overlong three bytes",
         "\xE0\x80\xAF",
         {{bad, 1, false}, {bad, 1, false}, {bad, 1, false}},
         "\uFFFD\uFFFD\uFFFD"},
        {"overlong four bytes",
         "\xF0\x8F\xBF\xBF",
         {{bad, 1, false}, {bad, 1, false}, {bad, 1, false}, {bad, 1, false}},
         "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"high surrogate", "\xED\xA0\x80", {{bad, 1, false}, {bad, 1, false}, {bad, 1, false}}, "\uFFFD\uFFFD\uFFFD"},
        {"low surrogate", "\xED\xBF\xBF", {{bad, 1, false}, {bad, 1, false}, {bad, 1, false}}, "\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF",
         "\xF4\x90\x80\x80",
         {{bad, 1, false}, {bad, 1, false}, {bad, 1, false}, {bad, 1, false}},
         "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead F5", "\xF5\x80", {{bad, 1, false}, {bad, 1, false}}, "\uFFFD\uFFFD"},
        {"truncated two bytes at the end", "a\xC3", {{U'a', 1, true}, {bad, 1, false}}, "a\uFFFD"},
        {"truncated three bytes at the end", "\xE2\x82", {{bad, 2, false}}, "\uFFFD"},
        {"truncated four bytes at the end", "\xF0\x9F\x98", {{bad, 3, false}}, "\uFFFD"},
        {"truncated before ascii",
         "\xF0\x9F\x98"
         "A",
         {{bad, 3, false}, {U'A', 1, true}},
         "\uFFFDA"},
        {"truncated before a new sequence", "\xE2\x82\xC3\xA9", {{bad, 2, false}, {0xE9, 2, true}}, "\uFFFD\u00E9"},
        {"lone continuation",
         "a\x80"
         "b",
         {{U'a', 1, true}, {bad, 1, false}, {U'b', 1, true}},
         "a\uFFFDb"},
        {"invalid bytes", "\xFE\xFF\xBF", {{bad, 1, false}, {bad, 1, false}, {bad, 1, false}}, "\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps;
        // Only the returned length moves the loop, so it ends because decode_utf8 takes at least
        // one byte even from a broken sequence. A wrong length also shifts every later step and
        // shows up in the comparison.
        for (std::size_t at = 0; at < c.text.size();) {
            const Utf8Sequence s = decode_utf8(c.text, at);
            steps.push_back({s.code_point, s.length, s.valid});
            at += s.length;
        }
        EXPECT_EQ(steps, c.steps);
        // Derived from the flags, not from the code points: an encoded U+FFFD (EF BF BD) decodes
        // to the same value as a replacement but is valid.
        const bool valid = std::all_of(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.valid; });
        EXPECT_EQ(is_valid_utf8(c.text), valid);
        EXPECT_EQ(to_valid_utf8(c.text), c.replaced);
        // Within runs of ASCII longer than the eight bytes taken at once.
        const std::string before(13, 'x'), after(9, 'y');
        // The 13 bytes in front are one block of eight and five more, so the row's own bytes start
        // inside a block, not at its edge. The 9 bytes behind are enough for another full block.
        EXPECT_EQ(is_valid_utf8(before + c.text + after), valid);
        EXPECT_EQ(to_valid_utf8(before + c.text + after), before + c.replaced + after);
    }
    // All of them in one text, ASCII between them: each replaced as alone.
    std::string all, replaced;
    for (const auto& c : cases) {
        // The z run ends a truncated sequence, so its bytes cannot join those of the next row. As
        // 11 is no multiple of eight, the rows also fall on differing offsets within a block.
        all += c.text + std::string(11, 'z');
        replaced += c.replaced + std::string(11, 'z');
    }
    EXPECT_EQ(to_valid_utf8(all), replaced);
}

TEST(TextUtf8, NextCodePointAdvancesLikeDecode) {
    using bc::util::text::next_code_point;
    // A0 may not follow ED, so the first call takes ED alone and leaves pos at 1, not at 3.
    const std::string text = "\xED\xA0\x80\xF0\x9F\x98";
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(text, pos), U'\uFFFD');
    EXPECT_EQ(pos, 1u);
    // Skips the A0 and 80, which would each give a replacement of their own, and lands on F0. F0
    // 9F 98 is one broken sequence of three bytes, so pos ends at 6, the size of the text, where
    // no further call is allowed.
    pos = 3;
    EXPECT_EQ(next_code_point(text, pos), U'\uFFFD');
    EXPECT_EQ(pos, 6u);
}

TEST(TextUtf8, AppendEncodesEveryLengthBoundary) {
    using bc::util::text::append_utf8;
    using bc::util::text::decode_utf8;
    struct Case {
        char32_t code_point;
        std::string bytes;
    };
    // The values sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and
    // 10000. 10FFFF is the largest code point there is.
    const Case cases[] = {
        {0x00, std::string("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // C++20 deletes the output of char32_t to a narrow stream, so the trace needs the cast; it
        // shows the value in decimal.
        SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
        std::string out;
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, c.bytes);
        // Decoding must take exactly the bytes appended and give the value back, U+0000 included,
        // which is one real byte and not an empty result.
        const auto back = decode_utf8(out, 0);
        EXPECT_TRUE(back.valid);
        EXPECT_EQ(back.code_point, c.code_point);
        EXPECT_EQ(back.length, out.size());
    }
}

TEST(TextDebugQuoted, EscapesEachByteOfABrokenSequence) {
    using bc::util::text::debug_quoted;
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "a\u00E9", "\"a\u00E9\""},
        {"controls", "\"\\\n\x1b\u0085", "\"\\\"\\\\\\n\\u{1b}\\u{85}\""},
        {"truncated then valid", "\xE2\x82\xC3\xA9", "\"\\xE2\\x82\u00E9\""},
        {"surrogate", "\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},
        {"overlong",
         "\xC0\xAF"
         "x",
         "\"\\xC0\\xAFx\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(debug_quoted(c.text), c.expected);
    }
}

// An engine's UTF-16 becomes UTF-8 with each unpaired surrogate as U+FFFD;
// the way back gives the same text, the replaced surrogates as U+FFFD.
TEST(TextUtf16, ConvertsBothWaysAndReplacesWhatIsIllFormed) {
    using bc::util::text::append_utf16;
    using bc::util::text::utf16_to_utf8;
    // The pair stands for U+1F600: 0x10000 + (0x3D << 10) + 0x200, where 0x3D and 0x200 are the
    // offsets from D800 and DC00.
    constexpr char16_t high = 0xD83D, low = 0xDE00, bad = 0xFFFD;
    const struct {
        const char* name;
        std::u16string utf16;
        std::string utf8;
        // What the UTF-8 gives when turned into UTF-16 again. It differs from the input where a
        // surrogate was unpaired, since U+FFFD no longer tells which one stood there.
        std::u16string back;
    } cases[] = {
        {"empty", u"", "", u""},
        {"ASCII, two- and three-byte forms", u"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac", u"a\u00e9\u20ac"},
        {"a pair", {high, low}, "\xf0\x9f\x98\x80", {high, low}},
        {"a lone high surrogate at the end", {u'x', high}, "x\xef\xbf\xbd", {u'x', bad}},
        {"a lone low surrogate", {low, u'y'}, "\xef\xbf\xbdy", {bad, u'y'}},
        {"two highs then a low", {high, high, low}, "\xef\xbf\xbd\xf0\x9f\x98\x80", {bad, high, low}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
        std::u16string back = u"<";
        append_utf16(back, c.utf8);
        EXPECT_EQ(back, u"<" + c.back);
    }
    // The four bytes give three units: FF is replaced alone, and the cut-off E2 82 at the end
    // gives one U+FFFD for its two bytes.
    std::u16string ill_formed;
    append_utf16(ill_formed,
                 "\xff"
                 "a\xe2\x82");
    EXPECT_EQ(ill_formed, (std::u16string{bad, u'a', bad}));
}

}  // namespace

namespace {

TEST(TextLogExcerpt, CutsAtSequenceBoundariesAndEscapes) {
    struct Case {
        std::string name, text, want;
        std::size_t max;
    };
    // The bound counts bytes as written, after escaping. For "ab" and FF at 4, the escape \xFF
    // takes four bytes, and 2 + 4 is too much, so the output stops at "ab". The ending with the
    // size comes on top of the bound and names the source's bytes, not the escaped ones. A text
    // that fits exactly, 128 letters at 128, gets no ending.
    const std::vector<Case> cases = {
        {"short", "telegram", "telegram", 128},
        {"exact", std::string(128, 'a'), std::string(128, 'a'), 128},
        {"long", std::string(300, 'a'), std::string(128, 'a') + "\u2026 (300 bytes)", 128},
        // "я" is two bytes: the third would split it.
        {"no split", "\xd1\x8f\xd1\x8f", "\xd1\x8f\u2026 (4 bytes)", 3},
        {"lone byte",
         "a\xff"
         "b",
         "a\\xFFb", 128},
        {"escape does not overflow", "ab\xff", "ab\u2026 (3 bytes)", 4},
        {"forged line", "id\r\nSet-Cookie: x=1", "id\\r\\nSet-Cookie: x=1", 128},
        {"NUL, ESC, DEL, C1", std::string("a\0b\x1b\x7f\u0085", 7), "a\\0b\\u{1b}\\u{7f}\\u{85}", 128},
        {"escape not split", "ab\ncd", "ab\u2026 (5 bytes)", 3},
        {"separators and overrides", "a\u2028b\u202Ec\u2066", "a\\u{2028}b\\u{202e}c\\u{2066}", 128},
        {"quotes and backslashes stay", "'\"\\", "'\"\\", 128},
        {"printable Unicode stays", "\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600", 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = bc::util::text::log_excerpt(c.text, c.max);
        EXPECT_EQ(got, c.want);
        // What it wrote passes a larger excerpt unchanged.
        EXPECT_EQ(bc::util::text::log_excerpt(got, got.size()), got);
    }
}

// A 16 MiB value costs what its first bytes do: the excerpt never reads past
// them (the bytes after are not even mapped).
TEST(TextLogExcerpt, ReadsOnlyWhatItKeeps) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t size = std::size_t{16} << 20;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // An ASSERT leaves the test at once; going on would make the memset write through MAP_FAILED.
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapped);
    // Written while the page is still accessible. Protection can only start on a page boundary,
    // which is why the readable part is exactly one page of the system's size.
    std::memset(bytes, 'x', static_cast<std::size_t>(page));
    bytes[10] = '\n';
    // Everything after the first page faults when read.
    ASSERT_EQ(::mprotect(bytes + page, size - static_cast<std::size_t>(page), PROT_NONE), 0);
    const std::string got = bc::util::text::log_excerpt(std::string_view(bytes, size), 64);
    // Ten letters, two bytes for the escaped line break and 52 more letters make the 64 allowed,
    // taken from 63 source bytes. The size in the ending is 16 << 20, known from the view without
    // reading.
    EXPECT_EQ(got, std::string(10, 'x') + "\\n" + std::string(52, 'x') + "\u2026 (16777216 bytes)");
    ::munmap(mapped, size);
}

}  // namespace
