#pragma once

#include <cstdint>
#include <string_view>

#include "context/build_settings.hpp"

namespace bc::context {

// The application's identity. Folders of the user's data, logs and settings
// are named by the identifier.
inline constexpr std::string_view app_identifier = "com.brindlecourt.desktop.core";
inline constexpr std::string_view app_name = "Brindlecourt";
inline constexpr std::string_view app_binary_name = "brindlecourt";
// A build setting (BC_APP_VERSION).
using build_settings::app_version;
// The application's own URL scheme for launch links.
inline constexpr std::string_view url_scheme = "brindlecourt";

// A semantic version's parts; the texts are views into the parsed text.
struct VersionParts {
    bool valid = false;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string_view pre_release;
    std::string_view build;
};

// Semantic Versioning 2.0.0: three numbers without leading zeros, then an
// optional "-" pre-release and "+" build of dot-separated identifiers
// ([0-9A-Za-z-], not empty; numeric pre-release identifiers without
// leading zeros).
constexpr VersionParts parse_version(std::string_view text) {
    VersionParts parts;
    std::size_t at = 0;
    const auto number = [&](std::uint64_t& out) {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (out > (UINT64_MAX - 9) / 10) return false;
            out = out * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
        }
        return at > start && (at - start == 1 || text[start] != '0');
    };
    const auto identifiers = [&](bool pre_release) {
        while (true) {
            const std::size_t begin = at;
            bool digits_only = true;
            while (at < text.size() && text[at] != '.' && text[at] != '+') {
                const char c = text[at];
                const bool digit = c >= '0' && c <= '9';
                if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
                digits_only = digits_only && digit;
                ++at;
            }
            if (at == begin) return false;
            if (pre_release && digits_only && at - begin > 1 && text[begin] == '0') return false;
            if (at < text.size() && text[at] == '.') {
                ++at;
                continue;
            }
            return true;
        }
    };
    if (!number(parts.major) || at >= text.size() || text[at++] != '.') return parts;
    if (!number(parts.minor) || at >= text.size() || text[at++] != '.') return parts;
    if (!number(parts.patch)) return parts;
    if (at < text.size() && text[at] == '-') {
        const std::size_t start = ++at;
        if (!identifiers(true)) return parts;
        parts.pre_release = text.substr(start, at - start);
    }
    if (at < text.size() && text[at] == '+') {
        const std::size_t start = ++at;
        if (!identifiers(false)) return parts;
        parts.build = text.substr(start, at - start);
    }
    parts.valid = at == text.size();
    return parts;
}

}  // namespace bc::context
