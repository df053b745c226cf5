/*
 * Pins the exact JSON text of the search output, the lookup of enum names and the TypeScript
 * declarations. Most checks compare whole strings, so a change in key order, escaping or null
 * handling fails here even if the JSON would still mean the same. Non-ASCII text is spelled as
 * UTF-8 bytes in the literals, while the ranges count UTF-16 units, so the two must not be mixed
 * when an expected value is edited.
 */
#include "plugins/db/types/search/search_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bc::Json;
namespace st = bc::plugins::db::types::search;
using MF = st::DbSearchMatchedField;

TEST(SearchOutput, EmptyOutputHasThreeEmptyLists) {
    EXPECT_EQ(st::to_json_text(st::DbGlobalSearchOutput{}), R"({"contexts":[],"entityGroups":[],"searchHistory":[]})");
}

// The text must be added behind what the buffer holds, not replace it.
TEST(SearchOutput, AppendsToTheBuffer) {
    std::string out = "prefix:";
    st::append_json(out, st::DbGlobalSearchOutput{});
    EXPECT_EQ(out, R"(prefix:{"contexts":[],"entityGroups":[],"searchHistory":[]})");
}

// A context hit whose title mixes a two-byte letter, a four-byte emoji and quotation marks. It is
// shared by the escaping test and the full output test, so a change here also changes the expected
// text of the former.
st::DbSearchContextHit search_output_context_hit() {
    st::DbSearchContextHit hit;
    hit.id = "c1";
    hit.title = "Caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"";
    hit.color = "#ff0000";
    hit.search_text = hit.title;
    hit.matched_fields = {MF::Title};
    // Covers the first word in UTF-16 units: C, a, f and the accented letter are four units,
    // although they take five bytes in UTF-8.
    hit.ranges = {{0, 4}};
    hit.truncated_end = true;
    return hit;
}

// The kind is not set by the helper, so "context" comes from the member's default. Only the
// quotation marks gain a backslash; the accented letter and the emoji stay raw UTF-8.
TEST(SearchOutput, ContextHitKeysAndTextEscaping) {
    const std::string text = bc::json::dump(bc::json::write(search_output_context_hit()));
    EXPECT_EQ(text,
              "{\"kind\":\"context\",\"id\":\"c1\",\"title\":\"Caf\xC3\xA9 \xF0\x9F\x98\x80 \\\"q\\\"\","
              "\"color\":\"#ff0000\",\"searchText\":\"Caf\xC3\xA9 \xF0\x9F\x98\x80 \\\"q\\\"\","
              "\"matchedFields\":[\"title\"],\"ranges\":[{\"start\":0,\"end\":4}],"
              "\"truncatedStart\":false,\"truncatedEnd\":true}");
}

TEST(SearchOutput, ControlCharactersAndBackslashAreEscapedAndBadBytesReplaced) {
    st::DbGlobalSearchOutput output;
    output.search_history = {"a\\b\n\x01", "bad\xFFtail"};
    EXPECT_EQ(st::to_json_text(output),
              "{\"contexts\":[],\"entityGroups\":[],\"searchHistory\":[\"a\\\\b\\n\\u0001\","
              "\"bad\xEF\xBF\xBDtail\"]}");
}

