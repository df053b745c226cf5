/*
 * Checks the direct text writer against the tree serialiser: the same value goes through both, and
 * the bytes must be equal. Strings are tested with chosen and random bytes, then a nested
 * document, then floats. The last test covers call sequences that must end in a failure from
 * finish.
 */
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using bc::Json;
using bc::TextWriter;

// Starts from an empty string, so the result is just the quoted form of the text.
std::string escaped(std::string_view text) {
    std::string out;
    bc::json::append_string(out, text);
    return out;
}

TEST(JsonText, StringsAreEscapedExactlyAsTheTreeDumpsThem) {
    // The nul case passes its length, since a plain literal would end at the nul. The literal
    // before "A" is split because A is a hex digit and would otherwise be read as part of the \x82
    // escape.
    std::vector<std::string> cases = {
        "",
        "plain name.txt",
        "say \"hi\"",
        "back\\slash\\\\",
        "tab\there, new\nline, cr\r, bs\b, ff\f",
        std::string("nul\0inside", 10),
        "\x01\x02\x1f\x7f",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // é, €, an emoji
        "\xEF\xBF\xBD already a replacement",
        "lone \x80 continuation",
        "overlong \xC0\x80 and \xC1\xBF",
        "short three \xE0\x80\x80",
        "surrogate \xED\xA0\x80",
        "past the top \xF4\x90\x80\x80 and \xF5\x80",
        "cut at the end \xE2\x82",
        "cut emoji \xF0\x9F\x98",
        "cut then ascii \xE2\x82"
        "A",
        "two leads \xC3\xC3\xA9",
        "\xFF\xFE",
    };
    for (int c = 0; c < 0x20; ++c) cases.emplace_back(1, static_cast<char>(c));
    for (const auto& text : cases) {
        EXPECT_EQ(escaped(text), bc::json::dump(Json(text))) << testing::PrintToString(text);
    }
}

// Random short byte strings, weighted towards the bytes that need care.
TEST(JsonText, RandomBytesMatchTheTreeDump) {
    // The seed is fixed so that a failing text comes up again on the next run with the same
    // standard library.
    std::mt19937 random(20261217);
    const std::string alphabet =
        std::string("a\"\\\n\x01\x1f\x7f", 7) + "\x80\x8F\x90\x9F\xA0\xBF\xC0\xC2\xDF\xE0\xE1\xED\xEF\xF0\xF4\xF5\xFF";
    // Length 0 is included, and up to ten bytes leave room for several broken sequences in a row,
    // where the number of replacements could differ.
    std::uniform_int_distribution<std::size_t> length(0, 10);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 20000; ++round) {
        std::string text(length(random), ' ');
        for (char& c : text) c = alphabet[pick(random)];
        // Stops at the first mismatch, as one bad rule would fail in a great many rounds.
        ASSERT_EQ(escaped(text), bc::json::dump(Json(text))) << testing::PrintToString(text);
    }
}

TEST(JsonText, TheWriterGivesTheBytesOfTheDumpedTree) {
    // The numbers are the largest unsigned and the smallest signed 64-bit values. The writer puts
    // members out in call order, so the calls below must follow the order of this literal for the
    // bytes to agree.
    Json tree = Json::parse(R"({"files":[{"name":"a\"b","n":18446744073709551615,"neg":-9223372036854775808,)"
                            R"("t":true,"f":false,"z":null,"o":{},"a":[]},[[1],{"k":[]}]],"empty":""})");
    TextWriter writer;
    writer.begin_object().key("files").begin_array();
    writer.begin_object()
        .key("name")
        .string("a\"b")
        .key("n")
        .number(std::numeric_limits<std::uint64_t>::max())
        .key("neg")
        .number(std::numeric_limits<std::int64_t>::min())
        .key("t")
        .boolean(true)
        .key("f")
        .boolean(false)
        .key("z")
        .optional(std::optional<std::uint64_t>())
        .key("o")
        .begin_object()
        .end_object()
        .key("a")
        .begin_array()
        .end_array()
        .end_object();
    writer.begin_array()
        .begin_array()
        .number(std::uint64_t{1})
        .end_array()
        .begin_object()
        .key("k")
        .begin_array()
        .end_array()
        .end_object()
        .end_array();
    // An empty string that is present must be written as "", not as null; the unset optional under
    // "z" covers the other side.
    writer.end_array().key("empty").optional(std::optional<std::string>(""));
    // Text written before goes in as the value it is.
    writer.key("kept").value(bc::JsonText::from_tree(tree["files"][1])).end_object();
    // Added last to match the writer, which wrote "kept" after "empty".
    tree["kept"] = tree["files"][1];
    auto text = std::move(writer).finish();
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(text->str(), bc::json::dump(tree));
    // Parsing the text back must give an equal tree, so the two 64-bit limits have to survive the
    // round trip as well.
    EXPECT_EQ(text->tree(), tree);
    EXPECT_EQ(bc::JsonText::from_tree(tree), *text);
}

TEST(JsonText, AFloatIsWrittenInTheDumpsDigits) {
    // Includes negative zero, whole numbers that need a trailing .0, the smallest subnormal, the
    // largest finite double, and powers of ten of large and small size.
    const double values[] = {0.0,
                             -0.0,
                             3.0,
                             -2.5,
                             0.1,
                             0.25,
                             1.0 / 3.0,
                             1e15,
                             1e16,
                             1e17,
                             1e-4,
                             1e-5,
                             1e300,
                             -1e-300,
                             5e-324,
                             1.7976931348623157e308,
                             123456789012345680.0,
                             4380.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        TextWriter writer;
        // Writing the value twice also checks the comma after it: 3.0 gives [3.0,3.0], and NaN
        // gives [null,null].
        writer.begin_array().real(value).real(value).end_array();
        auto text = std::move(writer).finish();
        ASSERT_TRUE(text.has_value()) << text.error().to_string();
        // A value that is not finite is null, as the tree writes it.
        const Json one = std::isfinite(value) ? Json(value) : Json(nullptr);
        EXPECT_EQ(text->str(), bc::json::dump(Json::array({one, one})));
    }
}

TEST(JsonText, AWriterUsedOutOfOrderFinishesWithAFailure) {
    struct Case {
        const char* what;
        std::function<void(TextWriter&)> write;
    };
    // The first two cases break no ordering rule and fail only because no complete value exists at
    // the end; the others set the broken mark along the way. For example, the second null() in
    // "two top-level values" finds the writer already done.
    const std::vector<Case> cases = {
        {"nothing written", [](TextWriter&) {}},
        {"an object left open", [](TextWriter& w) { w.begin_object().key("a").null(); }},
        {"a member without a key", [](TextWriter& w) { w.begin_object().null().end_object(); }},
        {"a key without a value", [](TextWriter& w) { w.begin_object().key("a").end_object(); }},
        {"a key in an array", [](TextWriter& w) { w.begin_array().key("a").null().end_array(); }},
        {"the wrong bracket", [](TextWriter& w) { w.begin_array().end_object(); }},
        {"two top-level values", [](TextWriter& w) { w.null().null(); }},
        {"a close with nothing open", [](TextWriter& w) { w.null().end_array(); }},
        {"a kept value without a key",
         [](TextWriter& w) { w.begin_object().value(bc::JsonText::from_tree(1)).end_object(); }},
    };
    for (const auto& c : cases) {
        // Each case needs its own writer, because the broken mark is never cleared.
        TextWriter writer;
        c.write(writer);
        EXPECT_FALSE(std::move(writer).finish().has_value()) << c.what;
    }
}

}  // namespace
