#include "plugins/browser/initialization.hpp"

#include <mutex>
#include <optional>
#include <system_error>

#include "plugins/locale/locale.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::initialization {
namespace {

std::string_view initialization_accept_language(const EngineLocale& locale) {
    if (locale.system_tag) {
        if (auto list = types::locale::chromium_accept_lang(*locale.system_tag)) return *list;
    }
    if (auto list = types::locale::chromium_accept_lang(types::locale::chromium_locale(locale.app_locale))) {
        return *list;
    }
    // Both application locale tags have a row; kept for a table that loses one.
    return "en-US,en";
}

// The run's fallback root cache: made at the first fallback, and made anew
// only when it no longer stands as we made it (a temporary-folder cleaner may
// have removed it, and its known name is then free for anyone to take).
Result<std::filesystem::path> initialization_fallback_cache() {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> folder;
    std::lock_guard lock(mutex);
    if (folder && paths::is_private_folder(*folder)) return *folder;
    folder.reset();
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    auto made = paths::create_private_temp_folder(temp, "brindlecourt-cef-");
    if (made) folder = *made;
    return made;
}

}  // namespace

EngineLocale process_engine_locale() {
    return EngineLocale{plugins::locale::system_tag(), plugins::locale::app_locale()};
}

std::vector<Switch> cef_command_line_args(const EngineLocale& locale, const paths::Environment& env) {
    std::vector<Switch> switches;
    switches.reserve(10);
    switches.emplace_back("force-light-mode", std::nullopt);
    switches.emplace_back("disable-component-update", std::nullopt);
    switches.emplace_back("lang", std::string(types::locale::chromium_locale(locale.app_locale)));
    switches.emplace_back("accept-lang", std::string(initialization_accept_language(locale)));
    switches.emplace_back("disable-background-timer-throttling", std::nullopt);
    switches.emplace_back("disable-renderer-backgrounding", std::nullopt);
    switches.emplace_back("disable-backgrounding-occluded-windows", std::nullopt);
    switches.emplace_back("animation-duration-scale", "0");
    switches.emplace_back("wm-window-animations-disabled", std::nullopt);
    auto logs = paths::logs_path(env);
    if (!logs) {
        log::warn(log_target, "cef_command_line_args: CEF log file disabled: {}", logs.error().to_string());
        return switches;
    }
    const auto file = *logs / ("cef_logs_" + paths::session_log_timestamp() + ".log");
    switches.emplace_back("log-file", util::text::to_valid_utf8(file.native()));
    return switches;
}

std::vector<Switch> cef_command_line_args() {
    return cef_command_line_args(process_engine_locale(), paths::process_environment());
}

int cef_log_severity(log::Level level) {
    switch (level) {
        case log::Level::Off: return 99;
        case log::Level::Error: return 4;
        case log::Level::Warn: return 3;
        case log::Level::Info: return 2;
        case log::Level::Debug:
        case log::Level::Trace: return 1;
    }
    return 3;
}

std::filesystem::path cef_root_cache_path(const paths::PathsQuery& query) {
    auto user_data = paths::user_data_path(query);
    if (user_data) return std::move(*user_data);
    // A fixed shared name in the temporary folder could be made first, or
    // linked elsewhere, by another account; this folder is ours alone.
    const auto fallback = initialization_fallback_cache();
    if (!fallback) {
        log::error(log_target,
                   "cef_root_cache_path: failed to resolve User Data ({}); no private temporary folder either ({}) "
                   "— the engine runs without a root cache",
                   user_data.error().detail(), fallback.error().to_string());
        return {};
    }
    log::error(log_target,
               "cef_root_cache_path: failed to resolve User Data ({}); falling back to {} — profiles/sessions will "
               "not persist this run",
               user_data.error().detail(), paths::quoted_path(*fallback));
    return *fallback;
}

std::filesystem::path cef_root_cache_path() { return cef_root_cache_path(paths::process_paths_query()); }

}  // namespace bc::plugins::browser::initialization
