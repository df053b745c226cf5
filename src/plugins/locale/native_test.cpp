/*
 * Checks the compiled translations, the fallback order of lookup and the run's cached locale.
 * Lookups over the compiled document go through t_for, while hand-made documents go straight to
 * lookup to reach malformed shapes that the compiled one does not have. The last test compares the
 * cached locale with one derived afresh from the system tag.
 */
#include "plugins/locale/native.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/shell/os_info.hpp"
#include "plugins/locale/locale.hpp"

namespace bc::plugins::locale::native {
namespace {

using types::locale::AppLocale;

TEST(NativeTranslations, DocumentParsesWithBothSections) {
    // The dump keeps the order of the source text: contextMenu.askAi comes before
    // cefProfile.defaultName, which sorting would reverse.
    EXPECT_EQ(bc::json::dump(messages()),
              R"({"en":{"app.name":"Brindlecourt","contextMenu.askAi":"Ask AI","cefProfile.defaultName":"Default"},)"
              R"("ru":{"app.name":"Бриндлекорт","contextMenu.askAi":"Спросить у ИИ",)"
              R"("cefProfile.defaultName":"По умолчанию"}})");
}

TEST(NativeTranslations, LookupPerLocale) {
    struct Case {
        AppLocale locale;
        std::string key;
        std::string expected;
    };
    // The last three rows have no text in either section, so the key comes back, even when it is
    // empty.
    const std::vector<Case> cases = {
        {AppLocale::Ru, "contextMenu.askAi", "Спросить у ИИ"},
        {AppLocale::Ru, "cefProfile.defaultName", "По умолчанию"},
        {AppLocale::Ru, "app.name", "Бриндлекорт"},
        {AppLocale::En, "contextMenu.askAi", "Ask AI"},
        {AppLocale::En, "cefProfile.defaultName", "Default"},
        {AppLocale::En, "app.name", "Brindlecourt"},
        {AppLocale::Ru, "contextMenu.unknown", "contextMenu.unknown"},
        {AppLocale::En, "contextMenu.unknown", "contextMenu.unknown"},
        {AppLocale::En, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(types::locale::as_str(c.locale)) + " " + c.key);
        EXPECT_EQ(t_for(c.locale, c.key), c.expected);
    }
}

TEST(NativeTranslations, ResultRefersIntoDocumentOrToTheKey) {
    const std::string key = "contextMenu.unknown";
    // Compares addresses, not characters: equal pointers show that the result is the caller's own
    // key and not a copy.
    EXPECT_EQ(t_for(AppLocale::Ru, key).data(), key.data());
    const auto& stored = messages()["ru"]["contextMenu.askAi"].get_ref<const std::string&>();
    EXPECT_EQ(t_for(AppLocale::Ru, "contextMenu.askAi").data(), stored.data());
}

TEST(NativeTranslations, FallbackOrderOverOtherDocuments) {
    // Each key exercises one step: "only.en" is missing from ru, "both" is in the two sections,
    // "ru.not.string" is an array in ru and text in en, and "en.not.string" has no text in either.
    const bc::Json document = bc::Json::parse(R"({
        "en": {"only.en": "English", "both": "en text", "ru.not.string": "en fallback", "en.not.string": 5},
        "ru": {"both": "ru text", "ru.not.string": ["x"], "en.not.string": null}
    })");
    // The ru section is itself a string, so the whole section counts as missing and "k" is found
    // in en.
    const bc::Json ru_not_object = bc::Json::parse(R"({"en": {"k": "en"}, "ru": "broken"})");
    const bc::Json no_en = bc::Json::parse(R"({"ru": {"k": "ru"}})");
    struct Case {
        std::string name;
        // A pointer, so that the rows share the documents above without copying them.
        const bc::Json* document;
        AppLocale locale;
        std::string key;
        std::string expected;
    };
    // A default-constructed value is JSON null.
    const bc::Json null_document;
    const bc::Json array_document = bc::Json::array({"en"});
    const std::vector<Case> cases = {
        {"key only in en, under Ru", &document, AppLocale::Ru, "only.en", "English"},
        {"locale section wins", &document, AppLocale::Ru, "both", "ru text"},
        {"non-string in ru falls back to en", &document, AppLocale::Ru, "ru.not.string", "en fallback"},
        {"non-string in both gives the key", &document, AppLocale::Ru, "en.not.string", "en.not.string"},
        {"ru section not an object", &ru_not_object, AppLocale::Ru, "k", "en"},
        {"no en section, En locale", &no_en, AppLocale::En, "k", "k"},
        {"no en section, Ru locale", &no_en, AppLocale::Ru, "k", "ru"},
        {"null document", &null_document, AppLocale::Ru, "k", "k"},
        {"document not an object", &array_document, AppLocale::En, "en", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup(*c.document, c.locale, c.key), c.expected);
    }
}

TEST(RunLocale, DerivedOnceFromTheSystemTag) {
    // Concurrent first callers all see the one stored value.
    std::vector<AppLocale> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The vector already has its 8 elements and each thread writes only its own, so the
        // threads need no lock among themselves.
        threads.emplace_back([&seen, i] { seen[i] = app_locale(); });
    }
    for (auto& thread : threads) {
        // The results may be read only after every thread has been joined.
        thread.join();
    }
    const auto& tag = system_tag();
    const AppLocale expected =
        types::locale::from_system_tag(tag ? std::optional<std::string_view>(*tag) : std::nullopt);
    for (const AppLocale locale : seen) {
        EXPECT_EQ(locale, expected);
    }
    // Asks the system again: the cached tag must equal a fresh answer.
    EXPECT_EQ(tag, platform::shell::os_info::preferred_language());
    EXPECT_EQ(t("contextMenu.askAi"), t_for(expected, "contextMenu.askAi"));
}

}  // namespace
}  // namespace bc::plugins::locale::native
