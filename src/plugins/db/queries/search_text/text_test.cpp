/*
 * Checks the text rules step by step: words taken from a query, field texts mapped back to UTF-16
 * positions, occurrences of a needle, and the highlight ranges built from all of these. Most tests
 * walk tables of input and expected output and call the functions directly, without fixtures or
 * shared state. Non-ASCII input is largely written as UTF-8 bytes, so ill-formed sequences can
 * stand beside well-formed ones. The last test compares lower_char with ICU for every code point
 * that is not a surrogate.
 */
#include "plugins/db/queries/search_text/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <vector>

namespace {

namespace tx = bc::plugins::db::queries::search::text;
using MF = bc::plugins::db::types::search::DbSearchMatchedField;
using Range = bc::plugins::db::types::search::DbSearchRange;
using Tokens = std::vector<std::string>;

// The expected words are compared as a list, so their order counts as well.
struct TextTokenCase {
    std::string query;
    Tokens tokens;
};

TEST(SearchText, QueryTokens) {
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // without the break, the "b" after an emoji or the "cd" after \xFF would become part of the
    // escape.
    const std::vector<TextTokenCase> cases = {
        {"Hello, World! hello", {"hello", "world"}},
        {"Don't stop", {"don't", "stop"}},
        {"'quoted' ''", {"quoted"}},
        {"e-mail user_name", {"e", "mail", "user", "name"}},
        {"Tom & Jerry / tom", {"tom", "jerry"}},
        {"\xC3\x84PFEL 2024", {"\xC3\xA4pfel", "2024"}},  // ÄPFEL
        {"", {}},
        {"   \t\n ", {}},
        {" ,.;!? ''' -_ ", {}},
        {"rock'n'roll", {"rock'n'roll"}},
        {"U.S.A.", {"u", "s", "a"}},
        {"beta ALPHA alpha Beta", {"beta", "alpha"}},
        {"#c++ 3.14", {"c", "3", "14"}},
        {"don\xE2\x80\x99t", {"don", "t"}},  // U+2019 separates
        // Cyrillic upper and lower case are one word.
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x9C\xD0\x98\xD0\xA0 \xD0\xBC\xD0\xB8\xD1\x80",
         {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBC\xD0\xB8\xD1\x80"}},
        // A capital sigma is always U+03C3, also at a word's end.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}},
        // U+0130 lowers to i + U+0307; the combining dot is no word character.
        {"\xC4\xB0stanbul", {"i", "stanbul"}},
        // A combining acute (not Alphabetic) separates; precomposed é does not.
        {"cafe\xCC\x81 caf\xC3\xA9", {"cafe", "caf\xC3\xA9"}},
        // Emoji are separators, surrogate pairs or not.
        {"a\xF0\x9F\x98\x80"
         "b \xE2\x98\x95"
         "c",
         {"a", "b", "c"}},
        // Numbers of every category: ½ (No), Ⅻ (Nl, lowered to ⅻ), ² (No).
        {"\xC2\xBD \xE2\x85\xAB x\xC2\xB2", {"\xC2\xBD", "\xE2\x85\xBB", "x\xC2\xB2"}},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}},  // 日本語
        // Bytes that are not UTF-8 read as U+FFFD, a separator.
        {"ab\xFF"
         "cd\xED\xA0\x80"
         "ef\xE2\x82",
         {"ab", "cd", "ef"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tx::query_tokens(c.query), c.tokens) << c.query;
}

TEST(SearchText, QueryIsReadFromItsFirst256Characters) {
    // The first text is one word cut at 256. In the second the space is character 256, so "zzz" is
    // not reached. In the third the cut falls inside a word, which keeps its "b" and loses its
    // "c".
    EXPECT_EQ(tx::query_tokens(std::string(300, 'a')), Tokens{std::string(256, 'a')});
    EXPECT_EQ(tx::query_tokens(std::string(255, 'b') + " zzz"), Tokens{std::string(255, 'b')});
    EXPECT_EQ(tx::query_tokens(std::string(255, 'a') + "bc"), Tokens{std::string(255, 'a') + "b"});

    // The limit counts characters, not bytes or UTF-16 units: 256 emoji-free
    // Cyrillic letters are kept whole.
    std::string cyrillic;
    // Each letter takes two bytes, so a limit in bytes would stop after 128 letters instead of
    // 256.
    for (int i = 0; i < 300; ++i) cyrillic += "\xD0\x96";  // Ж
    std::string lowered;
    for (int i = 0; i < 256; ++i) lowered += "\xD0\xB6";  // ж
    EXPECT_EQ(tx::query_tokens(cyrillic), Tokens{lowered});

    std::string long_query;
    for (int i = 0; i < 2000; ++i) long_query += "word ";
    ASSERT_EQ(long_query.size(), 10000u);
    // 256 = 51 * 5 + 1: the cut leaves the first letter of word 52.
    EXPECT_EQ(tx::query_tokens(long_query), (Tokens{"word", "w"}));

    // Distinct words are kept up to 16 (each one filters every table);
    // repeats do not count towards them.
    std::string many;
    Tokens first16;
    // The 256-character limit does not interfere here. The first ten rounds add 6 characters each
    // and later ones 7, so w0 to w37 are read in full (10 * 6 + 28 * 7 = 256), and it is the word
    // limit that drops everything after w15. The "w0" in every round would use up places if
    // repeats were counted.
    for (int i = 0; i < 40; ++i) {
        many += fmt::format("w{} w0 ", i);
        if (i < 16) first16.push_back(fmt::format("w{}", i));
    }
    EXPECT_EQ(tx::query_tokens(many), first16);
}

TEST(SearchText, PushTokenStripsOuterApostrophesAndSkipsRepeats) {
    Tokens tokens;
    // The same list goes through all three calls. This buffer loses two leading apostrophes and
    // one trailing one and becomes a'b, the next holds nothing but apostrophes, and the third
    // spells a'b again, so one word remains.
    std::vector<char32_t> buffer = {U'\'', U'\'', U'a', U'\'', U'b', U'\''};
    tx::push_token(tokens, buffer);
    EXPECT_TRUE(buffer.empty());
    buffer = {U'\'', U'\''};
    tx::push_token(tokens, buffer);
    // The buffer must be emptied even though no word came of it.
    EXPECT_TRUE(buffer.empty());
    buffer = {U'a', U'\'', U'b'};
    tx::push_token(tokens, buffer);
    EXPECT_EQ(tokens, Tokens{"a'b"});
}

using TextOffsets = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(SearchText, NormalizedTextMapsBackToUtf16Units) {
    const auto emoji = tx::normalize_text(
        "Ab\xF0\x9F\x98\x80"
        "c");
    EXPECT_EQ(emoji.chars, (std::vector<char32_t>{U'a', U'b', U'\U0001F600', U'c'}));
    // The emoji takes units 2 and 3, so its range is two wide and "c" starts at 4, although it is
    // only the fourth character.
    EXPECT_EQ(emoji.offsets, (TextOffsets{{0, 1}, {1, 2}, {2, 4}, {4, 5}}));

    const auto dotted = tx::normalize_text("\xC4\xB0x");
    EXPECT_EQ(dotted.chars, (std::vector<char32_t>{U'i', U'\u0307', U'x'}));
    // One source character yields two entries with the same range. "x" therefore has index 2 in
    // `chars` but starts at unit 1, which is why indexes can't serve as positions.
    EXPECT_EQ(dotted.offsets, (TextOffsets{{0, 1}, {0, 1}, {1, 2}}));

    // Nothing is collapsed; marks keep their own unit.
    const auto spaced = tx::normalize_text("A  e\xCC\x81");
    EXPECT_EQ(spaced.chars, (std::vector<char32_t>{U'a', U' ', U' ', U'e', U'\u0301'}));
    EXPECT_EQ(spaced.offsets, (TextOffsets{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));

    // The stray \xFF and the cut-off pair \xF0\x9F each become one U+FFFD, so three bad bytes take
    // two units.
    const auto bad = tx::normalize_text(
        "a\xFF\xF0\x9F"
        "b");
    EXPECT_EQ(bad.chars, (std::vector<char32_t>{U'a', U'\uFFFD', U'\uFFFD', U'b'}));
    EXPECT_EQ(bad.offsets, (TextOffsets{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));

    EXPECT_EQ(tx::normalize_text(""), tx::NormalizedText{});
}

TEST(SearchText, AllOccurrencesIncludesOverlaps) {
    const std::vector<char32_t> aaaa = {U'a', U'a', U'a', U'a'};
    const std::vector<char32_t> aa = {U'a', U'a'};
    // The starts 0 and 1 share the middle character; a search that jumped past each hit would find
    // only the first.
    EXPECT_EQ(tx::all_occurrences({U'a', U'a', U'a'}, aa), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(tx::all_occurrences(aaaa, aa), (std::vector<std::size_t>{0, 1, 2}));
    // A needle as long as the haystack still has one possible start, so the loop's upper bound
    // must be inclusive.
    EXPECT_EQ(tx::all_occurrences(aaaa, aaaa), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(tx::all_occurrences(aa, aaaa).empty());
    // Without its own check an empty needle would match at every index.
    EXPECT_TRUE(tx::all_occurrences(aa, {}).empty());
    EXPECT_TRUE(tx::all_occurrences({U'a', U'b'}, {U'b', U'a'}).empty());
}

// `matched` runs parallel to `tokens`, one field per token. The fields only borrow their text,
// which is fine here because it comes from string literals that live as long as the program.
struct TextMatchCase {
    const char* name;
    std::vector<tx::SearchField> fields;
    std::vector<MF> matched;
    Tokens tokens;
    tx::RangeMap occurrences;
    tx::RangeMap literals;
};

// Ranges are expected in token order, not by position: "wor" is the first token, so {6, 9} stands
// before {0, 3} in "Hello World".
TEST(SearchText, LiteralMatches) {
    // In the expansion case x, U+0130, i lowers to x, i, U+0307, i. The token "i" is found at
    // indexes 1 and 3, which map back to {1, 2} and {2, 3}. In the similarity case "kalender" does
    // not occur in "Kalendar" and leaves no range, while "dar" gives {5, 8}. Where there are fewer
    // matched fields than tokens, "two" is still highlighted at {4, 7} but gets no literal range.
    const std::vector<TextMatchCase> cases = {
        {"two tokens in a title",
         {{"Hello World", MF::Title}},
         {MF::Title, MF::Title},
         {"wor", "hel"},
         {{MF::Title, {{6, 9}, {0, 3}}}},
         {{MF::Title, {{6, 9}, {0, 3}}}}},
        {"emoji before the match counts two",
         {{"\xF0\x9F\x98\x80 Caf\xC3\xA9", MF::Title}},
         {MF::Title},
         {"caf\xC3\xA9"},
         {{MF::Title, {{3, 7}}}},
         {{MF::Title, {{3, 7}}}}},
        {"emoji with skin tone",
         {{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok", MF::Content}},
         {MF::Content},
         {"ok"},
         {{MF::Content, {{5, 7}}}},
         {{MF::Content, {{5, 7}}}}},
        {"combining mark is one unit",
         {{"cafe\xCC\x81 bar", MF::Content}},
         {MF::Content},
         {"bar"},
         {{MF::Content, {{6, 9}}}},
         {{MF::Content, {{6, 9}}}}},
        {"cyrillic folded",
         {{"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x9C\xD0\x98\xD0\xA0", MF::Title}},
         {MF::Title},
         {"\xD0\xBC\xD0\xB8\xD1\x80"},
         {{MF::Title, {{7, 10}}}},
         {{MF::Title, {{7, 10}}}}},
        {"accented capital folded",
         {{"\xC3\x89T\xC3\x89", MF::Title}},
         {MF::Title},
         {"\xC3\xA9"},
         {{MF::Title, {{0, 1}, {2, 3}}}},
         {{MF::Title, {{0, 1}}}}},
        {"overlapping occurrences",
         {{"aaaa", MF::Content}},
         {MF::Content},
         {"aa"},
         {{MF::Content, {{0, 2}, {1, 3}, {2, 4}}}},
         {{MF::Content, {{0, 2}}}}},
        {"expansion covers the whole source character",
         {{"x\xC4\xB0i", MF::Title}},
         {MF::Title},
         {"i"},
         {{MF::Title, {{1, 2}, {2, 3}}}},
         {{MF::Title, {{1, 2}}}}},
        {"token longer than the field", {{"ab", MF::Title}}, {MF::Title}, {"abc"}, {}, {}},
        {"no tokens", {{"abc", MF::Title}}, {}, {}, {}, {}},
        {"fields no token matched take no part",
         {{"Mail", MF::Name}, {"mail.example.com", MF::Url}},
         {MF::Url},
         {"mail"},
         {{MF::Url, {{0, 4}}}},
         {{MF::Url, {{0, 4}}}}},
        {"every token is looked for in every kept field",
         {{"Mail", MF::Name}, {"mail.google.com", MF::Url}},
         {MF::Name, MF::Url},
         {"mail", "google"},
         {{MF::Name, {{0, 4}}}, {MF::Url, {{0, 4}, {5, 11}}}},
         {{MF::Name, {{0, 4}}}, {MF::Url, {{5, 11}}}}},
        {"a similarity match has no literal",
         {{"Kalendar", MF::Title}},
         {MF::Title, MF::Title},
         {"kalender", "dar"},
         {{MF::Title, {{5, 8}}}},
         {{MF::Title, {{5, 8}}}}},
        {"matched fields shorter than the tokens",
         {{"one two", MF::Title}},
         {MF::Title},
         {"one", "two"},
         {{MF::Title, {{0, 3}, {4, 7}}}},
         {{MF::Title, {{0, 3}}}}},
        {"surrogate pair is never split",
         {{"\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
           "a",
           MF::Title}},
         {MF::Title},
         {"a"},
         {{MF::Title, {{4, 5}}}},
         {{MF::Title, {{4, 5}}}}},
    };
    for (const auto& c : cases) {
        const auto m = tx::collect_literal_matches(c.fields, c.matched, c.tokens);
        // Whole maps are compared, so a field without hits must have no key at all; a key with an
        // empty list would fail.
        EXPECT_EQ(m.occurrence_ranges, c.occurrences) << c.name;
        EXPECT_EQ(m.literal_ranges, c.literals) << c.name;
    }
}

TEST(SearchText, Utf16Length) {
    EXPECT_EQ(tx::utf16_length(""), 0u);
    EXPECT_EQ(tx::utf16_length("ab"), 2u);
    // Nine bytes and three characters: the first two count one unit each, the emoji two.
    EXPECT_EQ(tx::utf16_length("\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"), 4u);  // é … 😀
    // Neither byte can start a sequence, so each one is replaced on its own.
    EXPECT_EQ(tx::utf16_length("\xFF\xFE"), 2u);
    // Ill-formed sequences count one unit per replacement: surrogate (3),
    // overlong (2), truncated four-byte form (1).
    EXPECT_EQ(tx::utf16_length("\xED\xA0\x80\xC0\xAF\xF0\x9F\x98"), 6u);
}

TEST(SearchText, WordCharactersAndLowerCase) {
    EXPECT_TRUE(tx::is_word_char(U'z'));
    EXPECT_TRUE(tx::is_word_char(U'7'));
    EXPECT_TRUE(tx::is_word_char(U'\u0416'));  // Ж
    EXPECT_TRUE(tx::is_word_char(U'\u00BD'));  // ½
    // query_tokens accepts the apostrophe by a separate test, so it must stay false here.
    EXPECT_FALSE(tx::is_word_char(U'\''));
    EXPECT_FALSE(tx::is_word_char(U'_'));
    // A combining mark is neither Alphabetic nor a number, which is why a decomposed accent ends a
    // word.
    EXPECT_FALSE(tx::is_word_char(U'\u0301'));
    EXPECT_FALSE(tx::is_word_char(U'\U0001F600'));
    // The only mapping in this test that yields two characters; callers must loop over the result.
    EXPECT_EQ(tx::lower_char(U'\u0130'), U"i\u0307");
    EXPECT_EQ(tx::lower_char(U'\u03A3'), U"\u03C3");
    EXPECT_EQ(tx::lower_char(U'\u1E9E'), U"\u00DF");
    EXPECT_EQ(tx::lower_char(U'\U00010400'), U"\U00010428");  // Deseret, outside the BMP
    // A character without case comes back unchanged, never as an empty result.
    EXPECT_EQ(tx::lower_char(U'\U0001F600'), U"\U0001F600");
}

// ICU's full lower-casing of a character standing alone (no context, root
// locale) is the reference for every code point.
std::u32string text_icu_full_lower(char32_t c) {
    // Two units hold any code point, as a surrogate pair is the longest form.
    UChar source[2];
    int32_t length = 0;
    UBool error = false;
    // Writes one or two units and moves `length` on, so `length` is the exact source size handed
    // to ICU below.
    U16_APPEND(source, length, 2, static_cast<UChar32>(c), error);
    EXPECT_FALSE(error);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    // Returns the number of units in the result, which may be more than one character and bounds
    // the loop below.
    const int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
    std::u32string out;
    // Has no step of its own: U16_NEXT moves `i` by one unit, or by two for a surrogate pair, so
    // characters beyond U+FFFF are put together again before the comparison.
    for (int32_t i = 0; i < n;) {
        UChar32 l;
        U16_NEXT(lowered, i, n, l);
        out.push_back(static_cast<char32_t>(l));
    }
    return out;
}

TEST(SearchText, LowerCaseIsTheFullMappingForEveryCodePoint) {
    std::size_t differing = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are no characters by themselves, so they have no mapping to compare.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (tx::lower_char(c) != text_icu_full_lower(c)) {
            ++differing;
            // The cast is needed because C++20 deletes stream output of char32_t; it also lets
            // std::hex print the code point.
            ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(c);
            // Ends the run at the sixth difference, so a broken mapping does not print thousands
            // of failures.
            if (differing > 5) break;
        }
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
