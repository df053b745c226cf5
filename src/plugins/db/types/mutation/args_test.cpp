/*
 * Checks how the argument records of the database mutations are read from JSON, and pins the exact
 * error texts. Both reading tests go through the envelope, which picks the record from the
 * mutation's name and then reads its args. One test runs a table of inputs and compares one string
 * per input; another reads accepted inputs into typed records and checks what absent, null and
 * empty keys become. The last test builds its values directly and covers equality, hashing and
 * writing. The tests share no state, so their order does not matter.
 */
#include "plugins/db/types/mutation/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bc::Json;
namespace mt = bc::plugins::db::types::mutation;

// Reads args of one mutation through the envelope, as the command does.
bc::Result<mt::ExecuteMutationInput> args_read(const std::string& name, const std::string& args) {
    // The args text is parsed before the envelope is read, so it has to be well-formed JSON; a
    // case can only test the reader's rules, not syntax errors. Any JSON value may be passed,
    // including a bare null.
    return bc::json::read<mt::ExecuteMutationInput>(Json{{"name", name}, {"args", Json::parse(args)}});
}

// Folds both outcomes into one string, so that the table can expect "<ok>" for accepted input and
// an error text for refused input with the same comparison.
std::string args_error(const std::string& name, const std::string& args) {
    auto r = args_read(name, args);
    return r ? "<ok>" : r.error().to_string();
}

// Reads args as the mutation V and returns its record. V supplies both the name sent through the
// envelope and the return type, so a caller names the mutation just once.
template <class V>
decltype(V::args) args_of(const std::string& args) {
    auto r = args_read(std::string(V::name), args);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and does
    // not compile in a function that returns one.
    EXPECT_TRUE(r) << r.error().to_string();
    // The expectation above does not stop the function, so this guard keeps a failed result from
    // being dereferenced. It also covers a name that was read as a different mutation. In both
    // cases the caller gets a default-constructed record and its own field checks go on.
    if (!r || !r->template holds<V>()) return {};
    return r->template get<V>().args;
}

