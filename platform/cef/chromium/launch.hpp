#pragma once

// How one Chromium process is started: the binary, its flags and its
// environment. Pure functions; any thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::cef::chromium {

// The one binary the engine runs. Debian's /usr/bin/chromium is a wrapper
// script that adds flags of its own (extensions, API keys), so the program
// is started directly.
inline constexpr std::string_view k_chromium_binary = "/usr/lib/chromium/chromium-headless-shell";
// The full browser, for a Chromium that shows windows on the display.
inline constexpr std::string_view k_chromium_window_binary = "/usr/lib/chromium/chromium";

// Whether `binary` is the headless shell (by its file name: tests run copies).
bool is_headless_shell(const std::filesystem::path& binary);

// Headless (the tab engine), or with windows on the display of the
// environment (DISPLAY, WAYLAND_DISPLAY).
enum class ChromiumMode { Headless, Windowed };

// A command-line switch: a name without leading dashes, and an optional value.
struct ChromiumSwitch {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const ChromiumSwitch&, const ChromiumSwitch&) = default;
};

// The engine's own log file; the engine consumes it and it is never passed on.
inline constexpr std::string_view k_log_file_switch = "log-file";

// Engine log severities (the values the start-up settings hand the engine).
inline constexpr int k_severity_verbose = 1;
inline constexpr int k_severity_info = 2;
inline constexpr int k_severity_warning = 3;
inline constexpr int k_severity_error = 4;
inline constexpr int k_severity_fatal = 5;
inline constexpr int k_severity_disable = 99;

struct ChromiumLaunch {
    // The program; tests point it at a fake.
    std::filesystem::path binary = std::string(k_chromium_binary);
    // The profile's folder; made absolute before use. Must exist.
    std::filesystem::path user_data_dir;
    // Chromium's stderr and stdout, opened O_APPEND (created 0600 when
    // missing); empty sends them to /dev/null.
    std::filesystem::path engine_log;
    // One of the k_severity_* values; anything else counts as info.
    int log_severity = k_severity_disable;
    // The caller's switches, in order, after the engine's own flags.
    std::vector<ChromiumSwitch> switches;
    // Extra raw arguments after the switches (tests: resolver rules and the like).
    std::vector<std::string> extra_arguments;
    // Bound for the first Browser.getVersion answer.
    std::chrono::milliseconds start_timeout{10000};
    ChromiumMode mode = ChromiumMode::Headless;
    // The full browser with its extension system reachable over the pipe
    // (Extensions.loadUnpacked): adds the flags that needs.
    bool extensions = false;
    // Whether the pipe's messages may go to the trace log. Off where they
    // carry a secret (the application window navigates to a tokened address).
    bool log_messages = true;
};

// The logging flags for a severity: "--enable-logging=stderr" and
// "--log-level=N" (verbose adds "--v=1"); none at all for k_severity_disable.
std::vector<std::string> chromium_logging_flags(int severity);

// The full argument vector, the program first: --headless (not when
// windowed),
// --remote-debugging-pipe, --user-data-dir, --no-first-run,
// --no-default-browser-check, --password-store=basic,
// --disable-dev-shm-usage, --no-sandbox when `euid` is 0, the logging flags,
// the caller's switches (without "log-file"), then the extra arguments.
// Headless on another binary than the shell, the full browser's omnibox
// pop-up pages are switched off ("--disable-features=...", merged into a
// caller's own "disable-features"); with `extensions`, also
// "--enable-unsafe-extension-debugging". No
// URL: the browser starts without a target.
// Fails for a switch name that is empty, starts with '-', holds a byte
// outside [A-Za-z0-9_-]
// ("invalid Chromium switch name: {name}"), or names a flag the engine sets
// itself ("the Chromium switch {name} is set by the engine").
Result<std::vector<std::string>> chromium_arguments(const ChromiumLaunch& launch, uid_t euid);

// The child's environment, taken from `environment` (NAME=value entries):
// HOME, PATH, LANG and every XDG_* variable, nothing else (no session bus
// address: Chromium would start keyring and accessibility services on it).
// PATH defaults to "/usr/bin:/bin" when missing. Windowed, also what a
// window needs of the desktop: DISPLAY, WAYLAND_DISPLAY, XAUTHORITY and
// DBUS_SESSION_BUS_ADDRESS (input methods and accessibility; the keyring
// stays off through --password-store=basic), and LC_CTYPE=C.UTF-8 when LANG
// is missing or names no UTF-8 locale (file names of drops are UTF-8).
std::vector<std::string> chromium_environment(const char* const* environment,
                                              ChromiumMode mode = ChromiumMode::Headless);

}  // namespace bc::platform::cef::chromium
