#include "types/locale.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace bc::types::locale {

namespace {

struct LocaleAcceptLangRow {
    std::string_view key;
    std::string_view list;
};

// Sorted by key in byte order; looked up by binary search.
constexpr std::array<LocaleAcceptLangRow, 55> locale_accept_lang_rows{{
    {"af", "en-US,en"},
    {"am", "am,en-GB,en"},
    {"ar", "ar,en-US,en"},
    {"bg", "bg-BG,bg"},
    {"bn", "bn-IN,bn,en-US,en"},
    {"ca", "ca-ES,ca"},
    {"cs", "cs-CZ,cs"},
    {"da", "da-DK,da,en-US,en"},
    {"de", "de-DE,de,en-US,en"},
    {"el", "el-GR,el"},
    {"en-GB", "en-GB,en-US,en"},
    {"en-US", "en-US,en"},
    {"es", "es-ES,es"},
    {"es-419", "es-419,es"},
    {"et", "et-EE,et,en-US,en"},
    {"fa", "fa,en-US,en"},
    {"fi", "fi-FI,fi,en-US,en"},
    {"fil", "fil,fil-PH,tl,en-US,en"},
    {"fr", "fr-FR,fr,en-US,en"},
    {"gu", "gu-IN,gu,hi-IN,hi,en-US,en"},
    {"he", "he-IL,he,en-US,en"},
    {"hi", "hi-IN,hi,en-US,en"},
    {"hr", "hr-HR,hr,en-US,en"},
    {"hu", "hu-HU,hu,en-US,en"},
    {"id", "id-ID,id,en-US,en"},
    {"it", "it-IT,it,en-US,en"},
    {"ja", "ja,en-US,en"},
    {"kn", "kn-IN,kn,en-US,en"},
    {"ko", "ko-KR,ko,en-US,en"},
    {"lt", "lt,en-US,en,ru,pl"},
    {"lv", "lv-LV,lv,en-US,en"},
    {"ml", "ml-IN,ml,en-US,en"},
    {"mr", "mr-IN,mr,hi-IN,hi,en-US,en"},
    {"ms", "en-US,en"},
    {"nb", "nb-NO,nb,no,nn,en-US,en"},
    {"nl", "nl-NL,nl,en-US,en"},
    {"pl", "pl-PL,pl,en-US,en"},
    {"pt-BR", "pt-BR,pt,en-US,en"},
    {"pt-PT", "pt-PT,pt,en-US,en"},
    {"ro", "ro-RO,ro,en-US,en"},
    {"ru", "ru-RU,ru,en-US,en"},
    {"sk", "sk-SK,sk,cs,en-US,en"},
    {"sl", "sl-SI,sl,en-GB,en"},
    {"sr", "sr-RS,sr,en-US,en"},
    {"sv", "sv-SE,sv,en-US,en"},
    {"sw", "sw,en-GB,en"},
    {"ta", "ta-IN,ta,en-US,en"},
    {"te", "te-IN,te,hi-IN,hi,en-US,en"},
    {"th", "th-TH,th"},
    {"tr", "tr-TR,tr,en-US,en"},
    {"uk", "uk-UA,uk,en-US,en"},
    {"ur", "en-US,en"},
    {"vi", "vi-VN,vi,fr-FR,fr,en-US,en"},
    {"zh-CN", "zh-CN,zh"},
    {"zh-TW", "zh-TW,zh,en-US,en"},
}};

static_assert(std::ranges::is_sorted(locale_accept_lang_rows, std::less<>{}, &LocaleAcceptLangRow::key));

char locale_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char locale_ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool locale_is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool locale_is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Two ASCII letters or three ASCII digits.
bool locale_is_region(std::string_view subtag) {
    return (subtag.size() == 2 && std::ranges::all_of(subtag, locale_is_ascii_letter)) ||
           (subtag.size() == 3 && std::ranges::all_of(subtag, locale_is_ascii_digit));
}

std::string locale_accept_lang_key(std::string_view tag) {
    std::string normalized(tag);
    std::ranges::replace(normalized, '_', '-');

    std::string language;
    std::vector<std::string> subtags;
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = normalized.find('-', start);
        std::string piece = normalized.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (start == 0) {
            std::ranges::transform(piece, piece.begin(), locale_ascii_lower);
            language = std::move(piece);
        } else {
            std::ranges::transform(piece, piece.begin(), locale_ascii_upper);
            subtags.push_back(std::move(piece));
        }
        if (dash == std::string::npos) {
            break;
        }
        start = dash + 1;
    }

    std::string_view region;
    if (const auto it = std::ranges::find_if(subtags, locale_is_region); it != subtags.end()) {
        region = *it;
    }
    const bool traditional = std::ranges::find(subtags, "HANT") != subtags.end();

    if (language.size() != 2) {
        return language;
    }
    if (language == "zh") {
        return (region == "HK" || region == "MO" || region == "TW" || traditional) ? "zh-TW" : "zh-CN";
    }
    if (language == "es") {
        return (region.empty() || region == "ES") ? "es" : "es-419";
    }
    if (language == "pt") {
        return region == "PT" ? "pt-PT" : "pt-BR";
    }
    if (language == "en") {
        return region == "GB" ? "en-GB" : "en-US";
    }
    if (language == "iw") {
        return "he";
    }
    if (language == "in") {
        return "id";
    }
    if (language == "tl") {
        return "fil";
    }
    if (language == "no") {
        return "nb";
    }
    return language;
}

}  // namespace

std::string_view as_str(AppLocale locale) { return locale == AppLocale::Ru ? "ru" : "en"; }

std::string_view chromium_locale(AppLocale locale) { return locale == AppLocale::Ru ? "ru-RU" : "en-US"; }

AppLocale from_system_tag(std::optional<std::string_view> tag) {
    if (!tag) {
        return AppLocale::En;
    }
    const std::string_view language = tag->substr(0, tag->find('-'));
    if (language.size() != 2) {
        return AppLocale::En;
    }
    const bool is_ru = locale_ascii_lower(language[0]) == 'r' && locale_ascii_lower(language[1]) == 'u';
    return is_ru ? AppLocale::Ru : AppLocale::En;
}

bc::json::NamedDefinition describe_json(bc::json::Tag<AppLocale>, bc::json::TypeCollection&) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Enumeration;
    def.names = {as_str(AppLocale::En), as_str(AppLocale::Ru)};
    return def;
}

bc::Json write_json(AppLocale locale) { return bc::Json(as_str(locale)); }

void to_json(bc::Json& out, AppLocale locale) { out = bc::Json(as_str(locale)); }

std::optional<std::string_view> chromium_accept_lang(std::string_view tag) {
    const std::string key = locale_accept_lang_key(tag);
    const auto it = std::ranges::lower_bound(locale_accept_lang_rows, std::string_view(key), std::less<>{},
                                             &LocaleAcceptLangRow::key);
    if (it == locale_accept_lang_rows.end() || it->key != key) {
        return std::nullopt;
    }
    return it->list;
}

}  // namespace bc::types::locale
