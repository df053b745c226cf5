/*
 * Assembles the log output's configuration and hands it to its two users. log_plugin_builder picks
 * the file and the per-library levels, split_log_output turns a configuration into a logger with
 * its maximum level, and build_log_plugin wraps the same configuration with the logger attachment
 * off. A missing log folder does not stop the configuration from being built: the failure travels
 * inside file_path.
 */
#include "lib/logging/log_output.hpp"

#include "context/identity.hpp"
#include "lib/logging/library_levels.hpp"

namespace bc::logging {
namespace {

namespace paths = plugins::browser::paths;

// The shell's own application log folder, the fallback when the logs folder
// cannot be had: <data home>/<app identifier>/logs, with the data home
// $XDG_DATA_HOME or ~/.local/share.
Result<std::filesystem::path> log_output_shell_log_folder(const paths::Environment& env) {
    std::filesystem::path base;
    const char* data = env.getenv ? env.getenv("XDG_DATA_HOME") : nullptr;
    // An unset, empty or relative value is passed over in favour of the home folder, so the log
    // location does not depend on the working directory.
    if (data != nullptr && *data != '\0' && std::filesystem::path(data).is_absolute()) {
        base = data;
    } else if (auto home = paths::home_folder(env)) {
        base = *home / ".local" / "share";
    } else {
        return fail("app_log_dir: failed to resolve home directory");
    }
    return base / std::string(context::app_identifier) / "logs";
}

}  // namespace

log::Level LogOutputConfig::max_level() const {
    // Starting from the overall level means a configuration without per-target levels returns that
    // level unchanged.
    log::Level highest = level;
    for (const auto& t : target_levels) {
        if (t.level > highest) highest = t.level;
    }
    return highest;
}

bool target_matches(std::string_view target, std::string_view name) {
    if (!target.starts_with(name)) return false;
    // The rest must be empty or start with "::". For the name "glob", "glob::set" leaves "::set"
    // and matches, while "globset" leaves "set" and does not.
    const std::string_view rest = target.substr(name.size());
    return rest.empty() || rest.starts_with("::");
}

LogOutputConfig log_plugin_builder(log::Level application, const paths::Environment& env) {
    // Named before the folder is known, so the file name is the same in either folder.
    std::string file_name = std::string(app_log_prefix) + paths::session_log_timestamp() + ".log";

    auto folder = paths::logs_path(env);
    if (!folder) {
        log::error(log_target, "build_log_plugin: logs_path failed ({}); falling back to default log dir",
                   folder.error());
        // Replaces the first failure. If this folder cannot be had either, file_path carries the
        // second error, and the first appears only in the log record above.
        folder = log_output_shell_log_folder(env);
    }

    LogOutputConfig config;
    config.level = application;
    for (const auto& library : library_levels) {
        // Keeps the order of library_levels. With the application at Info, "lnk" gets Error and
        // the updater Off.
        config.target_levels.push_back(
            TargetLevel{std::string(library.target), library_level(library.rule, application)});
    }
    config.max_file_size = max_log_file_size;
    if (folder) {
        config.file_path = *folder / file_name;
    } else {
        config.file_path = std::unexpected(std::move(folder).error());
    }
    config.stdout_output = StdoutOutput::On;
    config.logger_attachment = LoggerAttachment::On;
    return config;
}

LogOutputConfig log_plugin_builder(log::Level application) {
    return log_plugin_builder(application, paths::process_environment());
}

Result<LoggerParts> split_log_output(const LogOutputConfig& config, const OutputOptions& options) {
    // Tested before build_logger, so a configuration that is switched off neither creates a folder
    // nor opens a file.
    if (config.logger_attachment == LoggerAttachment::Off) {
        return fail("log output has its logger attachment switched off");
    }
    auto logger = BC_TRY(build_logger(config, options));
    return LoggerParts{std::move(logger), config.max_level()};
}

void LogPlugin::write_frontend_record(log::Level level, std::string_view message,
                                      std::optional<std::string_view> location) const {
    // Off is a threshold and not a severity, so a record carrying it is dropped.
    if (level == log::Level::Off) return;
    std::string target = "webview";
    if (location) {
        // A location "app.js:10" gives "webview:app.js:10". With its single colon, target_matches
        // does not count that as falling under "webview".
        target += ':';
        target += *location;
    }
    log::write(level, target, message);
}

LogPlugin build_log_plugin(log::Level application, const paths::Environment& env) {
    LogOutputConfig config = log_plugin_builder(application, env);
    // Because of this, split_log_output refuses the plugin's configuration, so it cannot yield a
    // second process logger by that route.
    config.logger_attachment = LoggerAttachment::Off;
    return LogPlugin(std::move(config));
}

LogPlugin build_log_plugin(log::Level application) {
    return build_log_plugin(application, paths::process_environment());
}

}  // namespace bc::logging
