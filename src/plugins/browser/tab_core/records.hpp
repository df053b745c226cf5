#pragma once

// The tab records: the registry's lookups and the record updates that the
// engine's handlers and the page services make, below the tab store that
// creates, shows and closes tabs. Callable from any thread unless noted
// ("UI": the engine's UI thread only). No operation fails: a missing tab
// gives nothing, false or a neutral result, logged where said.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/scripts/catalog.hpp"
#include "plugins/browser/tab_core/tab.hpp"
#include "types/browser_tab_close.hpp"

namespace bc::plugins::browser::store {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::store";
inline constexpr std::string_view suspension_log_target = "brindlecourt_lib::plugins::browser::suspension";

namespace cef = platform::cef;
using tab::TabOwner;
using tab::TabOwnership;
using types::browser_tab_close::CloseBrowserTabResult;
using types::browser_tab_close::ScrollPoint;

// The page a tab with scripts is built on while its scripts are installed.
inline constexpr std::string_view priming_url =
    "data:text/html;charset=utf-8,%3C!doctype%20html%3E%3Chtml%20data-brindlecourt-internal%3D%22tab-priming%22%3E%3C%2Fhtml%3E";

// The longest URL the front end may hand a tab (the engine's own limit).
inline constexpr std::size_t max_url_bytes = 2 * 1024 * 1024;
// The longest user-agent override a tab keeps.
inline constexpr std::size_t max_user_agent_bytes = 8 * 1024;

// ---- release listeners

// Hears the id of each record that leaves the registry (closed, aborted,
// dropped at exit or moved to a background id), on the thread that released
// it, once the registry lock is free. A listener must not throw.
using ReleaseListener = std::function<void(std::string_view tab_id)>;

// Hears a view leave the screen or change its size (registry.hpp). Neither
// member may throw; an empty one is not called.
struct ViewListener {
    std::function<void(std::string_view tab_id, std::string_view reason)> left;
    std::function<void(std::string_view view_id)> resized;
};

// Hears a tab that holds downloads move to a fresh id on its close
// (registry.hpp). It may not throw.
using MoveListener = std::function<void(std::string_view old_id, std::string_view new_id)>;

// ---- lookups

enum class ScreenshotKind { Window, OffScreen, NoWindow };
struct ScreenshotTarget {
    ScreenshotKind kind = ScreenshotKind::NoWindow;
    std::int32_t window_number = 0;
    friend bool operator==(const ScreenshotTarget&, const ScreenshotTarget&) = default;
};

// Queued on the application main thread.
void run_close_browser(cef::RefPtr<cef::Browser> browser, cef::RefPtr<cef::Window> window);

}  // namespace bc::plugins::browser::store
