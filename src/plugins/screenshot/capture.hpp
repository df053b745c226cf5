#pragma once

// Capturing a canvas app's own window on Linux: its tab's page through the
// browser engine (DevTools "Page.captureScreenshot"), decoded and scaled to
// the asked size as premultiplied RGBA.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/browser/tab_core/registry.hpp"
#include "types/error.hpp"

namespace bc::plugins::screenshot {

// The largest capture: each side, and the area (64 MB of pixels, which
// still fits one bridge message).
inline constexpr std::int32_t max_capture_side = 16384;
inline constexpr std::int64_t max_capture_pixels = 16'000'000;
// The engine's answer is bounded, and so is the wait for it.
inline constexpr std::size_t max_devtools_reply = 256u * 1024 * 1024;
inline constexpr std::int64_t capture_timeout_ms = 5000;
// The wait for the engine's answer, capture_timeout_ms unless set: a test on a
// starved machine gives the engine longer. Any thread.
void set_capture_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds capture_timeout();

// The tabs are those of `tabs`, the browser's registry.
//
// The window number of the app's tab (app id as sent): 315 while the window
// awaits its first frame since shown, 314 for a tab that is closing,
// suspended or hidden, 312 without a tab or window. Any thread.
std::expected<std::int32_t, types::error::Error> resolve_capture_target(browser::store::TabRegistry& tabs,
                                                                        std::string_view app_id);
// The window resolve_capture_target would give now, without its log lines;
// nullopt where it would fail.
std::optional<std::int32_t> peek_capture_target(browser::store::TabRegistry& tabs, std::string_view app_id);

// The page of the tab with that window number as width x height RGBA,
// alpha premultiplied: 312 without such a tab; 313 when the engine fails or
// does not answer in 5 s, the image cannot be read, or every pixel is
// transparent. Blocks; never on the engine's UI thread.
std::expected<std::string, types::error::Error> capture_window_rgba(browser::store::TabRegistry& tabs,
                                                                    std::int32_t window, std::uint32_t width,
                                                                    std::uint32_t height);
// The same pixels in the decoder's own buffer (no copy into a string).
std::expected<std::vector<std::uint8_t>, types::error::Error> capture_window_pixels(browser::store::TabRegistry& tabs,
                                                                                    std::int32_t window,
                                                                                    std::uint32_t width,
                                                                                    std::uint32_t height);

}  // namespace bc::plugins::screenshot
