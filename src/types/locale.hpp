#pragma once

// The application's user-interface locale and the Chromium accept-language
// lists. Pure functions over fixed data; callable from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::types::locale {

enum class AppLocale : std::uint8_t {
    En,
    Ru,
};

// "en" / "ru": the JSON form and the section name of the native translations.
std::string_view as_str(AppLocale locale);
// "en-US" / "ru-RU": the Chromium interface language.
std::string_view chromium_locale(AppLocale locale);

// Ru when the text before the first "-" of the tag is "ru" in any ASCII case;
// En otherwise, including for an absent or empty tag. "_" does not separate.
AppLocale from_system_tag(std::optional<std::string_view> tag);

// The JSON string "en" or "ru". Written, never read. The writer that
// bc::json::write and record field tables pick up.
bc::Json write_json(AppLocale locale);
// nlohmann's hook, so assigning a locale to a bc::Json writes "en"/"ru", not
// nlohmann's default integer for enums.
void to_json(bc::Json& out, AppLocale locale);
// The declared form of what write_json writes.
constexpr std::string_view json_type_name(bc::json::Tag<AppLocale>) { return "AppLocale"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<AppLocale>, bc::json::TypeCollection& types);
inline std::vector<AppLocale> json_samples(bc::json::Tag<AppLocale>) { return {AppLocale::En, AppLocale::Ru}; }

// The accept-language list for a locale tag such as "ru_RU" or "zh-Hant-HK",
// or nullopt when the tag maps to no row. The view is static text.
std::optional<std::string_view> chromium_accept_lang(std::string_view tag);

}  // namespace bc::types::locale
