/*
 * Works out the preferred language by asking a lookup function for the locale variables in turn,
 * cutting LANGUAGE down to one entry and turning the deciding locale name into a tag.
 */
#include "platform/shell/os_info.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace bc::platform::shell::os_info {

namespace {

// LANGUAGE holds a list such as "ru:en"; its first non-empty entry counts.
std::string_view os_info_first_language_entry(std::string_view list) {
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        // Without a colon the position is npos and substr takes the whole rest, so the last entry
        // needs no special case.
        const std::string_view entry = list.substr(0, colon);
        if (!entry.empty()) {
            return entry;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        list.remove_prefix(colon + 1);
    }
    return {};
}

// "ru_RU.UTF-8" -> "ru-RU"; "C", "POSIX" and "C.UTF-8" -> nullopt.
std::optional<std::string> os_info_tag_from_locale_name(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return std::nullopt;
    }
    std::string tag(name);
    std::ranges::replace(tag, '_', '-');
    return tag;
}

}  // namespace

std::optional<std::string> preferred_language(const EnvLookup& getenv_like) {
    if (const char* value = getenv_like("LANGUAGE")) {
        const std::string_view entry = os_info_first_language_entry(value);
        if (!entry.empty()) {
            // The entry decides even when it means no language: with LANGUAGE=C and LANG=ru_RU the
            // result is nullopt, and LANG is not asked.
            return os_info_tag_from_locale_name(entry);
        }
    }
    constexpr std::array<const char*, 3> locale_variables{"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* variable : locale_variables) {
        const char* value = getenv_like(variable);
        // A variable that is set but empty is passed over, just like one that is not set.
        if (value != nullptr && *value != '\0') {
            return os_info_tag_from_locale_name(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> preferred_language() {
    return preferred_language([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace bc::platform::shell::os_info
