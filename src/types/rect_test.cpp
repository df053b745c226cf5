/*
 * Checks how a Rect is read from JSON, both alone and inside a vector. The first test runs a table
 * of texts through bc::json::parse and read_rect, then compares either the values or the exact
 * reason of the refusal. The second skips read_rect and calls the generic reader, to show that
 * nesting changes neither the result nor the reason.
 */
#include "types/rect.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace {

// One text to read and its expected outcome; whether rect holds a value decides which of the two
// outcomes is checked.
struct RectTestCase {
    const char* json;
    // Either the values read or the exact reason of the refusal.
    std::optional<bc::types::rect::Rect> rect;
    // Compared only when rect is empty, so the rows that succeed leave it as "".
    const char* error;
};

TEST(RectRead, ObjectAndArrayFormsAndExactReasons) {
    using bc::types::rect::Rect;
    // When several fields are missing, the first in declaration order is named: {"x":1,"height":2}
    // lacks y and width and reports `y`. An i32 ends at -2147483648 and 2147483647, and one step
    // past either end is an "invalid value", whereas a number written with a fraction, even 10.0,
    // is an "invalid type". Too short an array names the record, too long a one does not.
    const RectTestCase cases[] = {
        {R"({"x":10,"y":20,"width":300,"height":200})", Rect{10, 20, 300, 200}, ""},
        {R"([10,20,300,200])", Rect{10, 20, 300, 200}, ""},
        {R"({"height":200,"width":300,"y":20,"x":10})", Rect{10, 20, 300, 200}, ""},
        {R"({"x":10,"y":20,"width":300,"height":200,"scale":2})", Rect{10, 20, 300, 200}, ""},
        {R"({"x":-5,"y":-7,"width":0,"height":0})", Rect{-5, -7, 0, 0}, ""},
        {R"([-2147483648,2147483647,0,1])", Rect{-2147483648, 2147483647, 0, 1}, ""},
        {R"({"x":10,"y":20,"width":300})", std::nullopt, "missing field `height`"},
        {R"({"height":200,"scale":1})", std::nullopt, "missing field `x`"},
        {R"({"x":1,"height":2})", std::nullopt, "missing field `y`"},
        {R"([10,20,300])", std::nullopt, "invalid length 3, expected struct Rect with 4 elements"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Rect with 4 elements"},
        {R"([1,2,3,4,5])", std::nullopt, "invalid length 5, expected fewer elements in array"},
        {R"("10,20,300,200")", std::nullopt, R"(invalid type: string "10,20,300,200", expected struct Rect)"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct Rect"},
        {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct Rect"},
        {R"({"x":1.5,"y":20,"width":300,"height":200})", std::nullopt,
         "invalid type: floating point `1.5`, expected i32"},
        {R"({"x":10.0,"y":20,"width":300,"height":200})", std::nullopt,
         "invalid type: floating point `10.0`, expected i32"},
        {R"([1,2,3,2.5])", std::nullopt, "invalid type: floating point `2.5`, expected i32"},
        {R"({"x":2147483648,"y":20,"width":300,"height":200})", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"x":1,"y":-2147483649,"width":300,"height":200})", std::nullopt,
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"x":1,"y":2,"width":"300","height":200})", std::nullopt, R"(invalid type: string "300", expected i32)"},
        {R"({"x":null,"y":2,"width":3,"height":4})", std::nullopt, "invalid type: null, expected i32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = bc::json::parse(c.json);
        // Stops the test before *parsed is dereferenced; a text that does not parse would be a
        // mistake in the table, not a refusal by the reader.
        ASSERT_TRUE(parsed);
        auto rect = bc::types::rect::read_rect(*parsed);
        if (c.rect) {
            ASSERT_TRUE(rect) << rect.error().to_string();
            EXPECT_EQ(*rect, *c.rect);
        } else {
            // Must hold before error() is read in the next check.
            ASSERT_FALSE(rect);
            EXPECT_EQ(rect.error().to_string(), c.error);
        }
    }
}

TEST(RectRead, NestedInAnArgumentRecordThroughTheGenericReader) {
    // The dispatcher reads arguments generically; a Rect inside a vector reads
    // the same way and its reason comes through unchanged.
    auto ok = bc::json::read<std::vector<bc::types::rect::Rect>>(
        *bc::json::parse(R"([[1,2,3,4],{"x":5,"y":6,"width":7,"height":8}])"));
    // Guards the access through ok below; the second element is the one compared because it uses
    // the object form, after an array form at index 0.
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(1), (bc::types::rect::Rect{5, 6, 7, 8}));
    // The inner array is one value short, and the reason speaks of Rect alone, with no mention of
    // the vector or the index.
    auto bad = bc::json::read<std::vector<bc::types::rect::Rect>>(*bc::json::parse(R"([[1,2,3]])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid length 3, expected struct Rect with 4 elements");
}

}  // namespace
