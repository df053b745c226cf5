/*
 * Checks the template set from JSON to filled text: reading and refusing sets, storing and copying
 * them, the length bound and the placeholder pass. The tests that need a set start from full_set,
 * a complete JSON object, and change the part under test. Error texts are compared in full, so
 * rewording one in the reader or in check_lengths fails here.
 */
#include "plugins/notifications/templates.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/json_record.hpp"

namespace bc::plugins::notifications::templates {
namespace {

// Each text starts with the language, so a value left over from an earlier set shows up in a
// comparison. The extra "unknownSection" makes each successful read also prove that unknown keys
// are ignored.
Json full_set(std::string language) {
    auto text = [&](std::string_view key) { return language + ":" + std::string(key); };
    return Json{{"messenger", {{"reactionGeneric", text("reaction")}}},
                {"agent",
                 {{"replied", text("replied")},
                  {"ask",
                   {{"fileSearch", text("search")},
                    {"fileRead", text("read")},
                    {"fileWrite", text("write")},
                    {"fileCopy", text("copy")},
                    {"fileMove", text("move")},
                    {"fileDelete", text("delete")},
                    {"telegramChat", text("chat")}}}}},
                {"update", {{"title", text("title")}, {"version", text("v{version}")}}},
                {"passwordsImport",
                 {{"succeeded", text("ok {imported}")},
                  {"partial", text("{imported}/{failed}")},
                  {"failed", text("failed")},
                  {"body", text("body")}}},
                {"unknownSection", 5}};
}

// GoogleTest builds a new fixture for each test, so texts starts without a set every time.
class TemplatesTest : public ::testing::Test {
protected:
    Templates texts;
};

TEST_F(TemplatesTest, NoneUntilSetThenEachAccessorCopiesItsSectionOfTheLatestSet) {
    EXPECT_FALSE(texts.agent());
    EXPECT_FALSE(texts.update());
    EXPECT_FALSE(texts.passwords_import());
    EXPECT_FALSE(texts.reaction_generic());
    auto english = json::read<NotificationTemplates>(full_set("en"));
    ASSERT_TRUE(english) << english.error().to_string();
    texts.set(*english);
    EXPECT_EQ(texts.update()->version, "en:v{version}");
    EXPECT_EQ(texts.agent()->ask.telegram_chat, "en:chat");
    auto german = json::read<NotificationTemplates>(full_set("de"));
    ASSERT_TRUE(german);
    german->agent.replied = "";  // an empty text is a text
    // set takes its argument by value, so this passes a copy and german stays intact for the
    // comparisons below.
    texts.set(*german);
    EXPECT_EQ(*texts.agent(), german->agent);
    EXPECT_EQ(*texts.update(), german->update);
    EXPECT_EQ(*texts.passwords_import(), german->passwords_import);
    EXPECT_EQ(texts.reaction_generic(), "de:reaction");
}

TEST_F(TemplatesTest, AnIncompleteOrMistypedSetIsRefusedWithTheReadersText) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string error;
    };
    // The reader names just the missing key, `fileMove`, while check_lengths gives a dotted path
    // such as `update.version`.
    const Case cases[] = {
        {"a section missing", [](Json& j) { j.erase("passwordsImport"); }, "missing field `passwordsImport`"},
        {"a key missing", [](Json& j) { j["agent"]["ask"].erase("fileMove"); }, "missing field `fileMove`"},
        {"a number for a text", [](Json& j) { j["update"]["title"] = 5; },
         "invalid type: integer `5`, expected a string"},
        {"a section that is not a record", [](Json& j) { j["messenger"] = "x"; },
         "invalid type: string \"x\", expected struct MessengerTemplates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set per case, so one case's damage can't reach the next.
        Json j = full_set("en");
        c.change(j);
        auto read = json::read<NotificationTemplates>(j);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), c.error);
    }
    // The bridge keeps a repeated key, so the reader sees both.
    const Json whole = full_set("en");
    // Built as text: substr(1) drops the opening brace of the whole set, giving
    // {"agent":X,"agent":X,...}. Both values are the same and valid, so the repeated key is the
    // only reason to refuse.
    auto twice = json::parse_keep_duplicates("{\"agent\":" + whole["agent"].dump() + "," + whole.dump().substr(1));
    ASSERT_TRUE(twice);
    auto read = json::read<NotificationTemplates>(*twice);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "duplicate field `agent`");
}

TEST_F(TemplatesTest, EveryTextIsBoundedTo1024Characters) {
    auto set_read = json::read<NotificationTemplates>(full_set("en"));
    ASSERT_TRUE(set_read);
    // Exactly 1024 passes: the bound is inclusive.
    set_read->update.version = std::string(1024, 'v');
    set_read->agent.ask.file_delete = std::string(1024, 'x');
    EXPECT_TRUE(check_lengths(*set_read));
    // Characters, not bytes.
    std::string cyrillic;
    // This letter takes two bytes in UTF-8, so the body is 2048 bytes but 1024 characters; a byte
    // count would refuse it.
    for (int i = 0; i < 1024; ++i) cyrillic += "ж";
    set_read->passwords_import.body = cyrillic;
    EXPECT_TRUE(check_lengths(*set_read));
    // The other two long texts stay at 1024, so the error can only name this one.
    set_read->update.version += "v";
    auto refused = check_lengths(*set_read);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "`update.version` has 1025 characters, at most 1024");
}

TEST_F(TemplatesTest, PlaceholdersAreReplacedInOnePassThatNeverScansInsertedText) {
    struct Case {
        std::string text;
        std::string version;
        std::string filled;
    };
    // "{version" without its closing brace matches at no position and is copied as it is. A value
    // equal to its own placeholder would loop forever if inserted text were scanned again.
    const Case cases[] = {
        {"Version {version} is ready", "1.2.3", "Version 1.2.3 is ready"},
        {"{version} and {version}", "2", "2 and 2"},
        {"no placeholder", "9", "no placeholder"},
        {"{other} {version", "1", "{other} {version"},
        {"v={version}", "{version}", "v={version}"},
        {"{version}{version}", "{vers", "{vers{vers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fill(c.text, {{"{version}", c.version}}), c.filled);
    }
    // At 0 "{imported}" matches and pos moves to 10, " of " is copied, and at 14 "{failed}" gives
    // "2". Replacing one placeholder after the other over the whole text would give "2 of 2".
    EXPECT_EQ(fill("{imported} of {failed}", {{"{imported}", "{failed}"}, {"{failed}", "2"}}), "{failed} of 2");
}

}  // namespace
}  // namespace bc::plugins::notifications::templates
