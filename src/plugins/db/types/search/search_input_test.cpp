/*
 * Pins down how the global search request is read: which parts may be absent, how the array form
 * maps to fields, and the exact text of each refusal. Most tests go through one helper that parses
 * a literal and calls read_global_search_input. Requests that should carry nothing but a query are
 * compared whole with a value built by a second helper. The last two tests cover the parser's
 * handling of surrogate escapes and the written names of the kinds.
 */
#include "plugins/db/types/search/search_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bc::Json;
namespace st = bc::plugins::db::types::search;

// The text has to be valid JSON, so a failure returned from here comes from the record reader and
// not from the parser.
bc::Result<st::DbGlobalSearchInput> search_input_read(const char* text) {
    auto parsed = bc::json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return st::read_global_search_input(*parsed);
}

// The other three fields stay nullopt, so one == against this value also proves that nothing
// besides the query was set.
st::DbGlobalSearchInput search_input_only_query(std::string query) {
    st::DbGlobalSearchInput input;
    input.query = std::move(query);
    return input;
}

TEST(SearchInput, OnlyQueryLeavesEverythingAbsent) {
    auto input = search_input_read(R"({"query":"hello"})");
    ASSERT_TRUE(input.has_value()) << input.error().to_string();
    EXPECT_EQ(input->query, "hello");
    EXPECT_FALSE(input->filters);
    EXPECT_FALSE(input->limits);
    EXPECT_FALSE(input->max_text_length);
}

// Repeated ids and kinds keep their number and order, and the limits sit at both ends of the
// 32-bit range, 0 and 4294967295: reading neither removes duplicates nor clamps.
TEST(SearchInput, ReadsEveryField) {
    auto input = search_input_read(
        R"({"query":"q","filters":{"contextIds":["a","b","a"],"kinds":["canvasApp","canvasApp","context"],
            "includeArchived":true},"limits":{"contexts":0,"entities":4294967295},"maxTextLength":33})");
    ASSERT_TRUE(input.has_value()) << input.error().to_string();
    ASSERT_TRUE(input->filters);
    EXPECT_EQ(input->filters->context_ids, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(input->filters->kinds,
              (std::vector<st::DbSearchKind>{st::DbSearchKind::CanvasApp, st::DbSearchKind::CanvasApp,
                                             st::DbSearchKind::Context}));
    EXPECT_EQ(input->filters->include_archived, true);
    ASSERT_TRUE(input->limits);
    EXPECT_EQ(input->limits->contexts, 0u);
    EXPECT_EQ(input->limits->entities, 4294967295u);
    EXPECT_EQ(input->max_text_length, 33u);
}

TEST(SearchInput, NullCountsAsLeftOutAndUnknownKeysAreIgnored) {
    auto with_nulls = search_input_read(
        R"({"query":"q","filters":{"contextIds":null,"kinds":null,"includeArchived":null,"x":1},
            "limits":{"contexts":null,"entities":null,"y":[]},"maxTextLength":null,"z":{"deep":true}})");
    ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error().to_string();
    // The filters object was given, so the optional is present with empty members. An absent
    // optional would not equal a default DbSearchFilters, so this checks presence as well.
    EXPECT_EQ(with_nulls->filters, st::DbSearchFilters{});
    EXPECT_EQ(with_nulls->limits, st::DbSearchLimits{});
    EXPECT_FALSE(with_nulls->max_text_length);

    // Null for the whole object differs from an object of nulls: here filters and limits
    // themselves are absent.
    auto top_nulls = search_input_read(R"({"query":"q","filters":null,"limits":null,"maxTextLength":null})");
    ASSERT_TRUE(top_nulls.has_value());
    EXPECT_EQ(*top_nulls, search_input_only_query("q"));
}

