#include "lib/logging/levels.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace bc::logging {
namespace {

constexpr std::string_view levels_flag = "--app-log-level=";

bool levels_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (i + length > s.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            value = (value << 6) | (c & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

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
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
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

log::Level level_from_env(const char* name, log::Level fallback, const EnvLookup& env,
                          const ErrorSink& errors) {
    const char* raw = env ? env(name) : nullptr;
    if (raw == nullptr) return fallback;
    const std::string_view value(raw);
    if (!levels_valid_utf8(value)) return fallback;
    if (auto level = log::parse_level(value)) return *level;
    levels_report_invalid(errors, name, value);
    return fallback;
}

log::Level level_from_env(const char* name, log::Level fallback) {
    return level_from_env(
        name, fallback, [](const char* n) -> const char* { return std::getenv(n); }, write_stderr_line);
}

LevelPair configured_levels(std::span<const std::string> args, const EnvLookup& env,
                            const ErrorSink& errors) {
    for (const auto& arg : args) {
        if (!levels_valid_utf8(arg)) continue;
        if (!std::string_view(arg).starts_with(levels_flag)) continue;
        const std::string_view value = std::string_view(arg).substr(levels_flag.size());
        if (auto level = log::parse_level(value)) return LevelPair{*level, *level};
        levels_report_invalid(errors, levels_flag.substr(0, levels_flag.size() - 1), value);
        // Only the first flag counts, valid or not.
        break;
    }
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
