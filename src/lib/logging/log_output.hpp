#pragma once

// The process log output: its configuration (levels, per-target levels, the
// run's log file and its size limit, standard output), the logger built from
// it, and the shell's "log" plugin that serves the front end's records.
//
// Line format of both outputs, time in UTC:
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// One record is one line, whatever its text: the target and message go in as
// util::text::log_excerpt writes them (control characters escaped, so a
// value holding "\r\n" or NUL cannot start a line of its own or make the
// file binary), cut to the bounds below, so that no call site that logs an
// outside value whole can flood the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/data_root/paths.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"

namespace bc::logging {

// Names this run's log files; the purge recognises them by it.
inline constexpr std::string_view app_log_prefix = "brindlecourt_logs_";
inline constexpr std::uint64_t max_log_file_size = 10'485'760;
// The most bytes of a record's message and target a line shows.
inline constexpr std::size_t max_log_message_bytes = 16'384;
inline constexpr std::size_t max_log_target_bytes = 256;
// The target this module logs under.
inline constexpr std::string_view log_target = "brindlecourt_lib::logging";

struct TargetLevel {
    std::string target;
    log::Level level;

    friend bool operator==(const TargetLevel&, const TargetLevel&) = default;
};

enum class StdoutOutput { Off, On };
// Whether building the output yields a logger to install as the process logger.
enum class LoggerAttachment { Off, On };

struct LogOutputConfig {
    log::Level level = log::Level::Info;
    // Checked in order; a target matches a name exactly or as a "name::" prefix.
    std::vector<TargetLevel> target_levels;
    std::uint64_t max_file_size = max_log_file_size;
    // The run's log file, or why no folder could be had for it (building the
    // output then fails with that failure).
    Result<std::filesystem::path> file_path;
    StdoutOutput stdout_output = StdoutOutput::On;
    LoggerAttachment logger_attachment = LoggerAttachment::On;

    // The highest of the overall and the per-target levels.
    log::Level max_level() const;
};

// The complete configuration for the application level: per-library levels,
// the file "brindlecourt_logs_<session timestamp>.log" in the logs folder
// (or, when that fails, with an error record, in the shell's application log
// folder), 10 MiB, standard output on, logger attachment on.
LogOutputConfig log_plugin_builder(log::Level application);
LogOutputConfig log_plugin_builder(log::Level application, const plugins::browser::paths::Environment& env);

// Whether `target` falls under `name`: equal, or beginning with name + "::".
bool target_matches(std::string_view target, std::string_view name);

// The line of a record, without the "\n" that ends it in the outputs; the
// target and message bounded and escaped as above.
std::string format_record_line(std::chrono::system_clock::time_point now, const log::Record& record);

struct OutputOptions {
    // The clock of the line timestamps; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Where the standard-output output writes.
    int stdout_fd = 1;
};

// Builds the outputs of `config` into a logger, whatever its attachment.
// Creates the file's folder (0700) and opens the file for appending (created
// 0600); a file that already holds the size limit or more is restarted
// empty. Before a record would take a non-empty file past the limit the file
// is emptied. Each record is written whole under one lock and reaches the
// file before `log` returns. Fails when the folder or file cannot be had.
Result<std::shared_ptr<log::Logger>> build_logger(const LogOutputConfig& config, const OutputOptions& options = {});

struct LoggerParts {
    std::shared_ptr<log::Logger> logger;
    log::Level max_level;
};

// What the bootstrap plugin installs: the logger and the process-wide
// maximum level. Fails with "log output has its logger attachment switched
// off" for such a configuration, or with the failure of build_logger.
Result<LoggerParts> split_log_output(const LogOutputConfig& config, const OutputOptions& options = {});

// The shell's plugin "log": the output configuration with its logger
// attachment off; it only carries the front end's records into the process
// logger (installed by the bootstrap plugin). Immutable; usable from any thread.
class LogPlugin {
public:
    static constexpr std::string_view name = "log";

    explicit LogPlugin(LogOutputConfig config) : m_config(std::move(config)) {}

    const LogOutputConfig& config() const { return m_config; }

    // The front end's logging command: one record under the target "webview",
    // or "webview:<location>" when the page names its location, filtered by
    // the process logger like any other record.
    void write_frontend_record(log::Level level, std::string_view message,
                               std::optional<std::string_view> location) const;

private:
    LogOutputConfig m_config;
};

LogPlugin build_log_plugin(log::Level application);
LogPlugin build_log_plugin(log::Level application, const plugins::browser::paths::Environment& env);

}  // namespace bc::logging
