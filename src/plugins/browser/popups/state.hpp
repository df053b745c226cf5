#pragma once

// POPUPS: the live pop-ups, by the browser id of each pop-up browser. One
// mutex, held only for map work: never across an engine call, a log call or
// a call into the tab core (except where lifecycle.cpp says so: the tab
// registry's lock may be taken inside it, never the other way round).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::popups::state {

struct Popup {
    // Present from registration until the engine reports the browser closed.
    platform::cef::RefPtr<platform::cef::Browser> browser;
    // Absent until the window exists; cleared when it is destroyed.
    platform::cef::RefPtr<platform::cef::Window> window;
    std::string parent_tab_id;
    // A close was requested or begun.
    bool closing = false;
    bool browser_closed = false;
    // Also set when no window could be made.
    bool window_destroyed = false;
    // What its page asked of its window, where it lies over its tab (tab
    // pixels, as last placed) and its page's title.
    std::optional<platform::cef::PopupFeatures> asked;
    platform::cef::Rect placed;
    std::string title;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::int32_t, Popup> popups;
};

// Created on first use, never destroyed.
Registry& POPUPS();

}  // namespace bc::plugins::browser::popups::state
