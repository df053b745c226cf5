/*
 * Grants context menus to a tab until its one-second window is used up, then refuses until a
 * request comes a full second after the window opened. Both methods work on one shared state
 * behind its mutex, so copies of a MenuBudgets count together. One refusal is logged, and those in
 * the quiet time after it are only counted and reported with the next warning.
 */
#include "plugins/browser/dialogs/menu_budgets.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::menu_budgets {
namespace {

constexpr std::chrono::seconds refusal_quiet{30};

}  // namespace

bool MenuBudgets::take(std::string_view tab_id, Clock::time_point now) const {
    auto& s = *m_state;
    std::lock_guard lock(s.mutex);
    // Checked before the insert, so the map can reach 4097 entries; the next call then empties it,
    // whichever tab asks.
    if (s.by_tab.size() > max_tabs) s.by_tab.clear();
    auto found = s.by_tab.find(tab_id);
    if (found == s.by_tab.end()) found = s.by_tab.emplace(std::string(tab_id), Budget{}).first;
    auto& budget = found->second;
    if (now - budget.window >= std::chrono::seconds(1)) budget = Budget{now, 0};
    if (budget.used < max_menus_per_second) {
        ++budget.used;
        return true;
    }
    if (s.last_warning == Clock::time_point{} || now - s.last_warning >= refusal_quiet) {
        log::warn(log_target, "tab '{}': more than {} context menus a second; refused ({} more refused before)",
                  util::text::log_excerpt(tab_id), max_menus_per_second, s.quiet);
        s.last_warning = now;
        s.quiet = 0;
    } else {
        ++s.quiet;
    }
    return false;
}

void MenuBudgets::forget_tab(std::string_view tab_id) const {
    auto& s = *m_state;
    std::lock_guard lock(s.mutex);
    if (auto found = s.by_tab.find(tab_id); found != s.by_tab.end()) s.by_tab.erase(found);
}

}  // namespace bc::plugins::browser::menu_budgets
