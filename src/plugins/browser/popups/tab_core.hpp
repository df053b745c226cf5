#pragma once

// What the pop-up windows ask of the tab core. The tab core lies above this
// library (it asks the pop-ups whether a tab has any), so it installs these
// answers over the tab registry of each services record put in, before a tab
// of that record is built. Until then a pop-up finds no parent tab and is
// refused.
//
// Any thread; each answer takes the tab registry's lock itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"
#include "plugins/browser/events/application.hpp"

namespace bc::plugins::browser::popups::tab_core {

struct TabCore {
    // The tab whose own browser has this id (pop-up browsers are not found).
    std::function<std::optional<std::string>(std::int32_t browser_id)> tab_id_by_cef;
    std::function<platform::cef::RefPtr<platform::cef::Window>(std::string_view tab_id)> tab_window;
    std::function<bool(std::string_view tab_id)> is_tab_tearing_down;
    std::function<bool(std::string_view tab_id)> is_tab_showable;
    std::function<void(std::string_view tab_id)> send_nav_state;
    std::function<void(std::string_view tab_id)> emit_tab_address;
    std::function<void(std::string_view tab_id)> remove_if_torn_down;
    // Wakes the exit drain (notify all under its guard).
    std::function<void()> notify_browser_gone;
    // The decoration of an engine window (no shadow, no animation).
    std::function<void(const platform::cef::RefPtr<platform::cef::Window>& window)> configure_window;
    // The application of the registry, which the pop-ups' events go to.
    events::ApplicationSource application;
};

// Replaces the installed answers.
void install(TabCore core);
// A copy of the installed answers (members empty before install).
TabCore current();
// The installed registry's application; none before install, or while it is
// unset or gone.
events::Application application();

}  // namespace bc::plugins::browser::popups::tab_core
