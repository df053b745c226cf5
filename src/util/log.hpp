#pragma once

// The process-wide logging facade. Every record has a level, a target (the
// module path of the code that logs, e.g. "brindlecourt_lib::plugins::db")
// and a message. Until a logger is installed records are dropped.
//
// Thread-safe: records may be logged from any thread; the installed logger is
// set once and read without a lock afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/failure.hpp"

namespace bc::log {

// Ordered as filters: a filter of Info lets Error, Warn and Info through.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (Off has no records).
std::string_view level_label(Level level);
// Exact ASCII case-insensitive match of one of the six names.
std::optional<Level> parse_level(std::string_view text);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// A log destination. Implementations must be safe to call from any thread.
class Logger {
public:
    virtual ~Logger() = default;
    // Whether a record of this level and target would be kept.
    virtual bool enabled(Level level, std::string_view target) const = 0;
    // Writes a record; callers check `enabled` first.
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Installs the process logger once; a second call fails with
// "a process logger is already installed".
Result<void> install_logger(std::shared_ptr<Logger> logger);
// The process-wide maximum level (Off until set); records above it are dropped
// before the logger is asked.
void set_max_level(Level level);
Level max_level();
// The installed logger, or null.
Logger* logger();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Error, target)) vwrite(Level::Error, target, format, fmt::make_format_args(args...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Warn, target)) vwrite(Level::Warn, target, format, fmt::make_format_args(args...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Info, target)) vwrite(Level::Info, target, format, fmt::make_format_args(args...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Debug, target)) vwrite(Level::Debug, target, format, fmt::make_format_args(args...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Trace, target)) vwrite(Level::Trace, target, format, fmt::make_format_args(args...));
}

namespace testing {
// Replaces the process logger and level; only for tests, which run records
// through an in-memory logger.
void replace_logger(std::shared_ptr<Logger> logger, Level max_level);
}  // namespace testing

}  // namespace bc::log
