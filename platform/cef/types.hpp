#pragma once

// Plain values of the engine's interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bc::platform::cef {

// The function a page calls to send a page message, window[name](text), on
// every engine that runs pages; the tabs' page-bridge prologue calls it. Any
// script of the page can reach it, so what arrives is the page's text.
inline constexpr std::string_view page_bridge_function = "__bcBridge";

// The longest title an engine reports, in bytes: a page's longer title is
// cut there, so that no title event is more than a page of text.
inline constexpr std::size_t kMaxTitleBytes = 1024 * 1024;

// `title` cut to at most kMaxTitleBytes, never inside a UTF-8 sequence.
inline std::string_view capped_title(std::string_view title) {
    if (title.size() <= kMaxTitleBytes) return title;
    std::size_t end = kMaxTitleBytes;
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(title[at]) & 0xC0) == 0x80; };
    for (int step = 0; step < 3 && end > 0 && continues(end); ++step) --end;
    return title.substr(0, end);
}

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
    // The page runs none of its profile's extensions (no content script can
    // see or change it), with the profile's cookies as they are when it is
    // made; what the page stores goes with it. An engine without extensions
    // needs nothing for it.
    bool without_extensions = false;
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

// What a request fetches, numbered as the engine numbers them.
enum class ResourceType : int {
    main_frame = 0,
    sub_frame = 1,
    stylesheet = 2,
    script = 3,
    image = 4,
    font_resource = 5,
    sub_resource = 6,
    object = 7,
    media = 8,
    worker = 9,
    shared_worker = 10,
    prefetch = 11,
    favicon = 12,
    xhr = 13,
    ping = 14,
    service_worker = 15,
    csp_report = 16,
    plugin_resource = 17,
    navigation_preload_main_frame = 19,
    navigation_preload_sub_frame = 20,
};

// Modifier bits of key and mouse events.
inline constexpr std::uint32_t kEventFlagShiftDown = 1u << 1;
inline constexpr std::uint32_t kEventFlagControlDown = 1u << 2;
inline constexpr std::uint32_t kEventFlagAltDown = 1u << 3;
inline constexpr std::uint32_t kEventFlagCommandDown = 1u << 7;

enum class KeyEventType : int { raw_key_down = 0, key_down = 1, key_up = 2, character = 3 };

struct KeyEvent {
    KeyEventType type = KeyEventType::raw_key_down;
    std::uint32_t modifiers = 0;
    int windows_key_code = 0;
    int native_key_code = 0;
    bool is_system_key = false;
    char16_t character = 0;
};

// What became of a login fill: done; the form or its document went (or the
// browser closed); the document is of another origin; the form's action
// points elsewhere; a field is hidden, disabled or off the page.
enum class LoginFill { filled, gone, other_origin, action_elsewhere, hidden };

// The answer to a permission prompt.
enum class PermissionResult : int { accept = 0, deny = 1, dismiss = 2, ignore = 3 };

// Bits of a permission prompt's requested permissions (ours, not a
// platform's numbering), and the content-setting type each one stores.
inline constexpr std::uint32_t kPermissionRequestGeolocation = 1u << 0;
inline constexpr std::uint32_t kPermissionRequestNotifications = 1u << 1;
inline constexpr std::uint32_t kPermissionRequestCameraStream = 1u << 2;
inline constexpr std::uint32_t kPermissionRequestMicStream = 1u << 3;
inline constexpr std::uint32_t kPermissionRequestClipboard = 1u << 4;
inline constexpr std::uint32_t kPermissionRequestMidiSysex = 1u << 5;
inline constexpr std::uint32_t kPermissionRequestWindowManagement = 1u << 6;
inline constexpr std::uint32_t kPermissionRequestLocalFonts = 1u << 7;
inline constexpr std::uint32_t kPermissionRequestIdleDetection = 1u << 8;

struct PermissionRequestType {
    std::uint32_t bit;
    int content_type;
};
inline constexpr PermissionRequestType kPermissionRequestTypes[] = {
    {kPermissionRequestGeolocation, 4},       {kPermissionRequestNotifications, 5},
    {kPermissionRequestCameraStream, 9},      {kPermissionRequestMicStream, 8},
    {kPermissionRequestClipboard, 51},        {kPermissionRequestMidiSysex, 13},
    {kPermissionRequestWindowManagement, 59}, {kPermissionRequestLocalFonts, 61},
    {kPermissionRequestIdleDetection, 38},
};

// Bits of a media-access request.
inline constexpr std::uint32_t kMediaPermissionAudioCapture = 1u << 0;
inline constexpr std::uint32_t kMediaPermissionVideoCapture = 1u << 1;

enum class TransitionType { link, explicit_load, reload, back_forward };

enum class TerminationStatus { abnormal, killed, crashed, out_of_memory };

// Net error codes the handlers meet.
inline constexpr int kErrAborted = -3;
inline constexpr int kErrFailed = -2;
inline constexpr int kErrNameNotResolved = -105;
inline constexpr int kErrInvalidUrl = -300;
// The server's certificate comes from an authority that is not trusted.
inline constexpr int kErrCertAuthorityInvalid = -202;

// Content-setting values of set_content_setting and the permission lists.
inline constexpr int kContentSettingDefault = 0;
inline constexpr int kContentSettingAllow = 1;
inline constexpr int kContentSettingBlock = 2;
inline constexpr int kContentSettingAsk = 3;

}  // namespace bc::platform::cef
