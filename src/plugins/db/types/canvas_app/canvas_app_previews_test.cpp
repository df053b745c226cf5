/*
 * Tests the JSON forms of the previews records. Input is parsed to a JSON value and then read into
 * the record, so a refusal comes from the record's reader and not from the parser; output is
 * written and compared as exact text.
 */
#include "plugins/db/types/canvas_app/canvas_app_previews.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace bc::plugins::db::types {
namespace {

TEST(CanvasAppPreviewsInput, ReadsObjectsAndPairsAndRefusesOtherShapes) {
    using Input = CanvasAppPreviewsByContextInput;
    struct Case {
        std::string text;
        std::optional<Input> read;
        std::string error;
    };
    // An object may leave out the limit or give null, and its unknown keys are skipped; an array
    // is positional and needs both elements, so no limit must be written as null there. A negative
    // limit such as -3 passes through unchanged. The integer 9223372036854775807 is the largest
    // that fits, and one more is refused as an invalid value, not as an invalid type.
    const std::vector<Case> cases = {
        {R"({"contextId":"c"})", Input{"c", std::nullopt}, ""},
        {R"({"contextId":"c","limit":null})", Input{"c", std::nullopt}, ""},
        {R"({"contextId":"c","limit":-3,"other":[1]})", Input{"c", -3}, ""},
        {R"({"contextId":"c","limit":9223372036854775807})", Input{"c", INT64_MAX}, ""},
        {R"(["c",7])", Input{"c", 7}, ""},
        {R"(["c",null])", Input{"c", std::nullopt}, ""},
        {R"({"limit":3})", std::nullopt, "missing field `contextId`"},
        {R"({"contextId":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"contextId":"c","limit":2.5})", std::nullopt, "invalid type: floating point `2.5`, expected i64"},
        {R"({"contextId":"c","limit":"3"})", std::nullopt, "invalid type: string \"3\", expected i64"},
        {R"({"contextId":"c","limit":9223372036854775808})", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"(["c"])", std::nullopt, "invalid length 1, expected struct CanvasAppPreviewsByContextInput with 2 elements"},
        {R"(["c",1,2])", std::nullopt, "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed.has_value());
        auto read = json::read<Input>(*parsed);
        // A present record means that the read must succeed; without one the error text is
        // compared.
        if (c.read) {
            ASSERT_TRUE(read.has_value()) << read.error().to_string();
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
}

TEST(CanvasAppPreviewsOutput, IsWrittenCompactlyWithItsKeysInOrder) {
    const CanvasAppPreviewsByContextOutput output{{{"c1", "a1", "icon.png"}, {"c1", "a2", ""}}};
    EXPECT_EQ(json::dump(json::write(output)), R"({"previewApps":[{"contextId":"c1","appId":"a1","icon":"icon.png"},)"
                                               R"({"contextId":"c1","appId":"a2","icon":""}]})");
    // No apps gives an empty array; the key is still written.
    EXPECT_EQ(json::dump(json::write(CanvasAppPreviewsByContextOutput{})), R"({"previewApps":[]})");
}

}  // namespace
}  // namespace bc::plugins::db::types
