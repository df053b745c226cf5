#include "types/browser_tab_close.hpp"

#include <gtest/gtest.h>

namespace {

using TabCloseResult = bc::types::browser_tab_close::CloseBrowserTabResult;

std::string tab_close_text(const auto& value) { return bc::json::dump(bc::json::write(value)); }

TEST(CloseBrowserTabJson, ResultForms) {
    using bc::types::browser_tab_close::ScrollPoint;
    EXPECT_EQ(tab_close_text(TabCloseResult::closed("t1", ScrollPoint{0, 480})),
              R"({"id":"t1","status":"closed","scrollPoint":{"x":0,"y":480}})");
    EXPECT_EQ(tab_close_text(TabCloseResult::missing("t2")), R"({"id":"t2","status":"missing","scrollPoint":null})");
    EXPECT_EQ(tab_close_text(TabCloseResult::closed("t3", ScrollPoint{-5, 2147483647})),
              R"({"id":"t3","status":"closed","scrollPoint":{"x":-5,"y":2147483647}})");
}

TEST(CloseBrowserTabJson, ListKeepsRequestOrderAndDuplicates) {
    using bc::types::browser_tab_close::ScrollPoint;
    // Closing [a, b, b] where only b exists: the second b is missing.
    const std::vector<TabCloseResult> results{TabCloseResult::missing("a"),
                                              TabCloseResult::closed("b", ScrollPoint{3, 4}),
                                              TabCloseResult::missing("b")};
    EXPECT_EQ(tab_close_text(results), R"([{"id":"a","status":"missing","scrollPoint":null},)"
                                       R"({"id":"b","status":"closed","scrollPoint":{"x":3,"y":4}},)"
                                       R"({"id":"b","status":"missing","scrollPoint":null}])");
    EXPECT_EQ(tab_close_text(std::vector<TabCloseResult>{}), "[]");
}

TEST(CloseBrowserTabJson, StatusReadBackOnlyInLowerCase) {
    using bc::types::browser_tab_close::CloseBrowserTabStatus;
    auto closed = bc::json::read<CloseBrowserTabStatus>(bc::Json("closed"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, CloseBrowserTabStatus::Closed);
    auto capital = bc::json::read<CloseBrowserTabStatus>(bc::Json("Closed"));
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error().to_string(), "unknown variant `Closed`, expected `closed` or `missing`");
}

TEST(ProfileRemovalGrouping, ByOwningContextInClosingOrder) {
    using namespace bc::types::browser_tab_close;
    const std::vector<ContextClosedTab> closed{
        {"c1", TabCloseResult::closed("t1", ScrollPoint{0, 1})},
        {"c2", TabCloseResult::closed("t2", ScrollPoint{0, 2})},
        {std::nullopt, TabCloseResult::closed("t3", ScrollPoint{0, 3})},
        {"c1", TabCloseResult::closed("t4", ScrollPoint{0, 4})},
        {"c2", TabCloseResult::closed("t5", ScrollPoint{0, 5})},
        {"c1", TabCloseResult::closed("t0", ScrollPoint{0, 6})},
    };
    const auto groups = group_closed_tabs_by_context(closed);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(tab_close_text(groups.at("c1")), R"([{"id":"t1","status":"closed","scrollPoint":{"x":0,"y":1}},)"
                                               R"({"id":"t4","status":"closed","scrollPoint":{"x":0,"y":4}},)"
                                               R"({"id":"t0","status":"closed","scrollPoint":{"x":0,"y":6}}])");
    EXPECT_EQ(groups.at("c2"), (std::vector<TabCloseResult>{TabCloseResult::closed("t2", ScrollPoint{0, 2}),
                                                            TabCloseResult::closed("t5", ScrollPoint{0, 5})}));
}

TEST(ProfileRemovalGrouping, NoListForTabsWithoutContextOrNoTabs) {
    using namespace bc::types::browser_tab_close;
    EXPECT_TRUE(group_closed_tabs_by_context({}).empty());
    EXPECT_TRUE(group_closed_tabs_by_context({{std::nullopt, TabCloseResult::closed("t", ScrollPoint{})}}).empty());
    // An empty context id is still an owning context.
    const auto groups = group_closed_tabs_by_context({{"", TabCloseResult::closed("t", ScrollPoint{})}});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.at("").size(), 1u);
}

}  // namespace
