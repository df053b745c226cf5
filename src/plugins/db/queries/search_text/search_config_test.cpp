/*
 * Runs request JSON through parsing, input reading and build_search_config, then compares the
 * resulting settings or the refusal text. The tests take the first two steps to succeed, so a
 * refusal seen in them comes from the build step. Defaults, clamping and the dropping of repeats
 * are checked on the finished SearchConfig. The UUID check is also called on its own, because its
 * messages carry lengths and positions that need many small cases.
 */
#include "plugins/db/queries/search_text/search_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace qs = bc::plugins::db::queries::search;
namespace st = bc::plugins::db::types::search;
using K = st::DbSearchKind;

// Lower case and hyphenated on purpose: the repeats test sets it against the same digits in
// capitals.
constexpr const char* kSearchConfigUuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// `json` must parse and must read as a valid input: both checks are non-fatal, and the results are
// dereferenced right after them. The builder's Result is returned unopened so that callers can
// look at refusals as well as at settings.
bc::Result<qs::SearchConfig> search_config_from(const char* json) {
    auto parsed = bc::json::parse(json);
    EXPECT_TRUE(parsed.has_value()) << json;
    auto input = st::read_global_search_input(*parsed);
    EXPECT_TRUE(input.has_value()) << json;
    return qs::build_search_config(*input);
}

TEST(SearchConfig, OnlyQueryGivesTheDefaults) {
    auto config = search_config_from(R"({"query":"x"})");
    ASSERT_TRUE(config.has_value());
    // With no kinds filter these five are searched, and the comparison fixes their order too.
    EXPECT_EQ(config->kinds,
              (std::vector<K>{K::Context, K::CanvasApp, K::CanvasSplit, K::CanvasNote, K::MessengerChat}));
    // Tests for absence, not emptiness: an absent list searches every context, while a present
    // empty one searches nothing.
    EXPECT_FALSE(config->context_ids);
    EXPECT_EQ(config->context_limit, 10u);
    EXPECT_EQ(config->entity_limit, 30u);
    EXPECT_EQ(config->max_text_length, 160u);
    EXPECT_FALSE(config->include_archived);

    // Nulls and empty records change nothing.
    for (const char* same : {R"({"query":"x","filters":null,"limits":null,"maxTextLength":null})",
                             R"({"query":"x","filters":{"contextIds":null,"kinds":null},"limits":{}})"}) {
        auto other = search_config_from(same);
        ASSERT_TRUE(other.has_value()) << same;
        // Compares whole configs through the defaulted equality, so a member added to SearchConfig
        // is covered here without a new line.
        EXPECT_EQ(*other, *config) << same;
    }
}

// One request and the three numbers it must lead to. Rows list the untouched values too, so
// clamping one number is shown to leave the others at their defaults.
struct SearchConfigClamp {
    const char* json;
    std::uint32_t contexts;
    std::uint32_t entities;
    std::uint32_t text;
};

TEST(SearchConfig, LimitsAndBudgetAreClamped) {
    // The values sit on each bound and just past it. The text length is held between 32 and 500,
    // so 5 becomes 32 and 501 becomes 500. The two limits have only an upper bound: 0 stays 0,
    // while 26 contexts become 25 and 101 entities become 100. 4294967295 is the largest 32-bit
    // value and must come down to 500 without wrapping.
    const std::vector<SearchConfigClamp> cases = {
        {R"({"query":"x","maxTextLength":0})", 10, 30, 32},
        {R"({"query":"x","maxTextLength":5})", 10, 30, 32},
        {R"({"query":"x","maxTextLength":32})", 10, 30, 32},
        {R"({"query":"x","maxTextLength":33})", 10, 30, 33},
        {R"({"query":"x","maxTextLength":500})", 10, 30, 500},
        {R"({"query":"x","maxTextLength":501})", 10, 30, 500},
        {R"({"query":"x","maxTextLength":4294967295})", 10, 30, 500},
        {R"({"query":"x","limits":{"contexts":0}})", 0, 30, 160},
        {R"({"query":"x","limits":{"contexts":25}})", 25, 30, 160},
        {R"({"query":"x","limits":{"contexts":26}})", 25, 30, 160},
        {R"({"query":"x","limits":{"contexts":1000}})", 25, 30, 160},
        {R"({"query":"x","limits":{"entities":0}})", 10, 0, 160},
        {R"({"query":"x","limits":{"entities":100}})", 10, 100, 160},
        {R"({"query":"x","limits":{"entities":101}})", 10, 100, 160},
        {R"({"query":"x","limits":{"contexts":3,"entities":4}})", 3, 4, 160},
    };
    for (const auto& c : cases) {
        auto config = search_config_from(c.json);
        ASSERT_TRUE(config.has_value()) << c.json;
        EXPECT_EQ(config->context_limit, c.contexts) << c.json;
        EXPECT_EQ(config->entity_limit, c.entities) << c.json;
        EXPECT_EQ(config->max_text_length, c.text) << c.json;
    }
}

