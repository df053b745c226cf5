#include "types/locale.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bc::types::locale {
namespace {

TEST(AppLocaleTexts, CodesEngineTagsAndJson) {
    EXPECT_EQ(as_str(AppLocale::En), "en");
    EXPECT_EQ(as_str(AppLocale::Ru), "ru");
    EXPECT_EQ(chromium_locale(AppLocale::En), "en-US");
    EXPECT_EQ(chromium_locale(AppLocale::Ru), "ru-RU");
    EXPECT_EQ(bc::json::dump(write_json(AppLocale::Ru)), R"("ru")");
    // nlohmann's own conversion must not fall back to writing an integer.
    const bc::Json nested = {{"locale", AppLocale::En}};
    EXPECT_EQ(bc::json::dump(nested), R"({"locale":"en"})");
}

TEST(AppLocaleTags, FromSystemTag) {
    struct Case {
        std::optional<std::string> tag;
        AppLocale expected;
    };
    const std::vector<Case> cases = {
        {"ru-RU", AppLocale::Ru},
        {"ru", AppLocale::Ru},
        {"RU", AppLocale::Ru},
        {"Ru-by", AppLocale::Ru},
        {"uk-UA", AppLocale::En},
        {"en-RU", AppLocale::En},
        {"rus", AppLocale::En},
        {"-ru", AppLocale::En},
        {"", AppLocale::En},
        {std::nullopt, AppLocale::En},
        {"ru_RU", AppLocale::En},  // "_" does not separate
                                   // here
        {"ru-", AppLocale::Ru},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag ? "\"" + *c.tag + "\"" : std::string("absent"));
        const auto tag = c.tag ? std::optional<std::string_view>(*c.tag) : std::nullopt;
        EXPECT_EQ(from_system_tag(tag), c.expected);
    }
}

TEST(AcceptLang, ListsForTags) {
    struct Case {
        std::string tag;
        std::optional<std::string_view> expected;
    };
    const std::vector<Case> cases = {
        {"ru_RU", "ru-RU,ru,en-US,en"},
        {"de-AT", "de-DE,de,en-US,en"},
        {"en-AU", "en-US,en"},
        {"en-GB", "en-GB,en-US,en"},
        {"en", "en-US,en"},
        {"es", "es-ES,es"},
        {"es-ES", "es-ES,es"},
        {"es-MX", "es-419,es"},
        {"es-419", "es-419,es"},
        {"pt", "pt-BR,pt,en-US,en"},
        {"pt-PT", "pt-PT,pt,en-US,en"},
        {"zh", "zh-CN,zh"},
        {"zh-Hans-CN", "zh-CN,zh"},
        {"zh-Hant", "zh-TW,zh,en-US,en"},
        {"zh-Hant-CN", "zh-TW,zh,en-US,en"},
        {"zh-HK", "zh-TW,zh,en-US,en"},
        {"zh-MO", "zh-TW,zh,en-US,en"},
        {"zh_tw", "zh-TW,zh,en-US,en"},
        {"no-NO", "nb-NO,nb,no,nn,en-US,en"},
        {"iw", "he-IL,he,en-US,en"},
        {"in-ID", "id-ID,id,en-US,en"},
        {"tl", "fil,fil-PH,tl,en-US,en"},
        {"fil-PH", "fil,fil-PH,tl,en-US,en"},
        {"FIL", "fil,fil-PH,tl,en-US,en"},
        {"sr-Latn-RS", "sr-RS,sr,en-US,en"},
        {"EN_us", "en-US,en"},
        {"en-US", "en-US,en"},
        {"ru-RU", "ru-RU,ru,en-US,en"},
        {"af", "en-US,en"},
        {"lt-LT", "lt,en-US,en,ru,pl"},
        {"vi", "vi-VN,vi,fr-FR,fr,en-US,en"},
        {"yue-HK", std::nullopt},
        {"xx", std::nullopt},
        {"", std::nullopt},
        {"-US", std::nullopt},
        {"zh-CN-x", "zh-CN,zh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.tag + "\"");
        EXPECT_EQ(chromium_accept_lang(c.tag), c.expected);
    }
}

TEST(AcceptLang, RegionIsTheFirstTwoLetterOrThreeDigitSubtag) {
    // A three-digit region counts as a region: es-419 comes from it, not from the key.
    EXPECT_EQ(chromium_accept_lang("es-013"), "es-419,es");
    // A four-letter script is not a region, so Spanish stays Spain's.
    EXPECT_EQ(chromium_accept_lang("es-Latn"), "es-ES,es");
    // The first region wins: GB after a script still selects en-GB, a later one does not.
    EXPECT_EQ(chromium_accept_lang("en-Latn-GB"), "en-GB,en-US,en");
    EXPECT_EQ(chromium_accept_lang("en-US-GB"), "en-US,en");
    EXPECT_EQ(chromium_accept_lang("pt-123-PT"), "pt-BR,pt,en-US,en");
    // Two digits are not a region.
    EXPECT_EQ(chromium_accept_lang("pt-12-PT"), "pt-PT,pt,en-US,en");
}

}  // namespace
}  // namespace bc::types::locale
