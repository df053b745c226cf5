/*
 * Checks the configuration readers against a fake environment and, in one test, against the real
 * one. ConfigTestEnv supplies fixed values through its lookup and records the keys requested, so a
 * test can check both the result and how far the reading went. config_test_outcome flattens
 * success and failure into one string, which lets a table state either. The last test covers
 * first_non_empty with its own table.
 */
#include "lib/config/config.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using bc::config::EnvLookup;

// An environment of fixed values that remembers which keys were asked for.
class ConfigTestEnv {
public:
    ConfigTestEnv() = default;
    explicit ConfigTestEnv(std::map<std::string, std::string> values) : m_values(std::move(values)) {}

    // The returned function holds a pointer to this object, so the object must outlive it and must
    // not be moved meanwhile. Every call adds to the same m_asked, whichever lookup it came
    // through.
    EnvLookup lookup() {
        return [this](std::string_view key) -> std::optional<std::string> {
            // Recorded before the search, so that keys without a value are listed too; the tests
            // on stopping early depend on that.
            m_asked.emplace_back(key);
            const auto it = m_values.find(std::string(key));
            if (it == m_values.end()) return std::nullopt;
            return it->second;
        };
    }
    const std::vector<std::string>& asked() const { return m_asked; }

private:
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_asked;
};

// Value or the failure's text, for comparing both in one table.
template <class T>
std::string config_test_outcome(const bc::Result<T>& r) {
    // The prefix keeps a value apart from an error with the same text. Joining with + means that T
    // has to be a string type.
    if (r) return "ok:" + *r;
    return "err:" + r.error().to_string();
}

// Runs both readers on each input, because they share the trimming and default rules and differ
// over slashes. A single "/" shows the split: it is a valid plain value but an empty URL.
TEST(ConfigValues, ReadConfigValueAndUrl) {
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> value;
        std::string plain;  // read_config_value
        std::string url;    // read_url_config_value
    };
    const std::string api = "BRINDLECOURT_API_URL";
    const std::string client = "BRINDLECOURT_AUTH_CLIENT_ID";
    const std::string other = "BRINDLECOURT_SOMETHING_ELSE";
    // The expected origins and client id are the defaults compiled into config.cpp, so a build
    // that defines other origins changes the expected text. The row with U+00A0 and U+3000
    // requires trimming to cover Unicode white space as well as ASCII.
    const Case cases[] = {
        {"api unset: built-in origin", api, std::nullopt, "ok:https://api.test.brindlecourt.app",
         "ok:https://api.test.brindlecourt.app"},
        {"api three spaces", api, "   ", "err:required config value BRINDLECOURT_API_URL is not set",
         "err:required config value BRINDLECOURT_API_URL is not set"},
        {"api single slash", api, "/", "ok:/", "err:required config URL BRINDLECOURT_API_URL is empty"},
        {"three trailing slashes all go", api, "https://x.example///", "ok:https://x.example///",
         "ok:https://x.example"},
        {"surrounding spaces go", api, "  https://x.example/  ", "ok:https://x.example/", "ok:https://x.example"},
        {"not a URL is fine", api, "not a url/", "ok:not a url/", "ok:not a url"},
        {"invalid UTF-8 counts as unset", api, std::string("https://\xff"), "ok:https://api.test.brindlecourt.app",
         "ok:https://api.test.brindlecourt.app"},
        {"client id unset", client, std::nullopt, "ok:brindlecourt-desktop", "ok:brindlecourt-desktop"},
        {"client id with spaces", client, " \tdesk-1 \n", "ok:desk-1", "ok:desk-1"},
        {"client id with unicode space", client, "\u00A0desk-2\u3000", "ok:desk-2", "ok:desk-2"},
        {"other key unset has no default", other, std::nullopt,
         "err:required config value BRINDLECOURT_SOMETHING_ELSE is not set",
         "err:required config value BRINDLECOURT_SOMETHING_ELSE is not set"},
        {"other key set", other, "v", "ok:v", "ok:v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> values;
        // A case without a value leaves its key out of the map, which the lookup reports as unset.
        // Storing an empty string instead would test the blank rule, where the default does not
        // apply.
        if (c.value) values[c.key] = *c.value;
        ConfigTestEnv env(values);
        EXPECT_EQ(config_test_outcome(bc::config::read_config_value(c.key, env.lookup())), c.plain);
        EXPECT_EQ(config_test_outcome(bc::config::read_url_config_value(c.key, env.lookup())), c.url);
    }
}

