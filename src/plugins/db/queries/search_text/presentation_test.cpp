/*
 * Checks how a matched candidate becomes display text, comparing exact strings, flags and
 * highlight ranges. Cases pair a candidate with a match, either written by hand or collected from
 * tokens, run build_presentation under a budget and read the result. In a hand-written match the
 * literals steer where the windows fall, while the occurrences become the highlights, so a test
 * can place the two independently. Later cases call the builder and the merge and slice helpers
 * directly. Expected offsets count UTF-16 units of the final text, so an ellipsis or separator put
 * in front of a match shifts its range.
 */
#include "plugins/db/queries/search_text/presentation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace pr = bc::plugins::db::queries::search::presentation;
namespace cd = bc::plugins::db::queries::search::candidate;
namespace tx = bc::plugins::db::queries::search::text;
using MF = bc::plugins::db::types::search::DbSearchMatchedField;
using Range = bc::plugins::db::types::search::DbSearchRange;
using Ranges = std::vector<Range>;

// UTF-8 bytes of U+2026: three bytes in the string but one UTF-16 unit, which is why the tests
// measure budgets with utf16_length and not with size().
const std::string kPresentationEllipsis = "\xE2\x80\xA6";

// 100 distinct-looking ASCII characters.
std::string presentation_ascii(std::size_t n = 100) {
    // The letters repeat after 26, so two windows shifted against each other by fewer than 26
    // units never compare equal. One byte is one unit here, so substr offsets double as UTF-16
    // offsets.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

cd::Candidate presentation_context(std::string title) {
    return cd::Candidate{"c1", {"c1", std::move(title), "#112233"}, cd::ContextData{1.0}};
}

// Takes the ranges as given, with no check that a literal is also an occurrence; several tests
// rely on the two lists differing.
cd::CandidateMatch presentation_match(Ranges occurrences, Ranges literals, MF field = MF::Title) {
    cd::CandidateMatch m;
    m.matched_fields = {field};
    m.score = 1.0;
    // An empty list leaves the field out of the map altogether, so the tests also cover a lookup
    // that finds no entry.
    if (!occurrences.empty()) m.occurrence_ranges[field] = std::move(occurrences);
    if (!literals.empty()) m.literal_ranges[field] = std::move(literals);
    return m;
}

// A match made the way the candidate decoder makes it.
cd::CandidateMatch presentation_decoded(const cd::Candidate& c, std::vector<MF> matched,
                                        const std::vector<std::string>& tokens) {
    // Has to run before `matched` is moved into the result below, since it still reads that list.
    auto found = tx::collect_literal_matches(cd::search_fields(c), matched, tokens);
    cd::CandidateMatch m;
    m.matched_fields = std::move(matched);
    m.score = 1.0;
    m.occurrence_ranges = std::move(found.occurrence_ranges);
    m.literal_ranges = std::move(found.literal_ranges);
    return m;
}

// Each range must be non-empty and lie on character boundaries. slice_utf16 leaves out a character
// it would have to split, so a prefix comes out shorter than asked when its end falls inside a
// pair: with a pair at [0, 2), a range starting at 1 would give length 0 instead of 1.
void presentation_expect_boundaries(const pr::Presentation& p) {
    for (const auto& r : p.ranges) {
        EXPECT_LT(r.start, r.end);
        EXPECT_EQ(tx::utf16_length(pr::slice_utf16(p.search_text, 0, r.start)), r.start);
        EXPECT_EQ(tx::utf16_length(pr::slice_utf16(p.search_text, 0, r.end)), r.end);
    }
}

TEST(SearchPresentation, WorkedExampleOneFocusRange) {
    const std::string s = presentation_ascii();
    // A highlight that crosses the window start is dropped; one inside moves.
    const auto p = pr::build_presentation(presentation_context(s),
                                          presentation_match({{36, 40}, {50, 55}, {60, 62}}, {{50, 55}}), 32);
    // Two outer ellipses leave 30 of the 32 units, 25 more than the literal needs: 12 go before it
    // and 13 after, giving the window [38, 68).
    EXPECT_EQ(p.search_text, kPresentationEllipsis + s.substr(38, 30) + kPresentationEllipsis);
    EXPECT_EQ(tx::utf16_length(p.search_text), 32u);
    EXPECT_TRUE(p.truncated_start);
    EXPECT_TRUE(p.truncated_end);
    // New position = old position - 38 + 1 for the leading ellipsis: 50 becomes 13 and 60 becomes
    // 23.
    EXPECT_EQ(p.ranges, (Ranges{{13, 18}, {23, 25}}));
    EXPECT_EQ(p.matched_fields, std::vector<MF>{MF::Title});
}

// The literals are passed in reverse order; the windows must still come out in text order.
TEST(SearchPresentation, WorkedExampleTwoFocusRangesAtBothEnds) {
    const std::string s = presentation_ascii();
    const auto p =
        pr::build_presentation(presentation_context(s), presentation_match({{0, 3}, {90, 95}}, {{90, 95}, {0, 3}}), 32);
    // Three ellipses and 8 literal units leave 21 units to share, 11 and 10. The first range has
    // no room before 0, so all 11 go after it and the window ends at 14; the second grows by 5 on
    // both sides to [85, 100).
    EXPECT_EQ(p.search_text, s.substr(0, 14) + kPresentationEllipsis + s.substr(85, 15));
    // Both windows reach an end of the text, so only the middle ellipsis is written: 14 + 1 + 15 =
    // 30, two below the budget.
    EXPECT_EQ(tx::utf16_length(p.search_text), 30u);
    // The flags speak of the two ends only, whatever stands between windows.
    EXPECT_FALSE(p.truncated_start);
    EXPECT_FALSE(p.truncated_end);
    // The second window starts at 15, after 14 units and one ellipsis, so 90 lands on 15 + (90 -
    // 85) = 20.
    EXPECT_EQ(p.ranges, (Ranges{{0, 3}, {20, 25}}));
}

TEST(SearchPresentation, ShortTextComesBackWholeWithMergedHighlights) {
    const auto c = presentation_context("Hello World hello");
    // The repeated field and the token "lo", which lies inside both hellos, must add neither extra
    // text nor extra highlights.
    const auto m = presentation_decoded(c, {MF::Title, MF::Title, MF::Title}, {"hello", "world", "lo"});
    const auto p = pr::build_presentation(c, m, 160);
    EXPECT_EQ(p.search_text, "Hello World hello");
    EXPECT_EQ(p.ranges, (Ranges{{0, 5}, {6, 11}, {12, 17}}));
    EXPECT_FALSE(p.truncated_start);
    EXPECT_FALSE(p.truncated_end);
    // Exactly the budget is still whole.
    EXPECT_EQ(pr::build_presentation(c, m, 17).search_text, "Hello World hello");
}

// With no literal there is nothing to centre on, so the text is cut from its start: 31 units plus
// the ellipsis fill the budget of 32.
TEST(SearchPresentation, LongTextWithoutLiteralShowsItsBeginning) {
    const std::string s = presentation_ascii();
    const auto p =
        pr::build_presentation(presentation_context(s), presentation_match({{20, 23}, {30, 32}, {29, 33}}, {}), 32);
    EXPECT_EQ(p.search_text, s.substr(0, 31) + kPresentationEllipsis);
    EXPECT_EQ(tx::utf16_length(p.search_text), 32u);
    EXPECT_FALSE(p.truncated_start);
    EXPECT_TRUE(p.truncated_end);
    // [30, 32) fits the window but not the cut; [29, 33) not even the window.
    EXPECT_EQ(p.ranges, (Ranges{{20, 23}}));
}

// A window that touches one end needs a single ellipsis, so 31 units of text fit where a window in
// the middle gets 30.
TEST(SearchPresentation, LiteralAtAnEndGetsAllContextOnTheOtherSide) {
    const std::string s = presentation_ascii();
    const auto at_start = pr::build_presentation(presentation_context(s), presentation_match({{0, 4}}, {{0, 4}}), 32);
    EXPECT_EQ(at_start.search_text, s.substr(0, 31) + kPresentationEllipsis);
    EXPECT_FALSE(at_start.truncated_start);
    EXPECT_TRUE(at_start.truncated_end);
    EXPECT_EQ(at_start.ranges, (Ranges{{0, 4}}));

    const auto at_end =
        pr::build_presentation(presentation_context(s), presentation_match({{96, 100}}, {{96, 100}}), 32);
    EXPECT_EQ(at_end.search_text, kPresentationEllipsis + s.substr(69));
    EXPECT_TRUE(at_end.truncated_start);
    EXPECT_FALSE(at_end.truncated_end);
    // The window starts at 69 behind one ellipsis: 96 - 69 + 1 = 28.
    EXPECT_EQ(at_end.ranges, (Ranges{{28, 32}}));
}

TEST(SearchPresentation, UnevenBudgetFavoursEarlierRangesAndTheSideAfter) {
    const std::string s = presentation_ascii();
    // needed 9, budget 31: extras 11, 10, 10; an odd extra puts 6 after.
    const auto p =
        pr::build_presentation(presentation_context(s),
                               presentation_match({{20, 22}, {60, 62}, {80, 81}}, {{20, 22}, {60, 62}, {80, 81}}), 40);
    // The extras give the windows [15, 28), [55, 67) and [75, 86). Their 13 + 12 + 11 units and
    // four ellipses use up the budget of 40 exactly.
    EXPECT_EQ(p.search_text, kPresentationEllipsis + s.substr(15, 13) + kPresentationEllipsis + s.substr(55, 12) +
                                 kPresentationEllipsis + s.substr(75, 11) + kPresentationEllipsis);
    EXPECT_EQ(tx::utf16_length(p.search_text), 40u);
    // Each range moves by the windows and ellipses before it; for the second, 1 + 13 + 1 + (60 -
    // 55) = 20.
    EXPECT_EQ(p.ranges, (Ranges{{6, 8}, {20, 22}, {33, 34}}));
}

TEST(SearchPresentation, HighlightInsideMergedWindowsSurvives) {
    const std::string s = presentation_ascii();
    // Windows [32, 51) and [42, 60) join; [45, 55) lies in neither alone.
    const auto p =
        pr::build_presentation(presentation_context(s), presentation_match({{45, 55}}, {{40, 42}, {50, 52}}), 40);
    // Overlapping windows become one stretch of 28 units with no ellipsis inside. The overlap is
    // not handed out again as context, so the result is 30 units long under a budget of 40.
    EXPECT_EQ(p.search_text, kPresentationEllipsis + s.substr(32, 28) + kPresentationEllipsis);
    EXPECT_EQ(p.ranges, (Ranges{{14, 24}}));
}

TEST(SearchPresentation, SurrogatePairAtAWindowEdgeIsDroppedWhole) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The window start 38 falls inside the pair at [37, 39).
    const std::string at_start = std::string(37, 'a') + emoji + std::string(61, 'b');
    const auto p1 = pr::build_presentation(presentation_context(at_start),
                                           presentation_match({{37, 39}, {50, 55}}, {{50, 55}}), 32);
    // Half a pair cannot be shown, so the text starts at 39 instead of 38. The highlight must
    // follow the text really kept: 50 - 39 + 1 = 12, where the planned window start would give 13.
    EXPECT_EQ(p1.search_text, kPresentationEllipsis + std::string(29, 'b') + kPresentationEllipsis);
    EXPECT_EQ(p1.ranges, (Ranges{{12, 17}}));
    presentation_expect_boundaries(p1);

    // The window end 68 falls inside the pair at [67, 69).
    const std::string at_end = std::string(67, 'a') + emoji + std::string(31, 'b');
    const auto p2 =
        pr::build_presentation(presentation_context(at_end), presentation_match({{50, 55}}, {{50, 55}}), 32);
    // The text stops at 67, before the pair, leaving 29 units of the planned 30.
    EXPECT_EQ(p2.search_text, kPresentationEllipsis + std::string(29, 'a') + kPresentationEllipsis);

    // An emoji that would end exactly at the budget leaves no half behind.
    const std::string cut = std::string(30, 'a') + emoji + std::string(20, 'c');
    const auto p3 = pr::build_presentation(presentation_context(cut), presentation_match({{30, 32}}, {}), 32);
    // The cut at 31 falls inside the pair at [30, 32), so the pair goes and its highlight with it;
    // the result is 31 units long.
    EXPECT_EQ(p3.search_text, std::string(30, 'a') + kPresentationEllipsis);
    EXPECT_TRUE(p3.ranges.empty());
}

