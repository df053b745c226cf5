#pragma once

// Plain values of the engine's interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bc::platform::cef {

// The function a page calls to send a page message, window[name](text), on
// every engine that runs pages; the tabs' page-bridge prologue calls it. Any
// script of the page can reach it, so what arrives is the page's text.
inline constexpr std::string_view page_bridge_function = "__bcBridge";

enum class ThreadId { ui };
enum class ProcessId { browser, renderer };

// Screen rectangles in the engine's coordinates: points, the origin at the
// top left of the primary screen, y growing downwards.
struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

enum class FeatureState { by_default, enabled, disabled };

// Per-browser settings; every field not listed keeps the engine's default.
struct BrowserSettings {
    FeatureState chrome_status_bubble = FeatureState::by_default;
};

struct RequestContextSettings {
    // The profile's folder; empty: an in-memory context.
    std::string cache_path;
    bool persist_session_cookies = false;
    std::string accept_language_list;
    std::vector<std::string> cookieable_schemes;
    bool cookieable_schemes_exclude_defaults = false;
};

enum class WindowOpenDisposition : int {
    unknown = 0,
    current_tab = 1,
    singleton_tab = 2,
    new_foreground_tab = 3,
    new_background_tab = 4,
    new_popup = 5,
    new_window = 6,
};

enum class TransitionType { link, explicit_load, reload, back_forward };

enum class TerminationStatus { abnormal, killed, crashed, out_of_memory };

// Net error codes the handlers meet.
inline constexpr int kErrAborted = -3;
inline constexpr int kErrFailed = -2;
inline constexpr int kErrNameNotResolved = -105;
inline constexpr int kErrInvalidUrl = -300;

// Content-setting values of set_content_setting and the permission lists.
inline constexpr int kContentSettingDefault = 0;
inline constexpr int kContentSettingAllow = 1;
inline constexpr int kContentSettingBlock = 2;
inline constexpr int kContentSettingAsk = 3;

}  // namespace bc::platform::cef
