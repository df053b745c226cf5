#pragma once

// The generated application context: everything the shell needs to know of
// this application that is fixed when it is built. All of it is literal
// data (the build settings of build_settings.hpp included); nothing is read
// from disk or the environment while it is built.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/shell/app.hpp"
#include "platform/shell/assets.hpp"

namespace bc::context {

// The updater's endpoint path (peers may rely on it); the host is a build
// setting.
inline constexpr std::string_view updater_endpoint_path = "/updates/stable/linux-x86_64/latest.json";

// The default window icon: 32 x 32 RGBA, 4096 bytes, compiled in.
std::span<const std::uint8_t> default_window_icon_rgba();

// Builds the context from the embedded-assets record, in order: identity,
// the main window, the application and development policies, the style-src
// exemption, the asset scope, build, bundle and plugin settings, the package
// information, then the context with its asset provider and global scripts.
platform::shell::AppContext generated_context(platform::shell::assets::EmbeddedAssets assets);

// Builds the context on a dedicated thread with an 8 MiB stack and waits for
// it. Ends the process when the thread cannot be created ("unable to create
// thread with 8MiB stack") or the build fails (code 101).
platform::shell::AppContext run_inner(platform::shell::assets::EmbeddedAssets assets);

}  // namespace bc::context
