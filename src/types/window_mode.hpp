#pragma once

// The main window's native full-screen state, sent once a transition has
// really finished.

#include "util/json_record.hpp"

namespace bc::types::window_mode {

struct MainWindowFullscreenChangedEvent {
    bool fullscreen = false;
};

constexpr auto json_record(json::Tag<MainWindowFullscreenChangedEvent>) {
    using namespace json;
    return record<MainWindowFullscreenChangedEvent>("MainWindowFullscreenChangedEvent", Unknown::Ignore,
                                                    field("fullscreen", &MainWindowFullscreenChangedEvent::fullscreen));
}

}  // namespace bc::types::window_mode
