/*
 * Pins how preferred_language turns locale variables into a language tag, without touching the
 * process environment. The table test feeds it one map per row through os_info_language_in and
 * compares the tags; the other test hands it a recording lookup to see which names it asks for.
 * Both rely on the lookup being a callable that gives a C string, or nullptr for a variable that
 * is not set.
 */
#include "platform/shell/os_info.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace bc::platform::shell::os_info {
namespace {

using OsInfoEnv = std::map<std::string, std::string>;

std::optional<std::string> os_info_language_in(const OsInfoEnv& env) {
    return preferred_language([&env](const char* name) -> const char* {
        const auto it = env.find(name);
        // A missing name gives nullptr and a variable set to nothing gives "", so the rows can
        // tell the two apart. The pointer belongs to the map, which outlives the call.
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(OsInfoPreferredLanguage, VariableOrderAndNormalisation) {
    struct Case {
        std::string name;
        OsInfoEnv env;
        std::optional<std::string> expected;
    };
    // An empty value passes the choice on, but C does not: with LC_ALL=C.UTF-8 the result is
    // nullopt although LANG holds ru_RU.UTF-8.
    const std::vector<Case> cases = {
        {"nothing set", {}, std::nullopt},
        {"LANG with codeset", {{"LANG", "ru_RU.UTF-8"}}, "ru-RU"},
        {"LANG bare language", {{"LANG", "de"}}, "de"},
        {"LANG with modifier", {{"LANG", "sr_RS@latin"}}, "sr-RS"},
        {"LANG with codeset and modifier", {{"LANG", "de_DE.ISO-8859-15@euro"}}, "de-DE"},
        {"LANGUAGE first entry", {{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, "ru"},
        {"LANGUAGE skips empty entries", {{"LANGUAGE", "::pt_BR:en"}, {"LANG", "en_US.UTF-8"}}, "pt-BR"},
        {"LANGUAGE empty falls through", {{"LANGUAGE", ""}, {"LC_ALL", "fr_FR.UTF-8"}}, "fr-FR"},
        {"LANGUAGE of colons falls through", {{"LANGUAGE", "::"}, {"LANG", "it_IT.UTF-8"}}, "it-IT"},
        {"LC_ALL before LC_MESSAGES and LANG",
         {{"LC_ALL", "uk_UA.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}},
         "uk-UA"},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "pt_PT.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "pt-PT"},
        {"empty LC_ALL is skipped", {{"LC_ALL", ""}, {"LANG", "ja_JP.UTF-8"}}, "ja-JP"},
        {"LANG C", {{"LANG", "C"}}, std::nullopt},
        {"LANG POSIX", {{"LANG", "POSIX"}}, std::nullopt},
        {"LANG C.UTF-8", {{"LANG", "C.UTF-8"}}, std::nullopt},
        {"first set variable decides even when it is C",
         {{"LC_ALL", "C.UTF-8"}, {"LANG", "ru_RU.UTF-8"}},
         std::nullopt},
        {"LANGUAGE entry with codeset", {{"LANGUAGE", "ru_RU.UTF-8:en"}}, "ru-RU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os_info_language_in(c.env), c.expected);
    }
}

TEST(OsInfoPreferredLanguage, AsksOnlyTheFourVariablesInOrder) {
    std::vector<std::string> asked;
    const auto result = preferred_language([&asked](const char* name) -> const char* {
        asked.emplace_back(name);
        // Answering nullptr each time keeps the search going to its end; a usable value would end
        // it early and leave the list short.
        return nullptr;
    });
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(asked, (std::vector<std::string>{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}));
}

}  // namespace
}  // namespace bc::platform::shell::os_info
