// The context-menu budgets of one application's tabs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/browser/dialogs/menu_budgets.hpp"

namespace bc::plugins::browser::menu_budgets {
namespace {

using std::chrono::milliseconds;

// Calls take `times` times at one instant, `at` after the case's start; exactly `granted` of the
// calls must return true.
struct Ask {
    std::string tab;
    milliseconds at;
    int times;
    int granted;
};

// The asks run in order against one MenuBudgets, so a later ask meets the counts the earlier ones
// left.
struct BudgetCase {
    std::string name;
    std::vector<Ask> asks;
};

TEST(MenuBudgets, EachTabGetsItsMenusPerSecondAndNoMore) {
    const int limit = max_menus_per_second;
    // In the last case, with a limit of 10, the menu at 0 ms leaves 9 for 900 ms, and 1100 ms
    // opens a new window. Had the window restarted with each menu, 1100 ms would be only 200 ms
    // into it and refused.
    const std::vector<BudgetCase> cases = {
        {"one more than the limit in a second", {{"a", milliseconds(0), limit + 1, limit}}},
        {"refused until the second is over",
         {{"a", milliseconds(0), limit, limit},
          {"a", milliseconds(999), 1, 0},
          {"a", milliseconds(1000), limit, limit}}},
        {"a spent tab leaves the others theirs",
         {{"a", milliseconds(0), limit + 3, limit},
          {"b", milliseconds(10), limit, limit},
          {"a", milliseconds(20), 1, 0}}},
        {"the second runs from the first menu, not from each",
         {{"a", milliseconds(0), 1, 1}, {"a", milliseconds(900), limit, limit - 1}, {"a", milliseconds(1100), 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MenuBudgets budgets;
        // The times are offsets from one clock reading passed to take, so the test never sleeps.
        const auto start = MenuBudgets::Clock::now();
        for (const auto& ask : c.asks) {
            int granted = 0;
            for (int i = 0; i < ask.times; ++i) granted += budgets.take(ask.tab, start + ask.at) ? 1 : 0;
            EXPECT_EQ(granted, ask.granted) << ask.tab << " at " << ask.at.count() << " ms";
        }
    }
}

TEST(MenuBudgets, AForgottenTabAndAnotherApplicationsTabStartAfresh) {
    const MenuBudgets budgets;
    const MenuBudgets other;
    const auto now = MenuBudgets::Clock::now();
    for (int i = 0; i < max_menus_per_second; ++i) ASSERT_TRUE(budgets.take("tab", now));
    EXPECT_FALSE(budgets.take("tab", now));
    EXPECT_TRUE(other.take("tab", now));
    budgets.forget_tab("tab");
    // An unknown tab is ignored.
    budgets.forget_tab("never-seen");
    EXPECT_TRUE(budgets.take("tab", now));
}

TEST(MenuBudgets, ManyTabsStayBoundedAndKeepGranting) {
    const MenuBudgets budgets;
    const auto now = MenuBudgets::Clock::now();
    for (int i = 0; i < max_menus_per_second; ++i) ASSERT_TRUE(budgets.take("first", now));
    // "first" and the 4096 tabs up to "tab-4095" make 4097 entries, so the last round finds the
    // map over its bound and clears it.
    for (std::size_t i = 0; i <= max_tabs; ++i) ASSERT_TRUE(budgets.take("tab-" + std::to_string(i), now));
    // Past the bound every budget starts afresh, the spent one too.
    EXPECT_TRUE(budgets.take("first", now));
}

}  // namespace
}  // namespace bc::plugins::browser::menu_budgets