TEST(SearchInput, ArrayFormMayEndAfterTheQuery) {
    auto short_form = search_input_read(R"(["q"])");
    ASSERT_TRUE(short_form.has_value()) << short_form.error().to_string();
    EXPECT_EQ(*short_form, search_input_only_query("q"));

    // One unknown kind deep inside the filters refuses the whole request, not just that entry.
    auto full = search_input_read(R"(["q", [["c"], ["note"]], [1], 40])");
    ASSERT_FALSE(full.has_value());  // "note" is no kind
    // Nested records may be arrays too: ["c"] is contextIds, ["canvasNote"] is kinds, false is
    // includeArchived, and in [1, 2] the 2 is entities.
    auto full_ok = search_input_read(R"(["q", [["c"], ["canvasNote"], false], [1, 2], 40])");
    ASSERT_TRUE(full_ok.has_value()) << full_ok.error().to_string();
    EXPECT_EQ(full_ok->filters->kinds, std::vector<st::DbSearchKind>{st::DbSearchKind::CanvasNote});
    EXPECT_EQ(full_ok->limits->entities, 2u);
    EXPECT_EQ(full_ok->max_text_length, 40u);
}

struct SearchInputRefusal {
    const char* json;
    const char* message;
};

// A missing query and a null one fail differently, since the field is not optional. Kinds match by
// exact case, so "Context" is unknown. For numbers the written form is judged as well as the
// range: 4294967296, one above the largest u32, is an invalid value, while 2.0 is an invalid type
// although it is whole.
TEST(SearchInput, RefusalsNameTheFault) {
    const std::vector<SearchInputRefusal> cases = {
        {R"({})", "missing field `query`"},
        {R"({"filters":{}})", "missing field `query`"},
        {R"({"query":null})", "invalid type: null, expected a string"},
        {R"({"query":5})", "invalid type: integer `5`, expected a string"},
        {R"(5)", "invalid type: integer `5`, expected struct DbGlobalSearchInput"},
        {R"("q")", "invalid type: string \"q\", expected struct DbGlobalSearchInput"},
        {R"({"query":"q","filters":3})", "invalid type: integer `3`, expected struct DbSearchFilters"},
        {R"({"query":"q","limits":"x"})", "invalid type: string \"x\", expected struct DbSearchLimits"},
        {R"({"query":"q","filters":{"kinds":["bogus"]}})",
         "unknown variant `bogus`, expected one of `context`, `canvasApp`, `canvasSplit`, `canvasNote`, "
         "`messengerChat`"},
        {R"({"query":"q","filters":{"kinds":["Context"]}})",
         "unknown variant `Context`, expected one of `context`, `canvasApp`, `canvasSplit`, `canvasNote`, "
         "`messengerChat`"},
        {R"({"query":"q","filters":{"includeArchived":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"query":"q","filters":{"contextIds":[1]}})", "invalid type: integer `1`, expected a string"},
        {R"({"query":"q","maxTextLength":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"query":"q","maxTextLength":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"query":"q","maxTextLength":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"query":"q","limits":{"contexts":-3}})", "invalid value: integer `-3`, expected u32"},
        {R"({"query":"q","limits":{"entities":2.0}})", "invalid type: floating point `2.0`, expected u32"},
        {R"(["q",null,null,40,1])", "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto input = search_input_read(c.json);
        ASSERT_FALSE(input.has_value()) << c.json;
        EXPECT_EQ(input.error().to_string(), c.message) << c.json;
    }
}

TEST(SearchInput, LoneSurrogateEscapesNeverReachTheReader) {
    // The request parser refuses them, so a query is always well-formed text.
    EXPECT_FALSE(bc::json::parse(R"({"query":"\ud800x"})").has_value());
    // A low surrogate on its own is refused just like a high one without its partner.
    EXPECT_FALSE(bc::json::parse(R"({"query":"\udc00"})").has_value());
    // The pair combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
    // UTF-8: F0 9F 98 80.
    auto pair = search_input_read(R"({"query":"\ud83d\ude00"})");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->query, "\xF0\x9F\x98\x80");
}

TEST(SearchInput, KindsAreWrittenAsTheirNames) {
    std::vector<std::string> names;
    // Walks the array of all kinds, so the expected list pins its order along with the names. Each
    // kind must be written as a JSON string for get<std::string> to succeed.
    for (auto kind : st::kAllSearchKinds) names.push_back(bc::json::write(kind).get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"context", "canvasApp", "canvasSplit", "canvasNote", "messengerChat"}));
}

}  // namespace
