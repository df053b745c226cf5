#include "util/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using bc::util::text::truncate_with_ellipsis;

std::string text_test_repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(unit);
    return out;
}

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
        {"ill-formed bytes count one each", "a\xff\xfe" "b", 2, "a\xff\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_with_ellipsis(c.text, c.limit), c.expected);
    }
}

TEST(TextTruncate, CyrillicThreeHundredToTwoEighty) {
    const std::string text = text_test_repeat("ж", 300);
    const std::string result = truncate_with_ellipsis(text, 280);
    EXPECT_EQ(result, text_test_repeat("ж", 280) + "\u2026");
    EXPECT_EQ(result.size(), 560u + 3u);
}

TEST(TextTrim, UnicodeWhiteSpaceAtBothEnds) {
    using bc::util::text::trim;
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"ascii", "  \t value \r\n", "value"},
        {"inner space kept", " a b ", "a b"},
        {"nbsp and ideographic space", "\u00A0x\u3000", "x"},
        {"only space", " \u2003 ", ""},
        {"empty", "", ""},
        {"non-space unicode kept", "\u00E9", "\u00E9"},
        {"ill-formed byte is not space", "\xff ", "\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.text), c.expected);
    }
}

TEST(TextUtf8, ValidityAndReplacement) {
    using bc::util::text::is_valid_utf8;
    using bc::util::text::to_valid_utf8;
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::string replaced;
    };
    const Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"multi-byte", "ж\U0001F600", true, "ж\U0001F600"},
        {"lone continuation", "a\x80" "b", false, "a\uFFFDb"},
        {"overlong slash", "\xC0\xAF", false, "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
        {"truncated sequence is one replacement", "\xE2\x80" "x", false, "\uFFFDx"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(to_valid_utf8(c.text), c.replaced);
    }
}

}  // namespace
