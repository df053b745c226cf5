#pragma once

// The application's configuration record, as the generated context hands it
// to the shell: plain data, fixed when the application is built. The shell
// reads the windows, the security policy and the asset scope; the rest is
// carried for the parts that read it (the updater its settings, the bundle
// step its files).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/window.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };
enum class BackgroundThrottling : std::uint8_t { Disabled, Suspend, Throttle };
enum class ScrollBarStyle : std::uint8_t { Default, FluentOverlay };

// Every setting of one window of the record. Unset optionals leave the
// shell's default.
struct WindowDefinition {
    std::string label;
    bool create = true;
    std::string url;  // an embedded page, below the web view's root
    std::string title;
    LogicalSize size;
    std::optional<LogicalPosition> position;
    bool center = false;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    bool prevent_overflow = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool transparent = false;
    bool maximized = false;
    bool decorations = true;
    bool shadow = true;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool accept_first_mouse = false;
    bool drag_drop_enabled = true;
    BackgroundThrottling background_throttling = BackgroundThrottling::Suspend;
    bool allow_link_preview = true;
    bool general_autofill = true;
    bool javascript_disabled = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::string> theme;
    std::optional<std::string> background_color;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> parent;
    std::optional<std::string> data_directory;
    std::optional<std::string> data_store_identifier;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> window_class_name;
    std::optional<Json> window_effects;
    std::optional<LogicalPosition> traffic_light_position;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    bool limit_navigation_to_app_bound_domains = false;
};

// What the in-process window model takes of a definition: label, title,
// page, size, full screen, visible and focus (the model focuses a window
// only when it is visible).
WindowConfig window_config(const WindowDefinition& definition);

// A content security policy: directive name to one source text, in order. A
// source written as `bridge_origin_source` stands for the loopback bridge's
// origin ("http://127.0.0.1:PORT"), known only once the bridge listens.
using CspPolicy = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::string_view bridge_origin_source = "<bridge-origin>";

// The policy as a header value: "name sources; name sources", the bridge
// origin filled in (a source repeated within a directive is written once),
// and `script_hashes` appended to script-src unless it is in `exempt`.
std::string render_policy(const CspPolicy& policy, std::string_view bridge_origin,
                          std::span<const std::string_view> script_hashes, std::span<const std::string> exempt);

enum class Pattern : std::uint8_t { Plain };

struct AssetProtocolConfig {
    bool enabled = false;
    // Path globs ("$APPLOCALDATA/favicons/*"), see paths::PathScope.
    std::vector<std::string> scope;
};

struct SecurityConfig {
    CspPolicy csp;
    // For builds that load the front end from the development server; never
    // served by the bridge.
    CspPolicy dev_csp;
    // Directives the shell leaves exactly as written (no hashes added).
    std::vector<std::string> exempt_directives;
    bool freeze_prototype = false;
    Pattern pattern = Pattern::Plain;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> capabilities;
    AssetProtocolConfig asset_protocol;
};

struct AppSettings {
    std::vector<WindowDefinition> windows;
    bool tray_icon = false;
    bool macos_private_api = false;
    // The global script bundles go into every page.
    bool with_global_script_api = false;
    SecurityConfig security;
};

struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
    std::vector<std::string> features;
    std::optional<std::string> runner;
    std::vector<std::string> additional_watch_folders;
    bool remove_unused_commands = false;
};

struct BundleConfig {
    bool active = false;
    std::string targets;
    bool engine_embedded = false;
    bool create_updater_artifacts = false;
    std::vector<std::string> icons;
    // Source pattern or file, and its place in the bundle.
    std::vector<std::pair<std::string, std::string>> resources;
    std::optional<std::string> publisher;
    std::optional<std::string> homepage;
    std::optional<std::string> copyright;
    std::optional<std::string> license;
    std::optional<std::string> category;
    std::optional<std::string> short_description;
    std::optional<std::string> long_description;
    std::vector<std::string> file_associations;
    std::vector<std::string> external_binaries;
};

struct Identity {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> schema;
};

struct AppConfig {
    Identity identity;
    AppSettings app;
    BuildConfig build;
    BundleConfig bundle;
    // Per plugin name, that plugin's settings object.
    Json plugins = Json::object();

    // Copying and destroying reach every window definition and setting: made
    // once, in app_config.cpp, not in every unit that holds an application
    // context.
    AppConfig();
    AppConfig(const AppConfig&);
    AppConfig(AppConfig&&) noexcept;
    AppConfig& operator=(const AppConfig&);
    AppConfig& operator=(AppConfig&&) noexcept;
    ~AppConfig();
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string internal_name;
};

// An RGBA image, rows top to bottom, 4 bytes a pixel.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A script injected into every page when the global script API is on.
struct GlobalScript {
    std::string name;
    std::string_view text;
};

}  // namespace bc::platform::shell
