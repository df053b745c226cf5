#include "types/get_icon_and_app_from_file.hpp"

#include <gtest/gtest.h>

namespace {

using IconFromFile = bc::types::get_icon_and_app_from_file::Icon;

std::string icon_list_text(const std::vector<IconFromFile>& icons) { return bc::json::dump(bc::json::write(icons)); }

TEST(IconJson, WrittenCompactInKeyOrder) {
    const std::vector<IconFromFile> icons{{"/c/16.png", 16, 16}, {"/c/a\"b.png", 4294967295u, 0}};
    EXPECT_EQ(icon_list_text(icons),
              R"([{"path":"/c/16.png","width":16,"height":16},{"path":"/c/a\"b.png","width":4294967295,"height":0}])");
    EXPECT_EQ(icon_list_text({}), "[]");
}

TEST(IconJson, ManifestRoundTripThroughPrettyText) {
    const std::vector<IconFromFile> icons{{"/c/16.png", 16, 16}, {"/c/32.png", 32, 32}};
    const std::string text = bc::json::dump_pretty(bc::json::write(icons));
    EXPECT_NE(text.find("\n    \"path\": \"/c/16.png\",\n"), std::string::npos) << text;
    auto back = bc::json::read_text<std::vector<IconFromFile>>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, icons);
}

TEST(IconJson, ManifestReadingRules) {
    struct Case {
        const char* text;
        const char* error;  // "" when the read succeeds
    };
    const Case cases[] = {
        {R"({"path":"p","width":1,"height":2})", ""},
        {R"({"height":2,"scale":3,"path":"p","width":1,"scale":4})", ""},
        {R"({"path":"p","width":1})", "missing field `height`"},
        {R"({"width":1,"height":2})", "missing field `path`"},
        {R"({"path":"p","width":1,"height":2,"width":3})", "duplicate field `width`"},
        {R"({"path":"p","path":"q","width":1,"height":2})", "duplicate field `path`"},
        {R"({"path":"p","width":4294967296,"height":2})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"path":"p","width":1,"height":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"path":"p","width":1.0,"height":2})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"path":7,"width":1,"height":2})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto icon = bc::json::read_text<IconFromFile>(c.text);
        if (*c.error == '\0') {
            ASSERT_TRUE(icon) << icon.error().to_string();
            EXPECT_EQ(*icon, (IconFromFile{"p", 1, 2}));
        } else {
            ASSERT_FALSE(icon);
            EXPECT_EQ(icon.error().to_string(), c.error);
        }
    }
}

TEST(IconList, OrderingAndDedupExample) {
    using namespace bc::types::get_icon_and_app_from_file;
    std::vector<Icon> icons{{"b", 32, 32}, {"z", 16, 16}, {"a", 32, 32}, {"m", 16, 32}};
    sort_icons(icons);
    EXPECT_EQ(icons, (std::vector<Icon>{{"z", 16, 16}, {"m", 16, 32}, {"a", 32, 32}, {"b", 32, 32}}));
    dedup_icons_by_size(icons);
    EXPECT_EQ(icons, (std::vector<Icon>{{"z", 16, 16}, {"m", 16, 32}, {"a", 32, 32}}));
}

TEST(IconList, PathsCompareByteByByte) {
    using namespace bc::types::get_icon_and_app_from_file;
    // A prefix first; upper case before lower case; a byte of 0x80 and above
    // after every ASCII byte.
    std::vector<Icon> icons{{"\xC3\xA9", 8, 8}, {"ab", 8, 8}, {"a", 8, 8}, {"Z", 8, 8}, {"z", 8, 8}};
    sort_icons(icons);
    EXPECT_EQ(icons, (std::vector<Icon>{{"Z", 8, 8}, {"a", 8, 8}, {"ab", 8, 8}, {"z", 8, 8}, {"\xC3\xA9", 8, 8}}));
    EXPECT_FALSE(icon_order_less(Icon{"a", 8, 8}, Icon{"a", 8, 8}));
    // Width decides before height, height before path.
    EXPECT_TRUE(icon_order_less(Icon{"z", 8, 64}, Icon{"a", 9, 1}));
    EXPECT_TRUE(icon_order_less(Icon{"z", 8, 8}, Icon{"a", 8, 9}));
}

TEST(IconList, EmptyAndSingleListsUnchanged) {
    using namespace bc::types::get_icon_and_app_from_file;
    std::vector<Icon> empty;
    sort_icons(empty);
    dedup_icons_by_size(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(normalize_icons({}).empty());
    std::vector<Icon> one{{"x", 0, 5}};
    sort_icons(one);
    dedup_icons_by_size(one);
    EXPECT_EQ(one, (std::vector<Icon>{{"x", 0, 5}}));
}

TEST(IconList, NormalizeDropsZeroSizesThenSortsAndDedups) {
    using namespace bc::types::get_icon_and_app_from_file;
    const std::vector<Icon> icons{{"b", 32, 32}, {"w", 0, 32},  {"h", 32, 0}, {"z", 16, 16},
                                  {"a", 32, 32}, {"y", 16, 16}, {"n", 0, 0},  {"m", 16, 32}};
    EXPECT_EQ(normalize_icons(icons), (std::vector<Icon>{{"y", 16, 16}, {"m", 16, 32}, {"a", 32, 32}}));
}

}  // namespace