TEST(SearchPresentation, EmojiBeforeAMatchMovesItsRangeByTwo) {
    const auto c = presentation_context("\xF0\x9F\x98\x80 Caf\xC3\xA9");
    const auto p = pr::build_presentation(c, presentation_decoded(c, {MF::Title}, {"caf\xC3\xA9"}), 160);
    // The emoji takes two units and the space one, so the match starts at 3. The accented letter
    // is two bytes but one unit, which puts the end at 7.
    EXPECT_EQ(p.ranges, (Ranges{{3, 7}}));
}

TEST(SearchPresentation, BytesThatAreNotUtf8ComeOutReplaced) {
    // The literal is split because a hex escape takes in every hex digit that follows it; unsplit,
    // the c and d would join \xFF.
    const auto c = presentation_context(
        "ab\xFF"
        "cd \xF0\x9F");
    const auto p = pr::build_presentation(c, presentation_decoded(c, {MF::Title}, {"cd"}), 160);
    EXPECT_EQ(p.search_text,
              "ab\xEF\xBF\xBD"
              "cd \xEF\xBF\xBD");
    // The stray byte becomes one replacement character of one unit, so "cd" starts at 3. The
    // incomplete sequence at the end also becomes a single one, for 7 units in total.
    EXPECT_EQ(p.ranges, (Ranges{{3, 5}}));
    EXPECT_EQ(tx::utf16_length(p.search_text), 7u);
}

