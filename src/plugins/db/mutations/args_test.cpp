/*
 * Pins down which inputs the argument helpers accept and the exact strings they give back. The
 * larger tests loop over tables of named rows, with SCOPED_TRACE naming the row that failed.
 * Colours, contents and error texts are compared literally, timestamps mainly by acceptance, and
 * one test runs the same colour through the number path and the text path to show that they agree.
 */
#include "plugins/db/mutations/args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

namespace args = bc::plugins::db::mutations::args;
using bc::plugins::db::types::mutation::CanvasNoteColorInput;

// An empty input is a case of its own: it must give the default colour.
struct ArgsColorCase {
    const char* name;
    std::optional<CanvasNoteColorInput> input;
    const char* expected;
};

TEST(MutationArgsTest, ColorNormalisation) {
    // The rows sit on both sides of each limit. 16777215.0 gives "#FFFFFF", while 16777216.0 and
    // 16777215.5 fall back to the default. Among the texts, three, six and eight digits are
    // understood, and four, five and seven are not.
    const ArgsColorCase cases[] = {
        {"none", std::nullopt, "#F7EECC"},
        {"zero", CanvasNoteColorInput{0.0}, "#000000"},
        {"negative zero", CanvasNoteColorInput{-0.0}, "#000000"},
        {"255", CanvasNoteColorInput{255.0}, "#0000FF"},
        {"largest", CanvasNoteColorInput{16777215.0}, "#FFFFFF"},
        {"one beyond", CanvasNoteColorInput{16777216.0}, "#F7EECC"},
        {"negative", CanvasNoteColorInput{-1.0}, "#F7EECC"},
        {"fraction", CanvasNoteColorInput{1.5}, "#F7EECC"},
        {"largest plus a half", CanvasNoteColorInput{16777215.5}, "#F7EECC"},
        {"nan", CanvasNoteColorInput{std::nan("")}, "#F7EECC"},
        {"infinity", CanvasNoteColorInput{std::numeric_limits<double>::infinity()}, "#F7EECC"},
        {"#abc", CanvasNoteColorInput{std::string("#abc")}, "#AABBCC"},
        {"mixed case, blanks around", CanvasNoteColorInput{std::string(" \n#a1B2c3\t\r\n")}, "#A1B2C3"},
        {"unicode blanks around", CanvasNoteColorInput{std::string("\u3000#a1b2c3\u00a0")}, "#A1B2C3"},
        {"alpha dropped", CanvasNoteColorInput{std::string("#a1b2c3d4")}, "#A1B2C3"},
        {"no hash", CanvasNoteColorInput{std::string("abc")}, "#F7EECC"},
        {"four digits", CanvasNoteColorInput{std::string("#abcd")}, "#F7EECC"},
        {"five digits", CanvasNoteColorInput{std::string("#abcde")}, "#F7EECC"},
        {"seven digits", CanvasNoteColorInput{std::string("#abcdef1")}, "#F7EECC"},
        {"not hex", CanvasNoteColorInput{std::string("#ggg")}, "#F7EECC"},
        {"blank inside", CanvasNoteColorInput{std::string("# abc")}, "#F7EECC"},
        {"empty", CanvasNoteColorInput{std::string("")}, "#F7EECC"},
        {"only hash", CanvasNoteColorInput{std::string("#")}, "#F7EECC"},
        {"red", CanvasNoteColorInput{std::string("red")}, "#F7EECC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(args::normalize_canvas_note_color(c.input), c.expected);
    }
}

TEST(MutationArgsTest, NumberAndTextOfOneColourAgree) {
    // The braced list needs one element type, so the hexadecimal integers are multiplied by 1.0 to
    // make them doubles.
    for (double n : {0.0, 1.0, 0xABCDEF * 1.0, 0x0A0B0C * 1.0, 16777215.0}) {
        SCOPED_TRACE(n);
        char text[16];
        // Padding to six digits matters: 1.0 prints as "#000001", which the text path accepts by
        // its length, while an unpadded "#1" would give the default colour.
        std::snprintf(text, sizeof text, "#%06lx", static_cast<unsigned long>(n));
        EXPECT_EQ(args::normalize_canvas_note_color(CanvasNoteColorInput{n}),
                  args::normalize_canvas_note_color(CanvasNoteColorInput{std::string(text)}));
    }
}

// Each helper does its own step and no more. expand_hex3 keeps the letter case, so "aB3" gives
// "aaBB33", and empty input is no error for either.
TEST(MutationArgsTest, HexBuildingBlocks) {
    EXPECT_EQ(args::normalize_hex("a1b2c3"), "#A1B2C3");
    EXPECT_EQ(args::normalize_hex(""), "#");
    EXPECT_EQ(args::expand_hex3("aB3"), "aaBB33");
    EXPECT_EQ(args::expand_hex3(""), "");
}

// Counts units, not bytes, so a multi-byte character can be the unit.
std::string args_repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

struct ArgsContentCase {
    const char* name;
    std::optional<std::string> input;
    std::string expected;
};

TEST(MutationArgsTest, ContentNormalisation) {
    // A carriage return is judged by the byte after it. In "a\r\r\nb" the first becomes a line
    // feed and the second gives way to the line feed that follows, leaving two breaks. The row of
    // 1499 two-byte characters and one of four bytes is 3002 bytes long and still passes uncut,
    // which shows that the limit counts characters.
    const ArgsContentCase cases[] = {
        {"none", std::nullopt, ""},
        {"empty", std::string(), ""},
        {"kept as sent", std::string("  a\t\x01\n\n b  "), "  a\t\x01\n\n b  "},
        {"crlf", std::string("a\r\nb\r\n"), "a\nb\n"},
        {"lone cr", std::string("a\rb\r"), "a\nb\n"},
        {"cr cr lf", std::string("a\r\r\nb"), "a\n\nb"},
        {"only crs", args_repeat("\r", 1600), args_repeat("\n", 1500)},
        {"exactly 1500", args_repeat("x", 1500), args_repeat("x", 1500)},
        {"1501 loses the last", args_repeat("x", 1500) + "y", args_repeat("x", 1500)},
        {"1500 multi-byte", args_repeat("\u00e9", 1499) + "\U0001F600", args_repeat("\u00e9", 1499) + "\U0001F600"},
        {"multi-byte cut on a boundary", args_repeat("\U0001F600", 1501), args_repeat("\U0001F600", 1500)},
        {"crlf pairs count once", args_repeat("ab\r\n", 500), args_repeat("ab\n", 500)},
        {"long", args_repeat("z", 2000), args_repeat("z", 1500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(args::normalize_canvas_note_content(c.input), c.expected);
    }
}

TEST(MutationArgsTest, InvalidIsFieldBlankReason) {
    auto e = args::invalid("contextId", "must be a non-empty string");
    EXPECT_EQ(e.error().to_string(), "contextId must be a non-empty string");
    EXPECT_TRUE(e.error().contexts().empty());
    // An empty field name still leaves the separating blank in front of the reason.
    EXPECT_EQ(args::invalid("", "must be JSON").error().to_string(), " must be JSON");
    EXPECT_EQ(args::invalid("member.id", "must be a non-empty string").error().to_string(),
              "member.id must be a non-empty string");

    // A single blank passes, because the value is not trimmed before the test.
    EXPECT_TRUE(args::require_non_empty("id", " "));
    auto empty = args::require_non_empty("id", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "id must be a non-empty string");
}

}  // namespace

namespace {

TEST(MutationArgsTest, TimestampsMustBeRfc3339WithAnOffset) {
    // Some rows fail for one narrow reason: 2025 has no 29 February, "+0300" is a byte short of
    // the six an offset needs, and "+12026" does not start with four digits. The leap second
    // passes together with a negative offset.
    const std::pair<const char*, bool> cases[] = {
        {"2026-12-15T10:20:30Z", true},
        {"2026-12-15t10:20:30z", true},
        {"2026-12-15 10:20:30.123456Z", true},
        {"2026-12-15T10:20:30+03:00", true},
        {"2024-02-29T23:59:60-11:30", true},
        {"infinity", false},
        {"-infinity", false},
        {"now", false},
        {"epoch", false},
        {"today", false},
        {"", false},
        {"2026-12-15", false},
        {"2026-12-15T10:20:30", false},
        {"2026-12-15T10:20Z", false},
        {"2026-13-01T00:00:00Z", false},
        {"2025-02-29T00:00:00Z", false},
        {"2026-12-15T24:00:00Z", false},
        {"2026-12-15T10:20:30.Z", false},
        {"2026-12-15T10:20:30+0300", false},
        {"2026-12-15T10:20:30+03:00 ", false},
        {"+12026-12-15T10:20:30Z", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        auto r = args::require_rfc3339("lastActivatedAt", text);
        EXPECT_EQ(r.has_value(), ok);
        // The error is read only when there is one. A text accepted by mistake is already reported
        // by the comparison above.
        if (!ok && !r) {
            EXPECT_EQ(r.error().to_string(), "lastActivatedAt must be an RFC 3339 timestamp");
        }
    }
}

}  // namespace
