#pragma once

// Libraries whose own logging is noisy get fixed levels. A library's level
// applies to records whose target is its name or begins with its name and
// "::". Components that stand for these libraries log under these names.

#include <array>
#include <string_view>

#include "util/log.hpp"

namespace bc::logging {

namespace targets {
inline constexpr std::string_view lnk = "lnk";                                 // shell-link (.lnk) reader
inline constexpr std::string_view html_parser = "html_parser";                 // HTML parser
inline constexpr std::string_view css_selectors = "css_selectors";             // CSS-selector matcher
inline constexpr std::string_view glob = "glob";                               // glob matcher
inline constexpr std::string_view shell_updater = "platform::shell::updater";  // the shell's updater plugin
}  // namespace targets

enum class LibraryLevelRule {
    ErrorUnlessOff,  // error; off when the application level is off
    AtMostWarn,      // the lower of warn and the application level
    Off,             // always off
};

struct LibraryLevel {
    std::string_view target;
    LibraryLevelRule rule;
};

// In the order the output configuration lists them.
inline constexpr std::array<LibraryLevel, 5> library_levels{{
    {targets::lnk, LibraryLevelRule::ErrorUnlessOff},
    {targets::html_parser, LibraryLevelRule::ErrorUnlessOff},
    {targets::css_selectors, LibraryLevelRule::ErrorUnlessOff},
    {targets::glob, LibraryLevelRule::AtMostWarn},
    {targets::shell_updater, LibraryLevelRule::Off},
}};

constexpr log::Level library_level(LibraryLevelRule rule, log::Level application) {
    switch (rule) {
        case LibraryLevelRule::ErrorUnlessOff:
            return application == log::Level::Off ? log::Level::Off : log::Level::Error;
        case LibraryLevelRule::AtMostWarn: return application < log::Level::Warn ? application : log::Level::Warn;
        case LibraryLevelRule::Off: return log::Level::Off;
    }
    return log::Level::Off;
}

}  // namespace bc::logging
