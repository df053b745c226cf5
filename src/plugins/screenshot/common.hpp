#pragma once

// The platform-neutral steps of a canvas-app preview: the ids, the file's
// place, the PNG and its atomic publication with "screenshot-event".
// Functions keep no state; the publication blocks (disk) and runs on the
// blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shell/app_handle.hpp"
#include "types/error.hpp"
#include "types/screenshot.hpp"

namespace bc::plugins::screenshot {

// The four text forms of a UUID (hyphenated, 32 digits, braced, URN; digits
// of either case) in canonical form; else 201 "Invalid filename: screenshot
// app and context IDs must be UUIDs".
std::expected<std::string, types::error::Error> screenshot_uuid(std::string_view text);

// <local data>/<context id>/.screenshots/preview-<app id>.png and the file
// name, both ids canonical; the context id is read first (201).
std::expected<std::pair<std::filesystem::path, std::string>, types::error::Error> screenshot_path(
    const std::filesystem::path& local_data, std::string_view context_id, std::string_view app_id);

inline constexpr std::string_view temporary_prefix = ".brindlecourt-tmp-";

// The PNG of width x height RGBA pixels into the open file `fd` through an
// 8192-byte buffer. Fails with the detail of a 205.
std::expected<void, std::string> write_rgba_png(int fd, std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba);

// Writes the PNG under a temporary name in the path's folder (made one level
// deep), syncs its data, and renames it over `path`; the temporary file is
// removed on failure. Fails with 205 "Failed to save screenshot: {detail}".
std::expected<types::screenshot::EmitScreenshot, types::error::Error> publish_screenshot_atomically(
    const std::filesystem::path& path, const std::string& filename, const std::string& app_id, std::uint32_t width,
    std::uint32_t height, std::span<const std::uint8_t> rgba);

// The publication, then "screenshot-event" to every window with its ok or
// err result (a failure is also logged); a failed emission is dropped.
void publish_screenshot_event(const platform::shell::AppHandle& app, const std::string& app_id,
                              const std::string& capture_id, const std::filesystem::path& path,
                              const std::string& filename, std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgba);

}  // namespace bc::plugins::screenshot
