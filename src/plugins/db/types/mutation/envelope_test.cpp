/*
 * Checks how mutation envelopes, JSON values that pair a name with an args record, are read into
 * ExecuteMutationInput and which error text a bad one gives. A hand-written table of names,
 * variant names and smallest args drives the broad tests: one compares it with the public name
 * lists, another reads its rows in object, reversed and array form and then breaks them. Row order
 * matters throughout, since position() is compared with the row index and one test picks a row by
 * number. The remaining tests pin exact messages, key order, repeated keys and records used by
 * more than one name.
 */
#include "plugins/db/types/mutation/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bc::Json;
namespace mt = bc::plugins::db::types::mutation;

// One row of the expected catalogue, kept apart from the lists under test so that a changed name
// there shows up as a mismatch. The pointers refer to string literals, which live for the whole
// program, so copying a row is cheap and leaves nothing to free.
struct EnvelopeCatalogueRow {
    // Sent as "name" in the envelope. Case counts: "Context.archive" is refused.
    const char* name;
    // Expected result of variant_name() for a value read under this name, and the entry at the
    // same index of public_variant_names.
    const char* variant;
    // The smallest args object the record accepts: only its required keys.
    const char* minimal_args;
};

// The catalogue in its fixed order.
const std::vector<EnvelopeCatalogueRow> envelope_catalogue = {
    {"appState.setActive", "AppStateSetActive", R"({"id":"c1"})"},
    {"appState.clearActive", "AppStateClearActive", R"({})"},
    {"cefProfile.create", "CefProfileCreate", R"({"id":"p1","name":"Work"})"},
    {"cefProfile.update", "CefProfileUpdate", R"({"id":"p1","name":"Home"})"},
    {"cefProfile.setDefault", "CefProfileSetDefault", R"({"id":"p1"})"},
    {"context.create", "ContextCreate", R"({"id":"c1","title":"T","color":"#fff"})"},
    {"context.update", "ContextUpdate", R"({"id":"c1"})"},
    {"context.archive", "ContextArchive", R"({"id":"c1"})"},
    {"context.unarchive", "ContextUnarchive", R"({"id":"c1"})"},
    {"context.remove", "ContextRemove", R"({"id":"c1"})"},
    {"context.leaveContext", "ContextLeaveContext", R"({"contextId":"c1"})"},
    {"context.switchActive", "ContextSwitchActive", R"({"fromContextId":"c1","toContextId":"c2"})"},
    {"canvasAppUsage.record", "CanvasAppUsageRecord", R"({"canvasAppId":"a1"})"},
    {"imageCache.upsert", "ImageCacheUpsert", R"({"id":"i1","kind":"messenger-avatar","ref":"r","url":"u"})"},
    {"imageCache.remove", "ImageCacheRemove", R"({"id":"i1"})"},
    {"messenger.addChatToContext", "MessengerAddChatToContext", R"({"id":"x","contextId":"c1","chatRef":"m"})"},
    {"messenger.addChatsToContext", "MessengerAddChatsToContext", R"({"chats":[]})"},
    {"messenger.removeChatFromContext", "MessengerRemoveChatFromContext", R"({"id":"x"})"},
    {"messenger.removeChatsFromContext", "MessengerRemoveChatsFromContext", R"({"ids":[]})"},
    {"messenger.saveChat", "MessengerSaveChat",
     R"({"id":"m","messenger":"Telegram","authId":"","chatId":"42","data":{"title":"t"}})"},
    {"messenger.saveChats", "MessengerSaveChats", R"({"chats":[]})"},
    {"messenger.removeChat", "MessengerRemoveChat", R"({"id":"m"})"},
    {"messenger.removeChats", "MessengerRemoveChats", R"({"ids":["m"]})"},
    {"messenger.removeExternalChat", "MessengerRemoveExternalChat", R"({"chatId":"m","addedChatId":"x"})"},
    {"messenger.replaceChatsCache", "MessengerReplaceChatsCache",
     R"({"messenger":"External","authId":"a","chats":[]})"},
    {"contextRuntime.activateSplit", "ContextRuntimeActivateSplit",
     R"({"contextId":"c1","splitId":"s","leftAppId":"l","rightAppId":"r"})"},
    {"contextRuntime.activateSolo", "ContextRuntimeActivateSolo", R"({"contextId":"c1","appId":"a","side":"left"})"},
    {"contextRuntime.clearActive", "ContextRuntimeClearActive", R"({"contextId":"c1"})"},
    {"contextRuntime.setNotificationsMuted", "ContextRuntimeSetNotificationsMuted",
     R"({"contextId":"c1","muted":true})"},
    {"canvasApp.create", "CanvasAppCreate",
     R"({"id":"a","contextId":"c1","name":"n","positionX":0,"positionY":0,"url":"u"})"},
    {"canvasApp.restore", "CanvasAppRestore",
     R"({"id":"a","contextId":"c1","name":"n","positionX":0,"positionY":0,"url":"u"})"},
    {"canvasApp.update", "CanvasAppUpdate", R"({"id":"a"})"},
    {"canvasApp.updateRect", "CanvasAppUpdateRect", R"({"id":"a"})"},
    {"canvasApp.remove", "CanvasAppRemove", R"({"id":"a"})"},
    {"canvasNote.create", "CanvasNoteCreate", R"({"id":"n","contextId":"c1","positionX":1,"positionY":2})"},
    {"canvasNote.restore", "CanvasNoteRestore", R"({"id":"n","contextId":"c1","positionX":1,"positionY":2})"},
    {"canvasNote.update", "CanvasNoteUpdate", R"({"id":"n"})"},
    {"canvasNote.updateRect", "CanvasNoteUpdateRect", R"({"id":"n"})"},
    {"canvasNote.remove", "CanvasNoteRemove", R"({"id":"n"})"},
    {"canvasFile.create", "CanvasFileCreate",
     R"({"id":"f","contextId":"c1","fileSource":"os","filePath":"/p","name":"p","isDirectory":false,"positionX":0,"positionY":0,"scale":1})"},
    {"canvasFile.updateReference", "CanvasFileUpdateReference", R"({"id":"f"})"},
    {"canvasFile.updatePosition", "CanvasFileUpdatePosition", R"({"id":"f","positionX":3,"positionY":4})"},
    {"canvasFile.remove", "CanvasFileRemove", R"({"id":"f"})"},
    {"canvasSplit.create", "CanvasSplitCreate",
     R"({"id":"s","contextId":"c1","positionX":0,"positionY":0,"leftAppId":"l","rightAppId":"r"})"},
    {"canvasSplit.restore", "CanvasSplitRestore",
     R"({"id":"s","contextId":"c1","positionX":0,"positionY":0,"leftAppId":"l","rightAppId":"r"})"},
    {"canvasSplit.updateRect", "CanvasSplitUpdateRect", R"({"id":"s"})"},
    {"canvasSplit.remove", "CanvasSplitRemove", R"({"id":"s"})"},
    {"canvasGroup.update", "CanvasGroupUpdate",
     R"({"contextId":"c1","createGroups":[],"deleteGroupIds":[],"members":[]})"},
    {"canvasGroup.dissolve", "CanvasGroupDissolve", R"({"groupId":"g"})"},
    {"splitscreen.createAndActivateSplit", "SplitscreenCreateAndActivateSplit",
     R"({"contextId":"c1","splitId":"s","sourceAppId":"l","leftAppId":"l","rightAppId":"r","placement":{"x":0,"y":0,"scale":1}})"},
    {"splitscreen.replaceActiveMember", "SplitscreenReplaceActiveMember",
     R"({"contextId":"c1","splitId":"s","expectedLeftAppId":"l","expectedRightAppId":"r","outgoingAppId":"l","incomingAppId":"i"})"},
    {"splitscreen.closeMember", "SplitscreenCloseMember",
     R"({"contextId":"c1","splitId":"s","closingAppId":"l","remainingAppId":"r"})"},
    {"splitscreen.destroyRelation", "SplitscreenDestroyRelation", R"({"contextId":"c1","splitId":"s"})"},
    {"stage.upsert", "StageUpsert", R"({"id":"c1","relativeX":0.5,"relativeY":0.5,"scale":1})"},
    {"tutorial.completeSteps", "TutorialCompleteSteps", R"({"expectedOwnerId":null,"steps":[]})"},
    {"tutorial.setEnabled", "TutorialSetEnabled", R"({"expectedOwnerId":null,"enabled":false})"},
    {"tutorial.reset", "TutorialReset", R"({"expectedOwnerId":"u1"})"},
    {"statisticsConsent.set", "StatisticsConsentSet", R"({"expectedOwnerId":null,"granted":true})"},
    {"fileBrowser.navigationUpsert", "FileBrowserNavigationUpsert",
     R"({"contextId":"c1","osRootKind":"home","osPath":"","contextRootKind":"context","contextPath":""})"},
    {"fileBrowser.navigationReset", "FileBrowserNavigationReset", R"({"contextId":"c1"})"},
    {"fileBrowser.linkCreate", "FileBrowserLinkCreate",
     R"({"id":"k","contextId":"c1","targetRootKind":"absolute","targetPath":"/t","displayName":"t"})"},
    {"fileBrowser.linkRename", "FileBrowserLinkRename", R"({"id":"k","contextId":"c1","displayName":"t"})"},
    {"fileBrowser.linkUpdateTarget", "FileBrowserLinkUpdateTarget",
     R"({"id":"k","contextId":"c1","targetRootKind":"home","targetPath":"t"})"},
    {"fileBrowser.linkRemove", "FileBrowserLinkRemove", R"({"id":"k","contextId":"c1"})"},
    {"fileBrowser.trashBeginMove", "FileBrowserTrashBeginMove",
     R"({"id":"t","contextId":"c1","trashName":"x","originalRelativePath":"a/x"})"},
    {"fileBrowser.trashMarkTrashed", "FileBrowserTrashMarkTrashed", R"({"id":"t","contextId":"c1"})"},
    {"fileBrowser.trashRename", "FileBrowserTrashRename",
     R"({"id":"t","contextId":"c1","expectedTrashName":"x","trashName":"y"})"},
    {"fileBrowser.trashRemove", "FileBrowserTrashRemove", R"({"id":"t","contextId":"c1","expectedState":"trashed"})"},
    {"fileBrowser.sortPreferenceUpsert", "FileBrowserSortPreferenceUpsert",
     R"({"folderKey":"k","column":"modified","direction":"desc"})"},
    {"fileBrowser.sortPreferenceRemove", "FileBrowserSortPreferenceRemove", R"({"folderKey":"k"})"},
    {"llmProvider.connect", "LlmProviderConnect", R"({"id":"p","name":"n","endpoint":"e","agentId":"g"})"},
    {"aiChat.create", "AiChatCreate", R"({"id":"h","contextId":"c1","agentId":"g","title":""})"},
    {"aiChatMessage.create", "AiChatMessageCreate", R"({"id":"m","chatId":"h","role":"assistant","content":"hi"})"},
    {"aiAgent.setModel", "AiAgentSetModel", R"({"id":"g","model":"m"})"},
    {"llmProvider.update", "LlmProviderUpdate", R"({"id":"p","name":"n","endpoint":"e"})"},
    {"llmProvider.remove", "LlmProviderRemove", R"({"id":"p"})"},
    {"searchHistory.record", "SearchHistoryRecord", R"({"id":"q","contextId":"c1","query":"tea"})"},
};

// Reads from an already parsed Json value. Tests that depend on the key sequence in raw text call
// bc::json::read_text instead.
bc::Result<mt::ExecuteMutationInput> envelope_read(const Json& j) {
    return bc::json::read<mt::ExecuteMutationInput>(j);
}

// Turns a read into one comparable string, the error text or "<ok>" on success, so good and bad
// inputs can share a table. The text must be well-formed JSON, because Json::parse throws on a
// syntax error before the envelope reader runs.
std::string envelope_error(const std::string& text) {
    auto r = envelope_read(Json::parse(text));
    return r ? "<ok>" : r.error().to_string();
}

// The braces hold two pairs that start with a string, which the Json initializer list turns into
// an object rather than an array: "context.archive" with {"id":"a"} gives
// {"name":"context.archive","args":{"id":"a"}}. The args value is inserted as it stands, so
// deliberately bad records can be wrapped too.
Json envelope_of(const char* name, const Json& args) { return Json{{"name", name}, {"args", args}}; }

// Pins names and order together: a new mutation must be added to the table at the same index as in
// the public lists, and the count below must be raised with it.
TEST(Envelope, CatalogueHasTheSeventySevenNamesInOrder) {
    // The fixed number catches a row dropped from both sides, which comparing the two sizes alone
    // would let through.
    ASSERT_EQ(envelope_catalogue.size(), 77u);
    // Has to hold before the loop, which indexes the public lists with the table's row numbers;
    // ASSERT leaves the test here on a mismatch.
    ASSERT_EQ(mt::public_mutation_names.size(), envelope_catalogue.size());
    for (std::size_t i = 0; i < envelope_catalogue.size(); ++i) {
        SCOPED_TRACE(envelope_catalogue[i].name);
        EXPECT_EQ(mt::public_mutation_names[i], envelope_catalogue[i].name);
        EXPECT_EQ(mt::public_variant_names[i], envelope_catalogue[i].variant);
    }
}

// Takes a row through one sequence: the minimal record in three spellings that must read alike,
// then the record with a key removed, the record with a key added, and the envelope without args,
// which must all fail with a given text.
TEST(Envelope, EveryNameReadsItsMinimalRecordInBothForms) {
    // The index is needed as well as the row, because position() must equal it: "context.archive"
    // is row 7 counted from 0, so its value must report 7.
    for (std::size_t i = 0; i < envelope_catalogue.size(); ++i) {
        const auto& row = envelope_catalogue[i];
        SCOPED_TRACE(row.name);
        const Json args = Json::parse(row.minimal_args);
        auto object_form = envelope_read(envelope_of(row.name, args));
        // A failed ASSERT ends the whole test, so rows after a bad one are not tried. It is used
        // here because the lines below dereference the result.
        ASSERT_TRUE(object_form) << object_form.error().to_string();
        EXPECT_EQ(object_form->position(), i);
        EXPECT_EQ(object_form->name(), row.name);
        EXPECT_EQ(object_form->variant_name(), row.variant);

        // "args" written first, and the array form, read the same.
        Json reversed = Json::object();
        // Json keeps object keys in the order they were added, so dump writes "args" ahead of
        // "name" and the reader meets the record before it knows which type the record has.
        reversed["args"] = args;
        reversed["name"] = row.name;
        auto reversed_form = bc::json::read_text<mt::ExecuteMutationInput>(bc::json::dump(reversed));
        ASSERT_TRUE(reversed_form) << reversed_form.error().to_string();
        // Equality covers the variant as well as its args, so a read that got only one of them
        // right would not pass.
        EXPECT_TRUE(*reversed_form == *object_form);
        // Json::array asks for the two-element sequence explicitly, name first:
        // ["context.archive",{"id":"c1"}] for that row.
        auto array_form = envelope_read(Json::array({row.name, args}));
        ASSERT_TRUE(array_form) << array_form.error().to_string();
        EXPECT_TRUE(*array_form == *object_form);

        // Every key of the minimal record is required.
        for (const auto& [key, value] : args.items()) {
            // The key is erased from a copy, because args is being iterated and is needed whole
            // for the next key. For cefProfile.create this tries {"name":"Work"} and then
            // {"id":"p1"}; for appState.clearActive args is empty and the loop does not run.
            Json fewer = args;
            fewer.erase(key);
            auto missing = envelope_read(envelope_of(row.name, fewer));
            ASSERT_FALSE(missing) << key;
            // Holds only as long as minimal_args lists no omittable key. Adding one to a row would
            // make the shortened record read well, and the ASSERT above would fail and print that
            // key.
            EXPECT_EQ(missing.error().to_string(), "missing field `" + key + "`");
        }

        // No record takes a key it does not declare.
        Json extra = args;
        // Added to an otherwise complete record, so the error can come only from the foreign key
        // and not from a missing one.
        extra["zzUnknown"] = 1;
        auto unknown = envelope_read(envelope_of(row.name, extra));
        ASSERT_FALSE(unknown);
        // rfind with start position 0 can match only at the beginning, so this is a starts-with
        // check. The tail is left open because it differs by record: "expected `id`" for
        // context.remove, "there are no fields" for appState.clearActive.
        EXPECT_EQ(unknown.error().to_string().rfind("unknown field `zzUnknown`, ", 0), 0u)
            << unknown.error().to_string();

        // "args" is required for every name, also for the one without fields.
        EXPECT_EQ(envelope_error(R"({"name":")" + std::string(row.name) + R"("})"), "missing field `args`");
    }
}

// Compares complete messages, so changed wording, punctuation or quoting in the reader breaks a
// case here. Some inputs hold more than one mistake, which pins down the check that comes first.
TEST(Envelope, ErrorTexts) {
    std::string all_names;
    for (const auto& row : envelope_catalogue) {
        // The first round sees an empty string and writes the lead "one of "; later rounds write
        // the comma. The result begins with one of `appState.setActive`, `appState.clearActive`
        // and goes on in row order, as the unknown-variant message must.
        all_names += all_names.empty() ? "one of " : ", ";
        all_names += "`" + std::string(row.name) + "`";
    }
    // The error member is the whole expected text, or "<ok>" where the input must be read.
    struct Case {
        std::string json;
        std::string error;
    };
    // Rows worth knowing: {"name":"context.delete","args":5} is refused for its name though args
    // is bad as well, and ["nope"] for its name though it is one element short. A name may also be
    // a one-key object whose value is null. For canvasApp.updateRect, scale may be left out, but
    // null is refused as f64. Surplus elements of these records give "expected fewer elements in
    // array", unlike the file-browser records, which state their field count.
    const std::vector<Case> cases = {
        {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum ExecuteMutationInput"},
        {R"("context.archive")",
         R"(invalid type: string "context.archive", expected adjacently tagged enum ExecuteMutationInput)"},
        {R"(null)", "invalid type: null, expected adjacently tagged enum ExecuteMutationInput"},
        {R"({})", "missing field `name`"},
        {R"({"args":{"id":"a"}})", "missing field `name`"},
        {R"({"name":"appState.clearActive"})", "missing field `args`"},
        {R"({"name":"appState.clearActive","args":{}})", "<ok>"},
        {R"({"name":"appState.clearActive","args":null})", "invalid type: null, expected struct EmptyMutationArgs"},
        {R"({"name":"appState.clearActive","args":{"x":1}})", "unknown field `x`, there are no fields"},
        {R"({"name":"context.archive","args":{"id":"a"},"zzz":1})",
         R"(invalid value: string "zzz", expected "name" or "args")"},
        {R"({"aaa":1,"name":"context.archive","args":{"id":"a"}})",
         R"(invalid value: string "aaa", expected "name" or "args")"},
        {R"({"name":"context.archive","args":{"id":"a"},"Name":"x"})",
         R"(invalid value: string "Name", expected "name" or "args")"},
        {R"({"name":"Context.archive","args":{"id":"a"}})", "unknown variant `Context.archive`, expected " + all_names},
        {R"({"name":"context.delete","args":5})", "unknown variant `context.delete`, expected " + all_names},
        {R"({"name":5,"args":{}})", "invalid type: integer `5`, expected string or map"},
        {R"({"name":{"context.archive":null},"args":{"id":"a"}})", "<ok>"},
        {R"({"name":{"context.archive":1},"args":{"id":"a"}})", "invalid type: integer `1`, expected unit"},
        {R"({"name":"context.remove","args":{"id":"a","extra":1}})", "unknown field `extra`, expected `id`"},
        {R"({"name":"context.archive","args":{"contextId":"a"}})", "unknown field `contextId`, expected `id`"},
        {R"({"name":"context.leaveContext","args":{"id":"a"}})", "unknown field `id`, expected `contextId`"},
        {R"({"name":"context.archive","args":{"id":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"context.archive","args":"a"})", R"(invalid type: string "a", expected struct IdMutationArgs)"},
        {R"({"name":"canvasApp.updateRect","args":{"id":"a","scale":null}})", "invalid type: null, expected f64"},
        {R"({"name":"canvasApp.updateRect","args":{"id":"a","positionX":"1"}})",
         R"(invalid type: string "1", expected f64)"},
        {R"({"name":"contextRuntime.setNotificationsMuted","args":{"contextId":"c","muted":1}})",
         "invalid type: integer `1`, expected a boolean"},
        // Positional records.
        {R"({"name":"context.archive","args":["a"]})", "<ok>"},
        {R"({"name":"appState.clearActive","args":[]})", "<ok>"},
        {R"({"name":"context.archive","args":[]})", "invalid length 0, expected struct IdMutationArgs with 1 element"},
        {R"({"name":"context.archive","args":["a","b"]})", "invalid length 2, expected fewer elements in array"},
        {R"({"name":"appState.clearActive","args":[1]})", "invalid length 1, expected fewer elements in array"},
        // The array form of the envelope.
        {R"(["context.archive",{"id":"a"}])", "<ok>"},
        {R"([])", "invalid length 0, expected adjacently tagged enum ExecuteMutationInput"},
        {R"(["context.archive"])", "invalid length 1, expected adjacently tagged enum ExecuteMutationInput"},
        {R"(["context.archive",{"id":"a"},null])", "invalid length 3, expected fewer elements in array"},
        {R"(["nope"])", "unknown variant `nope`, expected " + all_names},
    };
    for (const auto& c : cases) {
        // The cases share one EXPECT line, so the input text is what tells a failing one apart.
        // EXPECT lets the remaining cases run.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(envelope_error(c.json), c.error);
    }
}

// Works on raw text, because the order and repetition of keys as written are what is checked; a
// parsed Json object keeps a single value per key.
TEST(Envelope, KeyOrderAndRepeatedKeys) {
    // Both orders read alike, from JSON text as well.
    auto a = bc::json::read_text<mt::ExecuteMutationInput>(R"({"args":{"id":"x"},"name":"context.archive"})");
    auto b = bc::json::read_text<mt::ExecuteMutationInput>(R"({"name":"context.archive","args":{"id":"x"}})");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    // get is called only after holds has confirmed the alternative. The value compared next comes
    // from the text with args first, so it also shows that the record was not lost while the name
    // was still unknown.
    ASSERT_TRUE(a->holds<mt::ContextArchive>());
    EXPECT_EQ(a->get<mt::ContextArchive>().args.id, "x");

    // A name known first decodes "args" at once, so a later foreign key is
    // named only after a good record; a bad record is named first.
    EXPECT_EQ(bc::json::read_text<mt::ExecuteMutationInput>(R"({"name":"context.archive","args":{"id":1},"x":1})")
                  .error()
                  .to_string(),
              "invalid type: integer `1`, expected a string");
    // The second name is refused although it is a valid one, and before args is decoded: {} would
    // otherwise give "missing field `id`".
    EXPECT_EQ(bc::json::read_text<mt::ExecuteMutationInput>(
                  R"({"name":"context.archive","name":"context.remove","args":{}})")
                  .error()
                  .to_string(),
              "duplicate field `name`");
    // Both args objects are valid for appState.clearActive, so only the repetition can cause the
    // error, and it is found although the name has not been read yet.
    EXPECT_EQ(bc::json::read_text<mt::ExecuteMutationInput>(R"({"args":{},"args":{},"name":"appState.clearActive"})")
                  .error()
                  .to_string(),
              "duplicate field `args`");
}

// Guards against telling mutations apart by the type of their args, which cannot work where two
// names use one record.
TEST(Envelope, SharedRecordsKeepTheirRoutesApart) {
    // Same record, different variants: the name alone decides.
    auto create = envelope_read(envelope_of("canvasApp.create", Json::parse(envelope_catalogue[29].minimal_args)));
    // Row 29 is canvasApp.create, counted from 0, and its args are used for restore on purpose so
    // that only the name differs. A row inserted above it shifts the number.
    auto restore = envelope_read(envelope_of("canvasApp.restore", Json::parse(envelope_catalogue[29].minimal_args)));
    ASSERT_TRUE(create && restore);
    EXPECT_TRUE(create->holds<mt::CanvasAppCreate>());
    EXPECT_TRUE(restore->holds<mt::CanvasAppRestore>());
    // The two must differ as envelopes yet match in args, which rules out an equality that looks
    // at the record alone.
    EXPECT_FALSE(*create == *restore);
    EXPECT_EQ(create->get<mt::CanvasAppCreate>().args, restore->get<mt::CanvasAppRestore>().args);

    // Positional args: "k" fills id and "c" fills contextId, following the field order in the
    // table of FileBrowserEntityMutationArgs.
    auto link = envelope_read(envelope_of("fileBrowser.linkRemove", Json::array({"k", "c"})));
    auto trash = envelope_read(envelope_of("fileBrowser.trashMarkTrashed", Json::array({"k", "c"})));
    ASSERT_TRUE(link && trash);
    // Positions count from 0. linkRemove and trashMarkTrashed stand at 63 and 65 with
    // trashBeginMove between them, so sharing a record does not merge their places.
    EXPECT_EQ(link->position(), 63u);
    EXPECT_EQ(trash->position(), 65u);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(link->get<mt::FileBrowserLinkRemove>().args, (mt::FileBrowserEntityMutationArgs{"k", "c"}));
}

}  // namespace