TEST(SearchPresentation, FinalCutAddsNoSecondEllipsis) {
    const std::string s = presentation_ascii();
    // The focus ranges alone need 42 units: the cut at 21 ends on the ellipsis
    // between the windows.
    const auto p = pr::build_presentation(presentation_context(s),
                                          presentation_match({{0, 5}, {40, 45}}, {{0, 20}, {40, 60}}), 22);
    // Here the kept 21 units already end in an ellipsis, so the text stays one unit below the
    // budget.
    EXPECT_EQ(p.search_text, s.substr(0, 20) + kPresentationEllipsis);
    EXPECT_TRUE(p.truncated_end);
    EXPECT_FALSE(p.truncated_start);
    EXPECT_EQ(p.ranges, (Ranges{{0, 5}}));

    const auto wider = pr::build_presentation(presentation_context(s),
                                              presentation_match({{0, 5}, {40, 45}}, {{0, 20}, {40, 60}}), 32);
    // The cut at 31 now falls inside the second window, after 20 + 1 + 10 units, and there an
    // ellipsis is added.
    EXPECT_EQ(wider.search_text, s.substr(0, 20) + kPresentationEllipsis + s.substr(40, 10) + kPresentationEllipsis);
    EXPECT_EQ(tx::utf16_length(wider.search_text), 32u);
    EXPECT_EQ(wider.ranges, (Ranges{{0, 5}, {21, 26}}));
}

