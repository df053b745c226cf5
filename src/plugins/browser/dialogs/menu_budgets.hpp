#pragma once

// How many context menus each tab of one application may still be asked for
// this second. Made with the browser's services; a tab's budget goes with
// the tab. Any thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace bc::plugins::browser::menu_budgets {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::page_menu";

// Menus a tab may be asked for in a second; more are refused.
inline constexpr int max_menus_per_second = 10;
// Tabs remembered at most; past it every budget starts afresh.
inline constexpr std::size_t max_tabs = 4096;

class MenuBudgets {
public:
    using Clock = std::chrono::steady_clock;

    // False when the tab asked for too many menus in the second up to `now`
    // (one warning a while for all refusals).
    bool take(std::string_view tab_id, Clock::time_point now = Clock::now()) const;
    // The tab left the registry.
    void forget_tab(std::string_view tab_id) const;

private:
    struct Budget {
        Clock::time_point window{};
        int used = 0;
    };
    struct State {
        std::mutex mutex;
        std::map<std::string, Budget, std::less<>> by_tab;
        Clock::time_point last_warning{};
        std::size_t quiet = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace bc::plugins::browser::menu_budgets
