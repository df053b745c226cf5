#include "types/canvas_geometry.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace bc::types::canvas_geometry;

TEST(CanvasGeometry, ValuesToTheLastDigit) {
    const CanvasGeometry& g = canvas_geometry();
    EXPECT_EQ(g.app.x, 0.3351851851851852);
    EXPECT_EQ(g.app.y, 0.32);
    EXPECT_EQ(g.note.x, 0.16666666666666666);
    EXPECT_EQ(g.note.y, 0.16666666666666666);
    EXPECT_EQ(g.file.x, 0.08333333333333333);
    EXPECT_EQ(g.file.y, 0.08333333333333333);
    EXPECT_EQ(g.gap.x, 0.006944444444444444);
    EXPECT_EQ(g.gap.y, 0.011111111111111112);
    EXPECT_EQ(g.contact_epsilon.x, 6.944444444444444e-10);
    EXPECT_EQ(g.contact_epsilon.y, 1.111111111111111e-09);
    EXPECT_EQ(g.app.x * 1440, 482.6666666666667);
}

std::string with_inserted(std::string_view anchor, std::string_view insertion) {
    std::string doc(geometry_document());
    const auto at = doc.find(anchor);
    EXPECT_NE(at, std::string::npos) << anchor;
    doc.insert(at + anchor.size(), insertion);
    return doc;
}

TEST(CanvasGeometry, UnknownMembersRefusedBelowTheTopLevel) {
    struct Case {
        const char* anchor;
        const char* insertion;
        const char* error;
    };
    const Case cases[] = {
        {"\"canvas\": {", "\"extra\": 1,",
         "unknown field `extra`, expected one of `referenceViewport`, `objects`, `gap`, `contactEpsilon`"},
        {"\"objects\": {", "\"split\": {\"width\": 1, \"height\": 1},",
         "unknown field `split`, expected one of `app`, `note`, `file`"},
        {"\"note\": {", "\"depth\": 3,", "unknown field `depth`, expected `width` or `height`"},
        {"\"dock\": {", "\"extra\": 1,", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.insertion);
        auto r = parse_geometry(with_inserted(c.anchor, c.insertion));
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, canvas_geometry());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // A new member at the top level is skipped.
    std::string doc(geometry_document());
    doc.insert(1, "\"future\": [1, 2],");
    EXPECT_TRUE(parse_geometry(doc));
}

TEST(CanvasGeometry, MissingOrTrailingContentRefused) {
    auto missing = parse_geometry(R"({"canvas": {"referenceViewport": {"width": 1440, "height": 900},
        "objects": {"app": {"width": 1, "height": 1}, "note": {"width": 1, "height": 1},
        "file": {"width": 1, "height": 1}}, "gap": 10}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `contactEpsilon`");
    EXPECT_FALSE(parse_geometry(std::string(geometry_document()) + " {}"));
    EXPECT_TRUE(parse_geometry(std::string(geometry_document()) + " \n\t "));
}

}  // namespace