TEST(SearchPresentation, SnippetsStayWithinEveryBudget) {
    std::string text;
    // Mixes characters of one and two units, 110 units in all, so window edges and cuts can fall
    // inside pairs. Of the budgets below, only 500 holds the whole text.
    for (int i = 0; i < 60; ++i) text += i % 7 == 0 ? "\xF0\x9F\x98\x80" : i % 5 == 0 ? "\xD0\x96" : "x ";
    const auto c = presentation_context(text);
    const auto m = presentation_decoded(c, {MF::Title}, {"x"});
    for (std::uint32_t budget : {0u, 1u, 2u, 3u, 5u, 32u, 33u, 40u, 77u, 500u}) {
        const auto p = pr::build_presentation(c, m, budget);
        EXPECT_LE(tx::utf16_length(p.search_text), budget) << budget;
        presentation_expect_boundaries(p);
        // Strictly less, because highlights that touch must have been joined into one.
        for (std::size_t i = 1; i < p.ranges.size(); ++i) EXPECT_LT(p.ranges[i - 1].end, p.ranges[i].start);
    }
}

cd::Candidate presentation_app(std::string name, std::string url, std::optional<std::string> icon = {}) {
    return cd::Candidate{"a1",
                         {"c1", "Ctx", "#000000"},
                         cd::CanvasAppData{std::move(name), std::move(url), std::move(icon)}};
}

