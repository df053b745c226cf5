/*
 * Runs the tooltip readers and the writer over small JSON texts and compares values and complete
 * failure texts. Each table row holds either an expected value or an expected reason, and the loop
 * picks its branch by whether the value is present. Since the reasons are compared whole, a change
 * of wording in the shared reader shows up here.
 */
#include "types/tooltip.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using bc::types::tooltip::Tooltip;
using bc::types::tooltip::TooltipPosition;

// Covers both accepted shapes and the edges of the id: 2147483647 is the largest 32-bit value and
// is read, while 2147483648 is refused as no i32. An extra "label" is ignored, but does not make
// up for a missing "id".
TEST(TooltipRecord, ReadsObjectOrOneElementArrayWithExactReasons) {
    struct Case {
        const char* json;
        // Empty for a row that must fail; only then is the error text compared.
        std::optional<Tooltip> tooltip;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":3})", Tooltip{3}, ""},
        {R"({"id":2147483647,"label":"x"})", Tooltip{2147483647}, ""},
        {R"([7])", Tooltip{7}, ""},
        {R"({"id":1,"id":2})", std::nullopt, "duplicate field `id`"},
        {R"({})", std::nullopt, "missing field `id`"},
        {R"({"label":"x"})", std::nullopt, "missing field `id`"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Tooltip with 1 element"},
        {R"([1,2])", std::nullopt, "invalid length 2, expected fewer elements in array"},
        {R"({"id":"1"})", std::nullopt, R"(invalid type: string "1", expected i32)"},
        {R"({"id":2147483648})", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct Tooltip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Kept as written, so that a repeated key reaches the reader.
        auto parsed = bc::json::parse_keep_duplicates(c.json);
        // Stops the test here on bad JSON, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        auto read = bc::types::tooltip::read_tooltip(*parsed);
        if (c.tooltip) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, *c.tooltip);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
}

TEST(TooltipRecord, WritesTheIdObject) {
    EXPECT_EQ(bc::json::dump(bc::types::tooltip::write_tooltip(Tooltip{1})), R"({"id":1})");
}

// Names are case-sensitive, so "Top" is refused. A map with the name as its key and null as its
// value reads like the plain string.
TEST(TooltipPositionRead, FiveLowercaseNamesAndTheReadersReasons) {
    struct Case {
        const char* json;
        std::optional<TooltipPosition> position;
        const char* error;
    };
    const Case cases[] = {
        {R"("top")", TooltipPosition::Top, ""},
        {R"("bottom")", TooltipPosition::Bottom, ""},
        {R"("left")", TooltipPosition::Left, ""},
        {R"("right")", TooltipPosition::Right, ""},
        {R"("cursor")", TooltipPosition::Cursor, ""},
        {R"({"top":null})", TooltipPosition::Top, ""},
        {R"("Top")", std::nullopt, "unknown variant `Top`, expected one of `top`, `bottom`, `left`, `right`, `cursor`"},
        {R"("middle")", std::nullopt,
         "unknown variant `middle`, expected one of `top`, `bottom`, `left`, `right`, `cursor`"},
        {R"(1)", std::nullopt, "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The plain parser is enough here, as no row repeats a key.
        auto parsed = bc::json::parse(c.json);
        ASSERT_TRUE(parsed);
        auto read = bc::types::tooltip::read_position(*parsed);
        if (c.position) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, *c.position);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
}

}  // namespace
