#pragma once

// Hands the pop-up windows (popups/tab_core.hpp) the tab core's answers over
// one tab registry: the services record's, each time a record is put in.

#include "plugins/browser/tab_core/registry.hpp"

namespace bc::plugins::browser::popup_tab_core {

// Replaces the pop-ups' answers with those over `tabs`. Any thread.
void install(const store::RegistryRef& tabs);

}  // namespace bc::plugins::browser::popup_tab_core