TEST(SearchOutput, EveryEntityVariantInItsExactForm) {
    st::DbSearchEntityHit::CanvasApp app;
    app.id = "a1";
    app.search_text = "Mail \xC2\xB7 mail.example.com";
    app.matched_fields = {MF::Name, MF::Url};
    // The middle dot counts as one unit, so the second "mail" starts at 7: four letters, a space,
    // the dot and a space come before it. Counted in bytes it would start at 8.
    app.ranges = {{0, 4}, {7, 11}};
    // A copy that differs only in its icon, so that entities 0 and 1 show the null and the set
    // form of the same key.
    st::DbSearchEntityHit::CanvasApp app_with_icon = app;
    app_with_icon.icon = "data:icon";
    st::DbSearchEntityHit::CanvasSplit split;
    split.id = "s1";
    split.search_text = "Left | right.io";
    split.matched_fields = {MF::LeftName, MF::RightUrl};
    split.truncated_start = true;
    st::DbSearchEntityHit::CanvasNote note;
    note.id = "n1";
    note.search_text = "\xE2\x80\xA6note";
    note.matched_fields = {MF::Content};
    st::DbSearchEntityHit::MessengerChat chat;
    chat.id = "m1";
    chat.added_chat_id = "x1";
    chat.messenger = st::DbSearchMessenger::Telegram;
    chat.avatar_url = "https://a/1.png";
    chat.search_text = "Team";
    chat.matched_fields = {MF::Title};
    // Copied before the avatar is reset, so `chat` keeps its address and only `external` writes
    // null.
    st::DbSearchEntityHit::MessengerChat external = chat;
    external.messenger = st::DbSearchMessenger::External;
    external.avatar_url.reset();

    st::DbGlobalSearchOutput output;
    output.contexts.push_back(search_output_context_hit());
    st::DbSearchEntityGroup group{{"c1", "Work", "#00ff00"}, {}};
    // emplace_back is needed because the constructors of DbSearchEntityHit are explicit; push_back
    // would not convert a bare variant.
    group.entities.emplace_back(app);
    group.entities.emplace_back(app_with_icon);
    group.entities.emplace_back(split);
    group.entities.emplace_back(note);
    group.entities.emplace_back(chat);
    group.entities.emplace_back(external);
    output.entity_groups.push_back(std::move(group));
    output.search_history = {"mail"};

    // Parsing the text back allows single parts to be checked. Json keeps the key order of the
    // text, so dumping a part again still proves the order in which it was written.
    const Json json = Json::parse(st::to_json_text(output));
    const auto& entities = json["entityGroups"][0]["entities"];
    EXPECT_EQ(json["entityGroups"][0]["context"].dump(), R"({"id":"c1","title":"Work","color":"#00ff00"})");
    // The last argument keeps non-ASCII characters raw, so the dot is expected as its two UTF-8
    // bytes. The unset icon must appear as null rather than be left out.
    EXPECT_EQ(entities[0].dump(-1, ' ', false),
              "{\"kind\":\"canvasApp\",\"id\":\"a1\",\"icon\":null,\"searchText\":\"Mail \xC2\xB7 mail.example.com\","
              "\"matchedFields\":[\"name\",\"url\"],\"ranges\":[{\"start\":0,\"end\":4},{\"start\":7,\"end\":11}],"
              "\"truncatedStart\":false,\"truncatedEnd\":false}");
    EXPECT_EQ(entities[1]["icon"], "data:icon");
    EXPECT_EQ(
        entities[2].dump(),
        R"({"kind":"canvasSplit","id":"s1","searchText":"Left | right.io","matchedFields":["leftName","rightUrl"],)"
        R"("ranges":[],"truncatedStart":true,"truncatedEnd":false})");
    // The tag and six fields: a note has neither an icon nor an avatar key.
    EXPECT_EQ(entities[3].size(), 7u);
    EXPECT_EQ(entities[3]["kind"], "canvasNote");
    EXPECT_EQ(entities[4].dump(),
              R"({"kind":"messengerChat","id":"m1","addedChatId":"x1","messenger":"Telegram",)"
              R"("avatarUrl":"https://a/1.png","searchText":"Team","matchedFields":["title"],"ranges":[],)"
              R"("truncatedStart":false,"truncatedEnd":false})");
    EXPECT_EQ(entities[4].size(), 10u);  // the tag and nine fields
    EXPECT_EQ(entities[5]["messenger"], "External");
    EXPECT_TRUE(entities[5]["avatarUrl"].is_null());
    EXPECT_EQ(json["searchHistory"], Json::array({"mail"}));

    // Collects the top-level keys in iteration order, so the comparison checks their order as well
    // as their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"contexts", "entityGroups", "searchHistory"}));
}

TEST(SearchOutput, HitKindFollowsTheVariant) {
    EXPECT_EQ(st::DbSearchEntityHit(st::DbSearchEntityHit::CanvasSplit{}).kind(), st::DbSearchKind::CanvasSplit);
    EXPECT_EQ(st::DbSearchEntityHit(st::DbSearchEntityHit::MessengerChat{}).kind(), st::DbSearchKind::MessengerChat);
}

// Checks each field name in both directions, so writing and lookup cannot drift apart.
TEST(SearchOutput, FieldAndMessengerNames) {
    const std::vector<std::pair<MF, const char*>> fields = {
        {MF::Title, "title"},         {MF::Name, "name"},         {MF::Url, "url"},
        {MF::Content, "content"},     {MF::LeftName, "leftName"}, {MF::LeftUrl, "leftUrl"},
        {MF::RightName, "rightName"}, {MF::RightUrl, "rightUrl"},
    };
    for (const auto& [field, name] : fields) {
        EXPECT_EQ(bc::json::write(field), name);
        EXPECT_EQ(st::matched_field_from_name(name), field);
    }
    // "Title" is the spelling of the enumerator, not of the JSON text, so the lookup must refuse
    // it. The messenger labels are the reverse case: there the capitalised form is right and
    // "telegram" is refused.
    EXPECT_FALSE(st::matched_field_from_name("Title"));
    EXPECT_EQ(st::messenger_from_name("Telegram"), st::DbSearchMessenger::Telegram);
    EXPECT_EQ(st::messenger_from_name("External"), st::DbSearchMessenger::External);
    EXPECT_FALSE(st::messenger_from_name("telegram"));
    EXPECT_FALSE(st::messenger_from_name("Email"));
    // Scoped enumerators compare by their underlying value, here 0 against 7, so this holds only
    // while the declaration order is kept.
    EXPECT_LT(MF::Title, MF::RightUrl);
}

TEST(SearchOutput, FrontEndDeclarationsFollowTheJsonShapes) {
    const std::string d = st::front_end_declarations();
    // Input records show "?" on their optional keys, while `query` has none because it is
    // required. Output records show no "?" at all.
    const std::vector<std::string> expected = {
        R"(export type DbSearchKind = "context" | "canvasApp" | "canvasSplit" | "canvasNote" | "messengerChat";)",
        "export type DbSearchFilters = { contextIds?: Array<string> | null; kinds?: Array<DbSearchKind> | null; "
        "includeArchived?: boolean | null; };",
        "export type DbSearchLimits = { contexts?: number | null; entities?: number | null; };",
        "export type DbGlobalSearchInput = { query: string; filters?: DbSearchFilters | null; "
        "limits?: DbSearchLimits | null; maxTextLength?: number | null; };",
        R"(export type DbSearchMessenger = "External" | "Telegram";)",
        "export type DbSearchRange = { start: number; end: number; };",
        "export type DbSearchContextHit = { kind: DbSearchKind; id: string; title: string; color: string; "
        "searchText: string; matchedFields: Array<DbSearchMatchedField>; ranges: Array<DbSearchRange>; "
        "truncatedStart: boolean; truncatedEnd: boolean; };",
        "export type DbSearchEntityGroup = { context: DbSearchContextSummary; entities: Array<DbSearchEntityHit>; };",
        "export type DbGlobalSearchOutput = { contexts: Array<DbSearchContextHit>; "
        "entityGroups: Array<DbSearchEntityGroup>; searchHistory: Array<string>; };",
    };
    // The added newline makes sure that nothing follows the declaration on its line.
    for (const auto& line : expected) EXPECT_NE(d.find(line + "\n"), std::string::npos) << line;
    // The entity union is one long line, so only the start of two of its arms is matched. Here
    // icon may be null but has no "?", in line with the JSON, where the key is present.
    EXPECT_NE(d.find(R"({ kind: "canvasApp"; id: string; icon: string | null; searchText: string;)"),
              std::string::npos);
    EXPECT_NE(d.find(R"({ kind: "messengerChat"; id: string; addedChatId: string; messenger: DbSearchMessenger; )"
                     R"(avatarUrl: string | null;)"),
              std::string::npos);
}

}  // namespace
