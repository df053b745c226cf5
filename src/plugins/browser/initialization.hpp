#pragma once

// What start-up hands the browser engine's runtime settings. None of these
// fail: what cannot be had is logged (target log_target) and left out or
// replaced. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/data_root/paths.hpp"
#include "types/locale.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::initialization {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::initialization";

// A switch name without its leading dashes, and its value if it has one.
using Switch = std::pair<std::string, std::optional<std::string>>;

// The locale inputs of the engine's languages.
struct EngineLocale {
    // The system's locale tag ("ru-RU"), if it has one.
    std::optional<std::string> system_tag;
    types::locale::AppLocale app_locale = types::locale::AppLocale::En;
};

// The run's system tag and application locale (plugins::locale).
EngineLocale process_engine_locale();

// The engine's extra command-line switches, in this order:
//   force-light-mode, disable-component-update,
//   lang         "ru-RU" for the Russian application locale, else "en-US",
//   accept-lang  the accept-language list of the system tag when it has one,
//                else that of the application locale's tag,
//   disable-background-timer-throttling, disable-renderer-backgrounding,
//   disable-backgrounding-occluded-windows, animation-duration-scale "0",
//   wm-window-animations-disabled,
//   log-file     <logs folder>/cef_logs_<session timestamp>.log; left out
//                (with a warning) when the logs folder cannot be had.
std::vector<Switch> cef_command_line_args();
std::vector<Switch> cef_command_line_args(const EngineLocale& locale, const paths::Environment& env);

// The engine log severity for a level: off 99 (disabled), error 4, warn 3,
// info 2, debug 1, trace 1.
int cef_log_severity(log::Level level);

// The engine's root cache folder: the "User Data" folder. When that cannot be
// had (logged as an error), a private folder made for this run under the
// system's temporary folder, "brindlecourt-cef-XXXXXX" with mode 0700 and
// owned by us; it is made once per process and every later fallback returns
// the same one. When not even that can be made (logged too), an empty path,
// which callers take as "no root cache": the engine keeps nothing on disk.
std::filesystem::path cef_root_cache_path();
std::filesystem::path cef_root_cache_path(const paths::PathsQuery& query);

}  // namespace bc::plugins::browser::initialization