cd::Candidate presentation_split() {
    return cd::Candidate{"s1",
                         {"c1", "Ctx", "#000000"},
                         cd::CanvasSplitData{"l1", "r1", "Mail", "mail.com", "Docs", "docs.io"}};
}

// A field that did not match is left out together with its separator. When neither name nor url
// matched, the result is wholly empty.
TEST(SearchPresentation, CanvasAppShowsOnlyItsMatchedFields) {
    const auto both = presentation_app("Mail", "mail.google.com");
    const auto p =
        pr::build_presentation(both, presentation_decoded(both, {MF::Name, MF::Url}, {"mail", "google"}), 160);
    EXPECT_EQ(p.search_text, "Mail \xC2\xB7 mail.google.com");
    EXPECT_EQ(p.matched_fields, (std::vector<MF>{MF::Name, MF::Url}));
    // The url begins at 7, after the four units of the name and three of the separator, so its
    // matches at 0 and 5 move to 7 and 12.
    EXPECT_EQ(p.ranges, (Ranges{{0, 4}, {7, 11}, {12, 18}}));

    const auto url_only = pr::build_presentation(both, presentation_decoded(both, {MF::Url}, {"google"}), 160);
    EXPECT_EQ(url_only.search_text, "mail.google.com");
    EXPECT_EQ(url_only.matched_fields, std::vector<MF>{MF::Url});
    EXPECT_EQ(url_only.ranges, (Ranges{{5, 11}}));

    const auto neither = pr::build_presentation(both, presentation_match({}, {}, MF::Content), 160);
    EXPECT_EQ(neither, pr::Presentation{});
}

TEST(SearchPresentation, SplitSidesShowNameUnlessOnlyTheUrlMatched) {
    const auto split = presentation_split();
    const auto right_url = pr::build_presentation(split, presentation_decoded(split, {MF::RightUrl}, {"docs"}), 160);
    // The left name is shown although it did not match, but is not recorded as matched. On the
    // right only the url matched, so it takes the place of the name.
    EXPECT_EQ(right_url.search_text, "Mail | docs.io");
    EXPECT_EQ(right_url.matched_fields, std::vector<MF>{MF::RightUrl});
    EXPECT_EQ(right_url.ranges, (Ranges{{7, 11}}));

    // matchedFields follow the text, not the tokens.
    const auto three = pr::build_presentation(
        split, presentation_decoded(split, {MF::LeftUrl, MF::RightName, MF::LeftName}, {"com", "docs", "mai"}), 160);
    EXPECT_EQ(three.search_text, "Mail \xC2\xB7 mail.com | Docs");
    EXPECT_EQ(three.matched_fields, (std::vector<MF>{MF::LeftName, MF::LeftUrl, MF::RightName}));
    // The left url starts at 7 and the right name at 18, so "com" at 5 in the url becomes 12.
    EXPECT_EQ(three.ranges, (Ranges{{0, 3}, {7, 10}, {12, 15}, {18, 22}}));
}

TEST(SearchPresentation, NoteChatAndContextAlwaysRecordTheirField) {
    const cd::Candidate note{"n1", {"c1", "Ctx", "#000000"}, cd::CanvasNoteData{"Buy milk"}};
    const auto np = pr::build_presentation(note, presentation_match({{4, 8}}, {{4, 8}}, MF::Content), 160);
    EXPECT_EQ(np.search_text, "Buy milk");
    EXPECT_EQ(np.matched_fields, std::vector<MF>{MF::Content});
    EXPECT_EQ(np.ranges, (Ranges{{4, 8}}));

    const cd::Candidate chat{"m1",
                             {"c1", "Ctx", "#000000"},
                             cd::MessengerChatData{"x1", "Family",
                                                   bc::plugins::db::types::search::DbSearchMessenger::Telegram}};
    // The match names Content, a field a chat does not show; the title is displayed and recorded
    // all the same.
    const auto cp = pr::build_presentation(chat, presentation_match({}, {}, MF::Content), 160);
    EXPECT_EQ(cp.search_text, "Family");
    EXPECT_EQ(cp.matched_fields, std::vector<MF>{MF::Title});
    EXPECT_TRUE(cp.ranges.empty());

    const auto ctx = pr::build_presentation(presentation_context("Work"), presentation_match({}, {}, MF::Content), 160);
    EXPECT_EQ(ctx.search_text, "Work");
    EXPECT_EQ(ctx.matched_fields, std::vector<MF>{MF::Title});
}

