#pragma once

// Hands the pop-up windows (popups/tab_core.hpp) the tab core's answers.
// Idempotent; called before the first tab is built.

namespace bc::plugins::browser::popup_tab_core {

void install();

}  // namespace bc::plugins::browser::popup_tab_core
