#include "plugins/browser/initialization.hpp"

#include "context/identity.hpp"
#include "plugins/browser/paths/paths.hpp"

namespace bc::plugins::browser::initialization {
namespace {
constexpr std::string_view initialization_target = "brindlecourt_lib::plugins::browser::initialization";
}

std::vector<Switch> cef_command_line_args() {
    std::vector<Switch> switches;
    auto logs = paths::logs_path();
    if (!logs) {
        log::warn(initialization_target, "cef_command_line_args: CEF log file disabled: {}", logs.error());
        return switches;
    }
    const auto file = *logs / ("cef_logs_" + paths::session_log_timestamp() + ".log");
    switches.emplace_back("log-file", file.string());
    return switches;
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

std::filesystem::path cef_root_cache_path() {
    auto user_data = paths::user_data_path();
    if (user_data) return *user_data;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    log::error(initialization_target, "cef_root_cache_path: {}; using the temporary folder", user_data.error());
    return temp / (std::string(context::app_identifier) + "-cef");
}

}  // namespace bc::plugins::browser::initialization