// Accepted and refused inputs stand side by side, so that each rule is seen from both sides. For
// canvasApp.create a null `icon` is accepted while a null `visibleOnCanvas` is refused, although
// both keys may be left out. The error texts are compared whole, so a reworded message, a renamed
// key or record, or a changed field order in a "expected one of" list needs its cases changed too.
TEST(MutationArgs, ReaderErrorsOfTheRecords) {
    struct Case {
        const char* name;
        // Either an object or an array. An array fills the fields in the order in which the record
        // lists them, so a value can only be left out at the end: in canvasSplit.create,
        // ["s","c",1,2,"l","r"] puts "l" in the place of `scale` and fails as a string where f64
        // is expected.
        const char* args;
        // The full error text, or "<ok>". Enumeration errors change shape with the number of
        // labels: one label is named alone, two are joined by "or", and three or more follow "one
        // of".
        const char* error;
    };
    // For a short array the reported length is the position of the first required field without a
    // value, not always the array's size. canvasSplit.create with ["s","c",1,2] has four elements;
    // `scale` at index 4 may be left out, `leftAppId` at index 5 may not, so the text says length
    // 5. The file browser records word a surplus differently, as "expected 2 elements in sequence"
    // instead of "expected fewer elements in array". A wrongly typed element is reported before a
    // surplus one: ["t",5,"x"] fails on the 5.
    const Case cases[] = {
        // Canvas apps: optional keys refuse null, nullable ones take it.
        {"canvasApp.create",
         R"({"id":"a","contextId":"c","name":"n","positionX":0,"positionY":0,"url":"u","visibleOnCanvas":null})",
         "invalid type: null, expected a boolean"},
        {"canvasApp.create",
         R"({"id":"a","contextId":"c","name":"n","positionX":0,"positionY":0,"url":"u","icon":null,"fileSource":null,"filePath":null})",
         "<ok>"},
        {"canvasApp.create",
         R"({"id":"a","contextId":"c","name":"n","positionX":0,"positionY":0,"url":"u","lastActivatedAt":null})",
         "invalid type: null, expected a string"},
        {"canvasApp.create",
         R"({"id":"a","contextId":"c","name":"n","positionX":0,"positionY":0,"url":"u","fileSource":"OS"})",
         "unknown variant `OS`, expected one of `context`, `os`, `absolute`"},
        {"canvasApp.create",
         R"({"id":"a","contextId":"c","name":"n","positionX":0,"positionY":0,"url":"u","appType":"native"})",
         "unknown variant `native`, expected `webview` or `file`"},
        {"canvasApp.create", R"(["a","c","n",null,true,false,0,0,1,"u"])", "<ok>"},
        {"canvasApp.create", R"(["a","c","n",null,true,false,0,0,1])",
         "invalid length 9, expected struct CanvasAppCreateArgs with 16 elements"},
        {"canvasApp.create", R"(["a","c","n",null,true,false,0,0,1,"u",0,0,null,null,"2025-01-01T00:00:00Z","file",1])",
         "invalid length 17, expected fewer elements in array"},
        {"canvasApp.update", R"({"id":"a","name":null})", "invalid type: null, expected a string"},
        {"canvasApp.update", R"({"id":"a","scrollX":null})", "invalid type: null, expected f64"},
        {"canvasApp.update", R"({"id":"a","icon":null,"fileSource":null,"filePath":null})", "<ok>"},
        {"canvasApp.update", R"({"id":"a","contextId":"c"})",
         "unknown field `contextId`, expected one of `id`, `name`, `icon`, `visibleOnCanvas`, `isAttached`, "
         "`positionX`, `positionY`, `scale`, `url`, `scrollX`, `scrollY`, `fileSource`, `filePath`"},
        {"canvasApp.update", R"([])", "invalid length 0, expected struct CanvasAppUpdateArgs with 13 elements"},
        {"canvasApp.updateRect", R"({"id":"a","width":1})",
         "unknown field `width`, expected one of `id`, `positionX`, `positionY`, `scale`"},
        {"canvasApp.updateRect", R"(["a",1,2,3,4])", "invalid length 5, expected fewer elements in array"},
        {"canvasSplit.updateRect", R"(["s",1])", "<ok>"},
        // Notes.
        {"canvasNote.create", R"({"id":"n","contextId":"c","positionX":0,"positionY":0,"color":true})",
         "data did not match any variant of untagged enum CanvasNoteColorInput"},
        {"canvasNote.create", R"({"id":"n","contextId":"c","positionX":0,"positionY":0,"color":[255]})",
         "data did not match any variant of untagged enum CanvasNoteColorInput"},
        {"canvasNote.create", R"({"id":"n","contextId":"c","positionX":0,"positionY":0,"scale":null})",
         "invalid type: null, expected f64"},
        {"canvasNote.create", R"({"id":"n","contextId":"c","positionX":0,"positionY":0,"content":null})",
         "invalid type: null, expected a string"},
        {"canvasNote.create", R"(["n","c",0])",
         "invalid length 3, expected struct CanvasNoteCreateArgs with 7 elements"},
        {"canvasNote.update", R"({"id":"n","content":null})", "invalid type: null, expected a string"},
        {"canvasNote.update", R"(["n",null,"text"])", "<ok>"},
        // Files.
        {"canvasFile.create", R"(["f","c","os","/p","p",false,0,0])",
         "invalid length 8, expected struct CanvasFileCreateArgs with 9 elements"},
        {"canvasFile.create",
         R"({"id":"f","contextId":"c","fileSource":"os","filePath":"/p","name":"p","isDirectory":"no","positionX":0,"positionY":0,"scale":1})",
         R"(invalid type: string "no", expected a boolean)"},
        {"canvasFile.updateReference", R"({"id":"f","isDirectory":null})", "invalid type: null, expected a boolean"},
        {"canvasFile.updateReference", R"({"id":"f","fileSource":null})", "invalid type: null, expected string or map"},
        {"canvasFile.updateReference", R"(["f"])", "<ok>"},
        {"canvasFile.updatePosition", R"({"id":"f","positionX":1})", "missing field `positionY`"},
        {"canvasFile.remove", R"(["f","g"])", "invalid length 2, expected fewer elements in array"},
        {"stage.upsert", R"({"id":"c","relativeX":0,"relativeY":0})", "missing field `scale`"},
        {"canvasAppUsage.record", R"({"canvasAppId":null})", "invalid type: null, expected a string"},
        // Splits and split screens.
        {"canvasSplit.create",
         R"({"id":"s","contextId":"c","positionX":0,"positionY":0,"scale":null,"leftAppId":"l","rightAppId":"r"})",
         "invalid type: null, expected f64"},
        {"canvasSplit.create", R"(["s","c",1,2,1.5,"l","r"])", "<ok>"},
        {"canvasSplit.create", R"(["s","c",1,2,"l","r"])", R"(invalid type: string "l", expected f64)"},
        {"canvasSplit.create", R"(["s","c",1,2])",
         "invalid length 5, expected struct CanvasSplitCreateArgs with 7 elements"},
        {"canvasSplit.create", R"({"id":"s","context_id":"c"})",
         "unknown field `context_id`, expected one of `id`, `contextId`, `positionX`, `positionY`, `scale`, "
         "`leftAppId`, `rightAppId`"},
        {"canvasSplit.create",
         R"({"id":"s","contextId":"c","positionX":"10","positionY":0,"leftAppId":"l","rightAppId":"r"})",
         R"(invalid type: string "10", expected f64)"},
        {"splitscreen.createAndActivateSplit", R"(["c","s","l","l","r",[100,200,1]])", "<ok>"},
        {"splitscreen.createAndActivateSplit", R"(["c","s","l","l","r",{}])", "missing field `x`"},
        {"splitscreen.createAndActivateSplit", R"(["c","s","l","l","r",{"x":1,"y":2}])", "missing field `scale`"},
        {"splitscreen.createAndActivateSplit", R"(["c","s","l","l","r","here"])",
         R"(invalid type: string "here", expected struct SplitPlacementArgs)"},
        {"splitscreen.createAndActivateSplit", R"(["c","s","l","l","r",[1,2]])",
         "invalid length 2, expected struct SplitPlacementArgs with 3 elements"},
        {"splitscreen.replaceActiveMember", R"(["c","s","l","r","l"])",
         "invalid length 5, expected struct SplitscreenReplaceActiveMemberArgs with 6 elements"},
        {"splitscreen.closeMember", R"({})", "missing field `contextId`"},
        {"splitscreen.destroyRelation", R"({"contextId":"c","splitId":"s","x":1})",
         "unknown field `x`, expected `contextId` or `splitId`"},
        {"contextRuntime.activateSolo", R"(["c","a","fullscreen"])", "<ok>"},
        {"contextRuntime.activateSolo", R"(["c","a","fullscreen","x"])",
         "invalid length 4, expected fewer elements in array"},
        {"contextRuntime.activateSolo", R"({"contextId":"c","appId":"a","side":"Left"})",
         "unknown variant `Left`, expected one of `fullscreen`, `left`, `right`"},
        {"contextRuntime.activateSplit", R"({"contextId":"c","splitId":"s","leftAppId":"l"})",
         "missing field `rightAppId`"},
        {"contextRuntime.activateSplit",
         R"({"contextId":"c","splitId":"s","leftAppId":"l","rightAppId":"r","active":true})",
         "unknown field `active`, expected one of `contextId`, `splitId`, `leftAppId`, `rightAppId`"},
        // Groups.
        {"canvasGroup.update", R"({"contextId":"c","deleteGroupIds":[],"members":[]})", "missing field `createGroups`"},
        {"canvasGroup.update", R"({"contextId":"c","createGroups":[],"deleteGroupIds":[],"members":[],"extra":1})",
         "unknown field `extra`, expected one of `contextId`, `createGroups`, `deleteGroupIds`, `members`"},
        {"canvasGroup.update", R"(["c",[],[],[[["app","a"],null,"g"]]])", "<ok>"},
        {"canvasGroup.update", R"(["c",[],[],[[["app","a"],null]]])",
         "invalid length 2, expected struct CanvasGroupMemberPatchArgs with 5 elements"},
        {"canvasGroup.update",
         R"({"contextId":"c","createGroups":[],"deleteGroupIds":[],"members":[{"member":{"kind":"App","id":"a"}}]})",
         "unknown variant `App`, expected one of `app`, `split`, `file`, `note`"},
        {"canvasGroup.update", R"({"contextId":"c","createGroups":[{"id":"g"}],"deleteGroupIds":[],"members":[]})",
         "missing field `color`"},
        {"canvasGroup.update", R"({"contextId":"c","createGroups":[],"deleteGroupIds":"g","members":[]})",
         R"(invalid type: string "g", expected a sequence)"},
        {"canvasGroup.dissolve", R"({"groupId":null})", "invalid type: null, expected a string"},
        // Contexts, profiles and the small workspace records.
        {"context.create", R"({"id":"c","title":"t","color":"#fff","cefProfileId":null})",
         "invalid type: null, expected a string"},
        {"context.create", R"({"id":"c","title":"t","color":"#fff","archived":null})",
         "invalid type: null, expected a boolean"},
        {"context.create", R"(["c","t","#fff"])", "<ok>"},
        {"context.update", R"({"id":"c","description":null})", "invalid type: null, expected a string"},
        {"context.switchActive", R"(["a"])",
         "invalid length 1, expected struct ContextSwitchActiveArgs with 2 elements"},
        {"cefProfile.create", R"(["p","n","x"])", "invalid length 3, expected fewer elements in array"},
        {"cefProfile.update", R"({"id":"p","name":1})", "invalid type: integer `1`, expected a string"},
        {"imageCache.upsert", R"({"id":"i","kind":"avatar","ref":"r","url":"u"})",
         "unknown variant `avatar`, expected `messenger-avatar`"},
        {"imageCache.upsert", R"({"id":"i","kind":"messenger-avatar","reference":"r","url":"u"})",
         "unknown field `reference`, expected one of `id`, `kind`, `ref`, `url`"},
        {"searchHistory.record", R"(["q","c"])",
         "invalid length 2, expected struct SearchQueryHistoryRecordArgs with 3 elements"},
        {"tutorial.reset", R"({})", "missing field `expectedOwnerId`"},
        {"tutorial.reset", R"({"expectedOwnerId":5})", "invalid type: integer `5`, expected a string"},
        {"tutorial.completeSteps", R"({"expectedOwnerId":null,"steps":[{"stepKey":"a","revision":1.5}]})",
         "invalid type: floating point `1.5`, expected i32"},
        {"tutorial.completeSteps", R"({"expectedOwnerId":null,"steps":[{"stepKey":"a","revision":3000000000}]})",
         "invalid value: integer `3000000000`, expected i32"},
        {"tutorial.setEnabled", R"([null])",
         "invalid length 1, expected struct TutorialSetEnabledArgs with 2 elements"},
        {"statisticsConsent.set", R"({"expectedOwnerId":null,"granted":"yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        // Messenger chats.
        {"messenger.saveChat", R"({"id":"m","messenger":"Telegram","authId":"","chatId":"1"})", "missing field `data`"},
        {"messenger.saveChat", R"({"id":"m","messenger":"Telegram","authId":"","chatId":"1","data":null})", "<ok>"},
        {"messenger.saveChat", R"({"id":"m","messenger":"telegram","authId":"","chatId":"1","data":{}})",
         "unknown variant `telegram`, expected `External` or `Telegram`"},
        {"messenger.saveChats", R"({"chats":[{"id":"m"}]})", "missing field `messenger`"},
        {"messenger.removeChats", R"({"ids":[1]})", "invalid type: integer `1`, expected a string"},
        {"messenger.removeChatFromContext", R"({"id":"x","contextId":null})", "<ok>"},
        {"messenger.removeChatsFromContext", R"({"ids":["x"],"contextId":5})",
         "invalid type: integer `5`, expected a string"},
        {"messenger.replaceChatsCache", R"({"messenger":"External","chats":[]})", "missing field `authId`"},
        // Agents.
        {"llmProvider.connect", R"({"id":"p","name":"n","endpoint":"e","agentId":"g","model":null})",
         "invalid type: null, expected a string"},
        {"llmProvider.connect", R"({"id":"p","name":"n","endpoint":"e","agentId":"g","apiKeyRef":null})",
         "invalid type: null, expected a string"},
        {"llmProvider.connect", R"(["p","n","e","k","g"])", "<ok>"},
        {"aiChatMessage.create", R"({"id":"m","chatId":"h","role":"system","content":"x"})",
         "unknown variant `system`, expected `user` or `assistant`"},
        {"aiAgent.setModel", R"({"id":"g"})", "missing field `model`"},
        // File browser: its own surplus and enumeration rules.
        {"fileBrowser.trashMarkTrashed", R"(["t","c"])", "<ok>"},
        {"fileBrowser.trashMarkTrashed", R"(["t"])",
         "invalid length 1, expected struct FileBrowserEntityMutationArgs with 2 elements"},
        {"fileBrowser.trashMarkTrashed", R"(["t","c","x"])", "invalid length 3, expected 2 elements in sequence"},
        {"fileBrowser.trashMarkTrashed", R"(["t",5,"x"])", "invalid type: integer `5`, expected a string"},
        {"fileBrowser.trashMarkTrashed", R"(null)",
         "invalid type: null, expected struct FileBrowserEntityMutationArgs"},
        {"fileBrowser.trashMarkTrashed", R"({"contextId":"c"})", "missing field `id`"},
        {"fileBrowser.trashMarkTrashed", R"({"id":"","contextId":""})", "<ok>"},
        {"fileBrowser.trashMarkTrashed", R"({"id":"t","contextId":"c","ID":"x"})",
         "unknown field `ID`, expected `id` or `contextId`"},
        {"fileBrowser.linkRemove", R"({"contextId":5,"zz":1,"id":"t"})",
         "invalid type: integer `5`, expected a string"},
        {"fileBrowser.sortPreferenceRemove", R"(["k","x"])", "invalid length 2, expected 1 element in sequence"},
        {"fileBrowser.linkUpdateTarget", R"({"id":"k","contextId":"c","targetRootKind":"Home","targetPath":"t"})",
         "unknown variant `Home`, expected `home` or `absolute`"},
        {"fileBrowser.linkUpdateTarget",
         R"({"id":"k","contextId":"c","targetRootKind":{"home":null},"targetPath":"t"})", "<ok>"},
        {"fileBrowser.linkUpdateTarget", R"({"id":"k","contextId":"c","targetRootKind":{"home":{}},"targetPath":"t"})",
         "<ok>"},
        {"fileBrowser.linkUpdateTarget", R"({"id":"k","contextId":"c","targetRootKind":{"home":1},"targetPath":"t"})",
         "invalid type: integer `1`, expected unit"},
        {"fileBrowser.linkUpdateTarget", R"({"id":"k","contextId":"c","targetRootKind":{},"targetPath":"t"})",
         "invalid value: map, expected map with a single key"},
        {"fileBrowser.linkUpdateTarget",
         R"({"id":"k","contextId":"c","targetRootKind":{"home":null,"absolute":null},"targetPath":"t"})",
         "invalid value: map, expected map with a single key"},
        {"fileBrowser.linkUpdateTarget", R"({"id":"k","contextId":"c","targetRootKind":2,"targetPath":"t"})",
         "invalid type: integer `2`, expected string or map"},
        {"fileBrowser.sortPreferenceUpsert", R"({"folderKey":"k","column":"Name","direction":"asc"})",
         "unknown variant `Name`, expected one of `name`, `type`, `modified`"},
        {"fileBrowser.trashRemove", R"({"id":"t","contextId":"c","expectedState":"deleted"})",
         "unknown variant `deleted`, expected `moving` or `trashed`"},
        {"fileBrowser.navigationUpsert",
         R"({"contextId":"c","osRootKind":"home","osPath":"","contextRootKind":"link","contextPath":"","contextLinkId":null})",
         "<ok>"},
        {"fileBrowser.navigationUpsert", R"(["c","home","","context",""])",
         "invalid length 5, expected struct FileBrowserNavigationUpsertArgs with 6 elements"},
        {"fileBrowser.navigationUpsert", R"(["c","home","","context","",null])", "<ok>"},
    };
    for (const auto& c : cases) {
        // All cases fail at the same source line, so the trace adds the mutation and its args to
        // tell them apart.
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        // A mismatch does not end the loop, so one run shows every case that differs. The left
        // side is a std::string, so the texts are compared and not the pointers.
        EXPECT_EQ(args_error(c.name, c.args), c.error);
    }
}

// Reads accepted inputs and looks at the resulting fields, which the table of errors cannot show:
// "<ok>" says that a key may be absent, but not what its absence turns into.
TEST(MutationArgs, LeftOutKeysTakeTheirMeaning) {
    auto app = args_of<mt::CanvasAppCreate>(
        R"({"id":"a","contextId":"c","name":"n","positionX":10,"positionY":-2.5,"url":"u"})");
    // These keys are absent from the input, so the record's member initialisers show through.
    // Changing an initialiser in the struct therefore changes what a client gets by leaving the
    // key out.
    EXPECT_TRUE(app.visible_on_canvas);
    EXPECT_FALSE(app.is_attached);
    EXPECT_EQ(app.scale, 1.0);
    // The JSON integer 10 is accepted for a double field.
    EXPECT_EQ(app.position_x, 10.0);
    EXPECT_EQ(app.app_type, mt::CanvasAppType::Webview);
    EXPECT_FALSE(app.icon.has_value());
    EXPECT_FALSE(app.last_activated_at.has_value());

    // The array covers `id`, `name` and `icon` only; the other ten of the thirteen fields count as
    // left out, just as absent object keys would.
    auto update = args_of<mt::CanvasAppUpdate>(R"(["a","n",null])");
    EXPECT_EQ(update.name.value(), "n");
    EXPECT_TRUE(update.icon.is_null());
    // `icon` was given as null and `filePath` not at all, and the two must stay distinguishable:
    // in a patch the first clears the column and the second leaves it alone.
    EXPECT_TRUE(update.file_path.is_missing());
    EXPECT_FALSE(update.scale.has_value());

    auto note = args_of<mt::CanvasNoteUpdate>(R"({"id":"n","color":null})");
    // Null has to survive as its own state here, since an update treats it differently from an
    // absent colour.
    EXPECT_TRUE(note.color.is_null());
    EXPECT_FALSE(note.content.has_value());
    auto colored = args_of<mt::CanvasNoteCreate>(
        R"({"id":"n","contextId":"c","positionX":0,"positionY":0,"color":255,"content":""})");
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(colored.color.has_value());
    // The extra parentheses keep the comma in the template argument list from splitting the
    // macro's arguments. The integer 255 arrives as the double 255.0.
    EXPECT_EQ(colored.color->value, (std::variant<double, std::string>(255.0)));
    // An empty text is a value, not an omission.
    EXPECT_EQ(colored.content.value(), "");
    auto text_colored = args_of<mt::CanvasNoteUpdate>(R"({"id":"n","color":"#abc"})");
    // The first value() unwraps the tristate, the second `value` is the colour's variant. Reading
    // keeps the text as sent: "#abc" is not expanded or turned into a number.
    EXPECT_EQ(text_colored.color.value().value, (std::variant<double, std::string>(std::string("#abc"))));

    auto split = args_of<mt::CanvasSplitCreate>(
        R"({"id":"s","contextId":"c","positionX":1,"positionY":2,"leftAppId":"","rightAppId":"r"})");
    // Unlike the app card above, whose missing scale becomes 1.0, a split keeps the absence
    // visible, so the code that uses the record can tell that no scale was sent.
    EXPECT_FALSE(split.scale.has_value());
    // Required means present, not filled: an empty id passes the reader.
    EXPECT_EQ(split.left_app_id, "");

    // The kind is given as {"note":null}, the map form of an enumeration label, which must read
    // the same as the plain string "note".
    auto patch = args_of<mt::CanvasGroupUpdate>(
        R"({"contextId":"c","createGroups":[],"deleteGroupIds":[],"members":[{"member":{"kind":{"note":null},"id":"n"}}]})");
    // Fatal, so that members[0] is not read from an empty vector.
    ASSERT_EQ(patch.members.size(), 1u);
    EXPECT_EQ(patch.members[0].member, (mt::CanvasGroupMemberRef{mt::CanvasGroupMemberKind::Note, "n"}));
    // Each operand converts to true when it holds a value, so a single field that was filled
    // without being sent fails the check.
    EXPECT_FALSE(patch.members[0].expected_group_id || patch.members[0].group_id || patch.members[0].position ||
                 patch.members[0].scale);

    auto context = args_of<mt::ContextCreate>(R"({"id":"c","title":"t","color":"#fff"})");
    // Absent text becomes the empty string here, while the absent profile id below stays empty as
    // an optional.
    EXPECT_EQ(context.description, "");
    EXPECT_FALSE(context.archived);
    EXPECT_FALSE(context.cef_profile_id.has_value());

    auto image = args_of<mt::ImageCacheUpsert>(R"(["i","messenger-avatar","chat-7","https://x/a.png"])");
    // The JSON key of this member is `ref`; the table above shows that `reference` is refused as a
    // key. In the array form only the third position counts.
    EXPECT_EQ(image.reference, "chat-7");

    auto owner = args_of<mt::TutorialReset>(R"({"expectedOwnerId":null})");
    // The key must be present, as the table shows for {}, but its value may be null, which reads
    // as no owner.
    EXPECT_FALSE(owner.expected_owner_id.has_value());
    auto named_owner = args_of<mt::StatisticsConsentSet>(R"({"expectedOwnerId":"Not-A-Uuid","granted":true})");
    // The owner id is taken as plain text: it need not look like a UUID, and its letter case is
    // kept.
    EXPECT_EQ(named_owner.expected_owner_id, std::optional<std::string>("Not-A-Uuid"));

    auto chat = args_of<mt::MessengerSaveChat>(
        R"({"id":"m","messenger":"Telegram","authId":"","chatId":"1","data":{"title":"t","n":[1,2]}})");
    EXPECT_EQ(chat.messenger, mt::MessengerVariant::Telegram);
    // Compared as JSON values, so the nested array and object must come through whole. Null is
    // accepted for `data` as well, but a missing key is not.
    EXPECT_EQ(chat.data, Json::parse(R"({"title":"t","n":[1,2]})"));

    auto provider = args_of<mt::LlmProviderConnect>(R"({"id":"p","name":"n","endpoint":"e","agentId":"g","model":""})");
    EXPECT_FALSE(provider.api_key_ref.has_value());
    // An empty model name counts as sent, in contrast to the absent key reference checked before
    // it.
    EXPECT_EQ(provider.model.value(), "");

    auto navigation = args_of<mt::FileBrowserNavigationUpsert>(
        R"({"contextId":"c","osRootKind":"absolute","osPath":"/","contextRootKind":"link","contextPath":"a","contextLinkId":"k"})");
    EXPECT_EQ(navigation.os_root_kind, mt::FileBrowserOsRootKind::Absolute);
    EXPECT_EQ(navigation.context_root_kind, mt::FileBrowserContextRootKind::Link);
    // The reader does not tie this field to the root kind: the table accepts the kind "link" with
    // a null `contextLinkId` too.
    EXPECT_EQ(navigation.context_link_id, std::optional<std::string>("k"));
}

// Two references are equal only if both kind and id match. The ids differ in letter case alone in
// the first pair, and the kinds alone differ in the second.
TEST(MutationArgs, MemberReferencesCompareAndWriteByKindAndIdBytes) {
    const mt::CanvasGroupMemberRef app{mt::CanvasGroupMemberKind::App, "0a"};
    const mt::CanvasGroupMemberRef upper{mt::CanvasGroupMemberKind::App, "0A"};
    const mt::CanvasGroupMemberRef note{mt::CanvasGroupMemberKind::Note, "0a"};
    EXPECT_NE(app, upper);
    EXPECT_NE(app, note);
    // Equal references must hash alike, or lookups in unordered containers would miss them.
    // Nothing is asked of the hashes of unequal ones, since collisions are allowed.
    EXPECT_EQ(std::hash<mt::CanvasGroupMemberRef>{}(app),
              std::hash<mt::CanvasGroupMemberRef>{}(mt::CanvasGroupMemberRef{mt::CanvasGroupMemberKind::App, "0a"}));
    // The expected text also fixes the key order, `kind` before `id`.
    EXPECT_EQ(bc::json::dump(bc::json::write(note)), R"({"kind":"note","id":"0a"})");
    EXPECT_EQ(bc::json::dump(bc::json::write(mt::FileBrowserSortDirection::Desc)), R"("desc")");
    // enum_name gives the bare label, whereas the dumped value above is a JSON string with its
    // quotes.
    EXPECT_EQ(bc::json::enum_name(mt::FileBrowserSortColumn::Type), "type");
}

}  // namespace