TEST(SearchPresentation, HighlightsOfDifferentFieldsThatTouchBecomeOne) {
    pr::PresentationBuilder b;
    const Ranges name_ranges = {{0, 3}};
    const Ranges url_ranges = {{0, 2}};
    // Empty separators make the fields adjoin, so the url's [0, 2) becomes [3, 5) right behind [0,
    // 3). Tagged ranges stay apart by field; only the final highlights, which carry no field, are
    // joined.
    b.push_field(MF::Name, "abc", &name_ranges, nullptr, "", true);
    b.push_field(MF::Url, "de", &url_ranges, nullptr, "", true);
    // A second push of Name adds its text but no second entry in matched_fields; null range lists
    // mean no highlights.
    b.push_field(MF::Name, "f", nullptr, nullptr, "", true);
    EXPECT_EQ(b.matched_fields, (std::vector<MF>{MF::Name, MF::Url}));
    const auto p = pr::window_presentation(std::move(b).finish(), 100);
    EXPECT_EQ(p.search_text, "abcdef");
    EXPECT_EQ(p.ranges, (Ranges{{0, 5}}));
}

TEST(SearchPresentation, MergeRanges) {
    struct Row {
        Ranges in;
        Ranges out;
    };
    // Ranges that touch are joined, as [0, 2) and [2, 3); a gap of one unit, as between [0, 1) and
    // [2, 3), keeps them apart.
    const std::vector<Row> rows = {
        {{}, {}},
        {{{5, 7}, {0, 2}, {2, 3}}, {{0, 3}, {5, 7}}},
        {{{0, 5}, {1, 2}}, {{0, 5}}},
        {{{3, 4}, {3, 4}}, {{3, 4}}},
        {{{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}},
    };
    for (const auto& r : rows) EXPECT_EQ(pr::merge_ranges(r.in), r.out);

    using T = pr::TaggedRange;
    EXPECT_EQ(pr::merge_tagged_ranges({{0, 3, MF::Name}, {2, 5, MF::Name}}), (std::vector<T>{{0, 5, MF::Name}}));
    EXPECT_EQ(pr::merge_tagged_ranges({{3, 5, MF::Url}, {0, 3, MF::Name}}),
              (std::vector<T>{{0, 3, MF::Name}, {3, 5, MF::Url}}));
    // A Url range sorts between the two Name ranges here, and all three are expected back
    // unchanged.
    EXPECT_EQ(pr::merge_tagged_ranges({{2, 6, MF::Name}, {1, 2, MF::Url}, {0, 3, MF::Name}}),
              (std::vector<T>{{0, 3, MF::Name}, {1, 2, MF::Url}, {2, 6, MF::Name}}));
}

TEST(SearchPresentation, SliceUtf16KeepsWholeCharactersOnly) {
    struct Row {
        const char* text;
        std::uint32_t start;
        std::uint32_t end;
        const char* out;
    };
    // The pair fills units [1, 3), so an edge at 2 drops it from either side. An end past the text
    // is cut to its length, and a start at or beyond the end gives an empty string.
    const std::vector<Row> rows = {
        {"a\xF0\x9F\x98\x80"
         "b",
         0, 4,
         "a\xF0\x9F\x98\x80"
         "b"},
        {"a\xF0\x9F\x98\x80"
         "b",
         0, 2, "a"},
        {"a\xF0\x9F\x98\x80"
         "b",
         1, 3, "\xF0\x9F\x98\x80"},
        {"a\xF0\x9F\x98\x80"
         "b",
         2, 4, "b"},
        {"a\xF0\x9F\x98\x80"
         "b",
         0, 100,
         "a\xF0\x9F\x98\x80"
         "b"},
        {"abc", 3, 3, ""},
        {"abc", 2, 1, ""},
        {"\xD0\x96\xC3\xA9x", 1, 3, "\xC3\xA9x"},
        {"a\xFF"
         "b",
         0, 3,
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& r : rows) EXPECT_EQ(pr::slice_utf16(r.text, r.start, r.end), r.out) << r.text;
}

}  // namespace
