#include "platform/cef/chromium/launch.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>

namespace bc::platform::cef::chromium {

namespace {

// Flags the engine owns: a caller's copy would override them (Chromium takes
// the last one), and a debugging port would open a TCP listener.
constexpr std::array<std::string_view, 12> k_engine_switches = {
    "headless",
    "remote-debugging-pipe",
    "remote-debugging-port",
    "remote-debugging-address",
    "user-data-dir",
    "no-sandbox",
    "enable-logging",
    "log-level",
    "v",
    "vmodule",
    "password-store",
    "disable-dev-shm-usage",
};

// Letters, digits, '_' and '-', not led by a dash (names come without them).
bool switch_name_valid(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The full browser's omnibox pop-ups are WebUI pages of their own: headless
// they would show up as targets that no browser of ours stands for.
constexpr std::string_view k_full_browser_disabled_features = "WebUIOmniboxPopup,WebUIOmniboxAimPopup";
constexpr std::string_view k_disable_features_switch = "disable-features";

}  // namespace

bool is_headless_shell(const std::filesystem::path& binary) { return binary.filename() == "chromium-headless-shell"; }

std::vector<std::string> chromium_logging_flags(int severity) {
    if (severity == k_severity_disable) return {};
    std::vector<std::string> flags{"--enable-logging=stderr"};
    switch (severity) {
        case k_severity_verbose:
            flags.emplace_back("--log-level=0");
            flags.emplace_back("--v=1");
            break;
        case k_severity_warning: flags.emplace_back("--log-level=1"); break;
        case k_severity_error: flags.emplace_back("--log-level=2"); break;
        case k_severity_fatal: flags.emplace_back("--log-level=3"); break;
        default: flags.emplace_back("--log-level=0"); break;
    }
    return flags;
}

Result<std::vector<std::string>> chromium_arguments(const ChromiumLaunch& launch, uid_t euid) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(launch.user_data_dir, ec);
    if (ec || launch.user_data_dir.empty()) {
        return fail("invalid Chromium profile folder: {}", launch.user_data_dir.string());
    }
    std::vector<std::string> args{launch.binary.string()};
    if (launch.mode == ChromiumMode::Headless) {
        args.emplace_back("--headless");
        // The tab's life-span handler decides every pop-up (and bounds them),
        // as the headless shell lets it; the full browser's own blocker would
        // drop one opened without a click before the handler hears of it.
        args.emplace_back("--disable-popup-blocking");
    }
    args.insert(args.end(), {
                                "--remote-debugging-pipe",
                                "--user-data-dir=" + folder.lexically_normal().string(),
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--password-store=basic",
                                "--disable-dev-shm-usage",
                            });
    // Chromium refuses to run as root with its sandbox on.
    if (euid == 0) args.emplace_back("--no-sandbox");
    for (auto& flag : chromium_logging_flags(launch.log_severity)) args.push_back(std::move(flag));
    if (launch.extensions) args.emplace_back("--enable-unsafe-extension-debugging");
    // Chromium keeps only the last of a repeated switch, so the caller's
    // disabled features and ours go in one.
    std::string disabled_features;
    if (launch.mode == ChromiumMode::Headless && !is_headless_shell(launch.binary)) {
        disabled_features = k_full_browser_disabled_features;
    }
    for (const auto& sw : launch.switches) {
        if (!switch_name_valid(sw.name)) return fail("invalid Chromium switch name: {}", sw.name);
        if (sw.name == k_log_file_switch) continue;
        if (std::find(k_engine_switches.begin(), k_engine_switches.end(), sw.name) != k_engine_switches.end()) {
            return fail("the Chromium switch {} is set by the engine", sw.name);
        }
        if (sw.name == k_disable_features_switch && !disabled_features.empty()) {
            if (sw.value && !sw.value->empty()) disabled_features = *sw.value + "," + disabled_features;
            continue;
        }
        args.push_back("--" + sw.name + (sw.value ? "=" + *sw.value : std::string()));
    }
    if (!disabled_features.empty()) {
        args.push_back("--" + std::string(k_disable_features_switch) + "=" + disabled_features);
    }
    for (const auto& extra : launch.extra_arguments) args.push_back(extra);
    return args;
}

namespace {

// "xx_YY.UTF-8", "C.utf8" and the like; the codeset is case-blind, with or
// without its dash, and a modifier ("@euro") may follow.
bool utf8_locale(std::string_view locale) {
    const auto dot = locale.find('.');
    if (dot == std::string_view::npos) return false;
    std::string codeset;
    for (char c : locale.substr(dot + 1)) {
        if (c == '@') break;
        if (c != '-') codeset.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return codeset == "utf8";
}

}  // namespace

std::vector<std::string> chromium_environment(const char* const* environment, ChromiumMode mode) {
    std::vector<std::string> out;
    bool has_path = false;
    std::string_view lang;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = text.substr(0, eq);
        const bool desktop =
            mode == ChromiumMode::Windowed && (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XAUTHORITY" ||
                                               name == "DBUS_SESSION_BUS_ADDRESS");
        if (desktop || name == "HOME" || name == "PATH" || name == "LANG" || name.starts_with("XDG_")) {
            has_path = has_path || name == "PATH";
            if (name == "LANG") lang = text.substr(eq + 1);
            out.emplace_back(text);
        }
    }
    if (!has_path) out.emplace_back("PATH=/usr/bin:/bin");
    // Without a UTF-8 locale the window's Chromium cannot take a file name
    // that is not ASCII (a drop of "Résumé.pdf" from a file manager kills
    // it); names are read as UTF-8 then, and messages stay as LANG says.
    if (mode == ChromiumMode::Windowed && !utf8_locale(lang)) out.emplace_back("LC_CTYPE=C.UTF-8");
    return out;
}

}  // namespace bc::platform::cef::chromium