TEST(SearchConfig, KindsKeepFirstOccurrencesAndMayBeEmpty) {
    // canvasApp keeps its place at index 0 and is dropped at 1 and 3, which leaves two kinds. The
    // result follows the request, not the default order, where Context comes first.
    auto repeated =
        search_config_from(R"({"query":"x","filters":{"kinds":["canvasApp","canvasApp","context","canvasApp"]}})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(repeated->kinds, (std::vector<K>{K::CanvasApp, K::Context}));
    // An empty list is kept as a choice of no kinds; only a null or missing one falls back to the
    // defaults.
    auto empty = search_config_from(R"({"query":"x","filters":{"kinds":[]}})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->kinds.empty());
}

TEST(SearchConfig, OnlyATrueFlagIncludesArchived) {
    struct Row {
        const char* json;
        bool include;
    };
    // Null and a missing key must both end as false, the same as an explicit false.
    for (const Row& r : {Row{R"({"query":"x","filters":{"includeArchived":true}})", true},
                         Row{R"({"query":"x","filters":{"includeArchived":false}})", false},
                         Row{R"({"query":"x","filters":{"includeArchived":null}})", false},
                         Row{R"({"query":"x","filters":{}})", false}}) {
        auto config = search_config_from(r.json);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->include_archived, r.include) << r.json;
    }
}

// Builds the request through the JSON type, so ids are quoted by it. An empty `ids` must come out
// as an empty array, not as null, because the last part of the repeats test depends on the list
// being present.
std::string search_config_with_ids(const std::vector<std::string>& ids) {
    bc::Json j = {{"query", "x"}, {"filters", {{"contextIds", ids}}}};
    return j.dump();
}

TEST(SearchConfig, AtMostOneHundredContextIdsCountedWithRepeats) {
    // Exactly 100 is still accepted, and the 100 equal texts then shrink to one. The c_str()
    // pointer stays valid because the temporary string lives until the end of the full expression.
    auto hundred = search_config_from(search_config_with_ids(std::vector<std::string>(100, kSearchConfigUuid)).c_str());
    ASSERT_TRUE(hundred.has_value());
    EXPECT_EQ(hundred->context_ids, std::vector<std::string>{kSearchConfigUuid});

    // These 101 ids would also shrink to one, so the refusal shows that the limit looks at the
    // list as given.
    auto too_many =
        search_config_from(search_config_with_ids(std::vector<std::string>(101, kSearchConfigUuid)).c_str());
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().to_string(), "global search accepts at most 100 context IDs");

    // The count is checked before the ids themselves.
    auto too_many_bad = search_config_from(search_config_with_ids(std::vector<std::string>(101, "nope")).c_str());
    ASSERT_FALSE(too_many_bad.has_value());
    EXPECT_EQ(too_many_bad.error().to_string(), "global search accepts at most 100 context IDs");
}

TEST(SearchConfig, RepeatsAreDroppedByTextKeepingOrderAndForm) {
    // The same UUID as the shared constant, in capitals. Repeats are compared as text, not as UUID
    // values, so four ids go in and three come out: only the last, an exact copy of the first, is
    // dropped.
    const std::string upper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const std::string other = "00000000-0000-0000-0000-000000000001";
    auto config =
        search_config_from(search_config_with_ids({kSearchConfigUuid, other, upper, kSearchConfigUuid}).c_str());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->context_ids, (std::vector<std::string>{kSearchConfigUuid, other, upper}));

    auto empty = search_config_from(search_config_with_ids({}).c_str());
    ASSERT_TRUE(empty.has_value());
    // Must be fatal, since the next line looks inside the optional.
    ASSERT_TRUE(empty->context_ids);
    EXPECT_TRUE(empty->context_ids->empty());
}

TEST(SearchConfig, FirstNonUuidIsRefusedWithTheReadersMessage) {
    // The first id passes and the second stops the build, so "also bad" must not appear in the
    // error.
    auto config = search_config_from(search_config_with_ids({kSearchConfigUuid, "not-a-uuid", "also bad"}).c_str());
    ASSERT_FALSE(config.has_value());
    // contexts() holds only the outer message; to_string() appends the cause after a colon. The
    // cause reports 10, the length of "not-a-uuid".
    EXPECT_EQ(config.error().contexts(),
              std::vector<std::string>{"global search context ID is not a UUID: not-a-uuid"});
    EXPECT_EQ(
        config.error().to_string(),
        "global search context ID is not a UUID: not-a-uuid: invalid length: expected 32 or 36 characters, found 10");
}

struct SearchConfigUuidCase {
    const char* text;
    const char* error;  // nullptr: accepted
};

TEST(SearchConfig, UuidTextForms) {
    // Length is checked first and counted in bytes, braces included, so "{}" is reported as 2.
    // Positions count from 1: the `g` that ends a 36-character text is at 36. The text whose first
    // hyphen has moved to the end still has 36 characters, so it passes the length check and fails
    // at 9. In the last but one row, 30 digits and a two-byte character make 32 bytes, and the
    // first byte that is not ASCII is reported as a number.
    const std::vector<SearchConfigUuidCase> cases = {
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", nullptr},
        {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", nullptr},
        {"3f2504e04f8911d39a0c0305e82c3301", nullptr},
        {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", nullptr},
        {"{3f2504e04f8911d39a0c0305e82c3301}", nullptr},
        {"{}", "invalid length: expected 32 or 36 characters, found 2"},
        {"", "invalid length: expected 32 or 36 characters, found 0"},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c330", "invalid length: expected 32 or 36 characters, found 35"},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301 ", "invalid length: expected 32 or 36 characters, found 37"},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c330g", "invalid character: expected a hexadecimal digit, found `g` at 36"},
        {"3f2504e0_4f89-11d3-9a0c-0305e82c3301", "invalid group: expected `-` at 9, found `_`"},
        {"3f2504e04f89-11d3-9a0c-0305e82c3301-", "invalid group: expected `-` at 9, found `4`"},
        {"3f2504e04f8911d39a0c0305e82c33\xC3\xA9",
         "invalid character: expected a hexadecimal digit, found byte 0xc3 at 31"},
        {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301", "invalid length: expected 32 or 36 characters, found 37"},
    };
    for (const auto& c : cases) {
        auto r = qs::check_uuid_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.text;
        } else {
            // Fatal because error() may be read only from a failed result.
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        }
    }
}

}  // namespace