TEST(ConfigValues, BackendConfigDefaultsAndValues) {
    ConfigTestEnv empty;
    const auto defaults = bc::config::app_backend_config(empty.lookup());
    ASSERT_TRUE(defaults) << defaults.error().to_string();
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(*defaults, (bc::config::AppBackendConfig{"https://api.test.brindlecourt.app",
                                                       "https://auth.test.brindlecourt.app", "brindlecourt-desktop"}));

    // The values carry a double slash and outer spaces, so the equality below also proves that
    // both URLs go through the slash-removing reader.
    ConfigTestEnv set({{"BRINDLECOURT_API_URL", "https://api.local//"},
                       {"BRINDLECOURT_AUTH_ISSUER_URL", " https://id.local/ "},
                       {"BRINDLECOURT_AUTH_CLIENT_ID", "c1"}});
    const auto values = bc::config::app_backend_config(set.lookup());
    ASSERT_TRUE(values) << values.error().to_string();
    EXPECT_EQ(*values, (bc::config::AppBackendConfig{"https://api.local", "https://id.local", "c1"}));
}

// Covers both ways a URL key can fail: blank text fails inside read_config_value, while text made
// of slashes fails after they are stripped.
TEST(ConfigValues, BackendConfigStopsAtTheFirstError) {
    ConfigTestEnv env({{"BRINDLECOURT_API_URL", "  "},
                       {"BRINDLECOURT_AUTH_ISSUER_URL", "https://id.local"},
                       {"BRINDLECOURT_AUTH_CLIENT_ID", "c1"}});
    const auto r = bc::config::app_backend_config(env.lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "required config value BRINDLECOURT_API_URL is not set");
    // The other two keys hold good values, yet the list has one entry: the blank API URL ended the
    // reading before they were requested.
    EXPECT_EQ(env.asked(), std::vector<std::string>{"BRINDLECOURT_API_URL"});

    // The API URL is unset here and succeeds through its default, so reading goes on to the
    // issuer, whose "///" strips down to nothing. Two keys are therefore recorded and the client
    // id is not.
    ConfigTestEnv issuer(std::map<std::string, std::string>{{"BRINDLECOURT_AUTH_ISSUER_URL", "///"}});
    const auto r2 = bc::config::app_backend_config(issuer.lookup());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().to_string(), "required config URL BRINDLECOURT_AUTH_ISSUER_URL is empty");
    EXPECT_EQ(issuer.asked(), (std::vector<std::string>{"BRINDLECOURT_API_URL", "BRINDLECOURT_AUTH_ISSUER_URL"}));
}

// Uses the default lookup and changes the variable between two calls; a cached first answer would
// make the second expectation fail.
TEST(ConfigValues, ProcessEnvironmentIsReadAtEachCall) {
    // The process id keeps the name from meeting a variable that is really in use. The key has no
    // built-in default, so being unset must give an error.
    const std::string key = "BC_CONFIG_TEST_" + std::to_string(::getpid());
    ::unsetenv(key.c_str());
    EXPECT_EQ(config_test_outcome(bc::config::read_config_value(key)),
              "err:required config value " + key + " is not set");
    ::setenv(key.c_str(), " value ", 1);
    EXPECT_EQ(config_test_outcome(bc::config::read_config_value(key)), "ok:value");
    ::unsetenv(key.c_str());
}

// A primary that is present decides the result even when it is blank: three spaces with the
// fallback "key-1" give nothing, not "key-1". The fallback counts when the primary is absent, and
// it is trimmed and checked for blankness in the same way.
TEST(ConfigFirstNonEmpty, Cases) {
    using bc::config::first_non_empty;
    struct Case {
        const char* name;
        std::optional<std::string_view> primary;
        std::optional<std::string_view> fallback;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"primary absent, fallback with spaces", std::nullopt, "  key-1 ", "key-1"},
        {"primary of spaces only, any fallback", "   ", "key-1", std::nullopt},
        {"primary taken and trimmed", " p ", "f", "p"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"blank fallback", std::nullopt, "\t", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_non_empty(c.primary, c.fallback), c.expected);
    }
}

}  // namespace
