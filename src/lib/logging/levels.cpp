/*
 * Resolves the application and engine log levels from the command line and the environment. A
 * valid flag sets both levels and ends the search; otherwise each level comes from its own
 * variable or its default. The overloads that take a lookup and an error sink hold the logic, and
 * the short ones bind them to the real process.
 */
#include "lib/logging/levels.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace bc::logging {
namespace {

// The equals sign is part of the match, so a bare "--app-log-level" followed by a separate value
// is not recognised.
constexpr std::string_view levels_flag = "--app-log-level=";

void levels_report_invalid(const ErrorSink& errors, std::string_view source, std::string_view value) {
    if (!errors) return;
    errors(fmt::format("[logging] invalid {}={}; using the next log level source", source, value));
}

// The arguments after the program name; empty when they cannot be read.
std::vector<std::string> levels_process_args() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return args;
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
        // Arguments are separated by NUL bytes. For "app\0--x\0" the loop takes "app" from 0 to 3
        // and "--x" from 4 to 7, then stops at 8.
        std::size_t end = all.find('\0', start);
        // Keeps a last argument that has no closing NUL.
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    // Drops the program name; erasing from an empty vector would be undefined.
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace

void write_stderr_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

log::Level level_from_env(const char* name, log::Level fallback, const EnvLookup& env, const ErrorSink& errors) {
    // An empty lookup function counts as an unset variable.
    const char* raw = env ? env(name) : nullptr;
    if (raw == nullptr) return fallback;
    const std::string_view value(raw);
    // Falls back without a report, so bytes that are not UTF-8 do not reach the error line.
    if (!util::text::is_valid_utf8(value)) return fallback;
    if (auto level = log::parse_level(value)) return *level;
    levels_report_invalid(errors, name, value);
    return fallback;
}

log::Level level_from_env(const char* name, log::Level fallback) {
    return level_from_env(
        name, fallback, [](const char* n) -> const char* { return std::getenv(n); }, write_stderr_line);
}

LevelPair configured_levels(std::span<const std::string> args, const EnvLookup& env, const ErrorSink& errors) {
    for (const auto& arg : args) {
        // Skipped before the flag test, so a flag with broken bytes does not use up the one chance
        // the first flag gets.
        if (!util::text::is_valid_utf8(arg)) continue;
        if (!std::string_view(arg).starts_with(levels_flag)) continue;
        const std::string_view value = std::string_view(arg).substr(levels_flag.size());
        if (auto level = log::parse_level(value)) return LevelPair{*level, *level};
        // The trailing "=" is cut off because the message format adds its own.
        levels_report_invalid(errors, levels_flag.substr(0, levels_flag.size() - 1), value);
        // Only the first flag counts, valid or not.
        break;
    }
    // Braced initialisers are evaluated left to right, so the application variable is read and
    // reported before the engine one.
    return LevelPair{
        level_from_env("BRINDLECOURT_LOG_LEVEL", log::Level::Info, env, errors),
        level_from_env("BRINDLECOURT_CEF_LOG_LEVEL", log::Level::Warn, env, errors),
    };
}

LevelPair configured_levels() {
    const auto args = levels_process_args();
    return configured_levels(
        args, [](const char* n) -> const char* { return std::getenv(n); }, write_stderr_line);
}

}  // namespace bc::logging
