#include "context/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "context/build_settings.hpp"
#include "context/identity.hpp"
#include "context/permissions/permissions.hpp"
#include "platform/shell/bridge/bridge_script.hpp"
#include "runtime/thread_name.hpp"

namespace bc::context {

namespace shell = platform::shell;

namespace {

constexpr std::size_t k_icon_side = 32;

// A teal disc with a light ring on a transparent ground, drawn once at
// compile time.
consteval std::array<std::uint8_t, k_icon_side * k_icon_side * 4> draw_icon() {
    std::array<std::uint8_t, k_icon_side * k_icon_side * 4> pixels{};
    constexpr int centre2 = static_cast<int>(k_icon_side) - 1;  // twice the centre, so all in integers
    for (std::size_t y = 0; y < k_icon_side; ++y) {
        for (std::size_t x = 0; x < k_icon_side; ++x) {
            const int dx = 2 * static_cast<int>(x) - centre2;
            const int dy = 2 * static_cast<int>(y) - centre2;
            const int d2 = dx * dx + dy * dy;  // (2r)^2
            std::uint8_t* px = &pixels[(y * k_icon_side + x) * 4];
            if (d2 <= 26 * 26) {
                px[0] = 0x1f, px[1] = 0x6f, px[2] = 0x78, px[3] = 0xff;
            } else if (d2 <= 31 * 31) {
                px[0] = 0xe8, px[1] = 0xf1, px[2] = 0xf2, px[3] = 0xff;
            }
        }
    }
    return pixels;
}

constexpr auto k_icon = draw_icon();
static_assert(k_icon.size() == 4096);

shell::WindowDefinition main_window() {
    return shell::WindowDefinition{
        .label = "main",
        .create = true,
        .url = "index.html",
        .title = std::string(app_name),
        .size = {800, 600},
        .position = std::nullopt,
        .center = false,
        .min_size = std::nullopt,
        .max_size = std::nullopt,
        .prevent_overflow = false,
        .resizable = true,
        .maximizable = true,
        .minimizable = true,
        .closable = true,
        // Start-up may replace it with the saved mode.
        .fullscreen = true,
        .focus = true,
        .focusable = true,
        // Start-up shows it later.
        .visible = false,
        .transparent = false,
        .maximized = false,
        .decorations = true,
        .shadow = true,
        .title_bar_style = shell::TitleBarStyle::Visible,
        .hidden_title = false,
        .always_on_top = false,
        .always_on_bottom = false,
        .visible_on_all_workspaces = false,
        .content_protected = false,
        .skip_taskbar = false,
        .accept_first_mouse = true,
        .drag_drop_enabled = true,
        .background_throttling = shell::BackgroundThrottling::Disabled,
        .allow_link_preview = true,
        .general_autofill = true,
        .javascript_disabled = false,
        .incognito = false,
        .zoom_hotkeys_enabled = false,
        .browser_extensions_enabled = false,
        .use_https_scheme = false,
        .devtools = std::nullopt,
        .theme = std::nullopt,
        .background_color = std::nullopt,
        .user_agent = std::nullopt,
        .proxy_url = std::nullopt,
        .parent = std::nullopt,
        .data_directory = std::nullopt,
        .data_store_identifier = std::nullopt,
        .tabbing_identifier = std::nullopt,
        .additional_browser_args = std::nullopt,
        .window_class_name = std::nullopt,
        .window_effects = std::nullopt,
        .traffic_light_position = std::nullopt,
        .scroll_bar_style = shell::ScrollBarStyle::Default,
        .limit_navigation_to_app_bound_domains = false,
    };
}

std::string bridge_origin() { return std::string(shell::bridge_origin_source); }

shell::CspPolicy application_policy() {
    const std::string origin = bridge_origin();
    return {
        {"connect-src", "'self' ipc: " + origin + " asset: " + origin},
        {"default-src", "'self' customprotocol: asset:"},
        {"img-src", "'self' asset: " + origin + " blob: data: https:"},
        {"script-src", "'self' 'wasm-unsafe-eval'"},
        {"style-src", "'self' 'unsafe-inline'"},
    };
}

// The application's, with every loopback port open over HTTP and WebSocket
// for the development server's reloads. Data only: the bridge never serves
// it.
shell::CspPolicy development_policy() {
    shell::CspPolicy policy = application_policy();
    // connect-src, the first directive
    policy.front().second += " http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*";
    return policy;
}

shell::SemanticVersion package_version() {
    // The settings unit checks the version when it is compiled.
    const VersionParts parts = parse_version(app_version);
    return {parts.major, parts.minor, parts.patch, std::string(parts.pre_release), std::string(parts.build)};
}

}  // namespace

std::span<const std::uint8_t> default_window_icon_rgba() { return k_icon; }

shell::AppContext generated_context(shell::assets::EmbeddedAssets assets) {
    shell::AppConfig config;
    config.identity = shell::Identity{
        std::string(app_name), std::string(app_binary_name), std::string(app_version), std::string(app_identifier),
        std::nullopt,
    };
    config.app.windows.push_back(main_window());
    config.app.tray_icon = false;
    config.app.macos_private_api = true;
    config.app.with_global_script_api = true;

    shell::SecurityConfig& security = config.app.security;
    security.csp = application_policy();
    security.dev_csp = development_policy();
    security.exempt_directives = {"style-src"};
    security.freeze_prototype = false;
    security.pattern = shell::Pattern::Plain;
    security.asset_protocol.enabled = false;
    security.asset_protocol.scope = {
        "$APPLOCALDATA/*/.screenshots/**",
        "$APPLOCALDATA/favicons/*",
        "$APPLOCALDATA/app_icons/**",
        "$APPLOCALDATA/notifications/icons/**",
    };

    config.build.dev_url = fmt::format("http://{}:1420/", build_settings::dev_server_host);
    config.build.frontend_dist = "../dist";
    config.build.remove_unused_commands = false;

    config.bundle.active = true;
    config.bundle.targets = "all";
    config.bundle.engine_embedded = true;
    config.bundle.create_updater_artifacts = false;
    config.bundle.icons = {
        "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
        "icons/icon.icns", "icons/icon.ico",    "icons/Assets.car",
    };
    config.bundle.resources = {
        {"../resources/fonts/**/*", "fonts/"},
        {"src/plugins/wi_fi/templates/wifi_profile_open.xml", "wifi_profile_open.xml"},
        {"gen/crash_reporter.cfg", "crash_reporter.cfg"},
        {"assets/**/*", "assets/"},
        {"src/plugins/wi_fi/templates/wifi_profile_wpa2.xml", "wifi_profile_wpa2.xml"},
    };

    config.plugins = Json::object();
    config.plugins["updater"] = Json{
        {"pubkey", std::string(build_settings::updater_pubkey)},
        {"endpoints",
         Json::array({fmt::format("https://{}{}", build_settings::updater_endpoint_host, updater_endpoint_path)})},
    };

    shell::PackageInfo package{
        std::string(app_name),        package_version(), "you", "A Brindlecourt desktop application",
        std::string(app_binary_name),
    };

    shell::AppContext context;
    for (const auto& window : config.app.windows) {
        if (window.create) context.windows.push_back(shell::window_config(window));
    }
    context.config = std::move(config);
    context.package = std::move(package);
    context.default_window_icon = shell::Icon{default_window_icon_rgba(), k_icon_side, k_icon_side};
    context.assets = shell::assets::AssetProvider(assets);
    // No plugin of ours has a page script of its own yet; each would follow
    // the core API in this order: dialogs, drag-out, file system, global
    // shortcuts, HTTP, log, notifications, opener, OS information, updater,
    // window state.
    context.global_scripts = {{"core", platform::shell::bridge::bridge_script()}};
    context.authority = permission_producer();
    return context;
}

shell::AppContext run_inner(shell::assets::EmbeddedAssets assets) {
    std::optional<shell::AppContext> built;
    auto thread = runtime::spawn_named_thread(
        "app-context", [&built, assets] { built = generated_context(assets); }, 8 * 1024 * 1024);
    if (!thread) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().to_string().c_str());
        std::abort();
    }
    thread->join();
    if (!built) {
        std::fprintf(stderr, "the generated context panicked during creation\n");
        std::_Exit(101);
    }
    return std::move(*built);
}

}  // namespace bc::context
