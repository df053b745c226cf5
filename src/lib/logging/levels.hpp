#pragma once

// The two levels of a run, resolved once at start-up before any logger
// exists: the application level (the system's own log output) and the
// engine level (handed to the browser start-up for the engine's severity).
//
// Sources, first that decides: the first UTF-8 argument beginning
// "--app-log-level=" with a valid value (sets both levels); then
// BRINDLECOURT_LOG_LEVEL (default "info") and BRINDLECOURT_CEF_LOG_LEVEL
// (default "warn"). Invalid values are reported on standard error as
// "[logging] invalid {}={}; using the next log level source".

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/data_root/paths.hpp"
#include "util/log.hpp"

namespace bc::logging {

struct LevelPair {
    log::Level application;
    log::Level engine;

    friend bool operator==(const LevelPair&, const LevelPair&) = default;
};

using EnvLookup = plugins::browser::paths::EnvLookup;
// Receives one standard-error line, without its "\n".
using ErrorSink = std::function<void(std::string_view line)>;

// Writes the line and "\n" to standard error.
void write_stderr_line(std::string_view line);

// `args` are the process arguments after the program name.
LevelPair configured_levels(std::span<const std::string> args, const EnvLookup& env, const ErrorSink& errors);
// The process arguments (from /proc/self/cmdline), the environment and
// standard error. Never fails.
LevelPair configured_levels();

// The level named by the variable when it is set, valid UTF-8 and a valid
// level; otherwise `fallback` (with a standard-error line when the value is
// UTF-8 but not a level).
log::Level level_from_env(const char* name, log::Level fallback, const EnvLookup& env, const ErrorSink& errors);
log::Level level_from_env(const char* name, log::Level fallback);

}  // namespace bc::logging
