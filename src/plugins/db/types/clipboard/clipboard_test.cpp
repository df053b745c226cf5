/*
 * Tests the clipboard document through its text functions: a byte-for-byte round trip, number
 * forms, refusals with their messages, trailing text and nesting depth, and then the names written
 * for outcomes and sources. One helper wraps an entity text in an otherwise valid document, so a
 * case can vary the entity alone.
 */
#include "plugins/db/types/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bc::plugins::db::types::clipboard {
namespace {

// Laid out as the serialiser writes it, with keys in declared order, no spaces and a fraction on
// whole numbers; otherwise the byte comparison of the round trip would fail. The \n in the raw
// string is a JSON escape, which reads as one line feed.
constexpr std::string_view clipboard_doc_note =
    R"({"kind":"note","id":"6b1c2c3e-8e51-4f3c-9a57-6d8d2bd1f0a1","position":{"x":10.5,"y":-3.0},)"
    R"("scale":1.0,"content":"a\nb","color":"#FFAA00"})";

std::string clipboard_doc(std::string_view entity) {
    return std::string(R"({"app":"brindlecourt","operationId":"0f1d2e3c-4b5a-4697-8a9b-0c1d2e3f4a5b",)") +
           R"("roots":[{"kind":"note","id":"6b1c2c3e-8e51-4f3c-9a57-6d8d2bd1f0a1"}],"entities":[)" +
           std::string(entity) + "]}";
}

TEST(ClipboardContent, ReadsAndWritesTheSameBytes) {
    const std::string text = clipboard_doc(clipboard_doc_note);
    auto content = read_clipboard_content(text);
    ASSERT_TRUE(content) << content.error().to_string();
    EXPECT_EQ(content->app, "brindlecourt");
    ASSERT_EQ(content->entities.size(), 1u);
    EXPECT_EQ(content->entities[0].note.position.x, 10.5);
    EXPECT_EQ(content->entities[0].note.content, "a\nb");
    auto written = write_clipboard_content(*content);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text);
    auto again = read_clipboard_content(*written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *content);
    // Writing the second reading gives the same text again, so repeated passes do not drift.
    EXPECT_EQ(*write_clipboard_content(*again), *written);
}

TEST(ClipboardContent, IntegersReadAsDoublesAndWriteWithAFraction) {
    // The tag stands after the position here but is written first. The integer 120 gains a
    // fraction, -0.0 keeps its sign, and 1e-310, which is below the smallest normal double, must
    // not become zero.
    auto content = read_clipboard_content(
        clipboard_doc(R"({"position":{"x":120,"y":-0.0},"kind":"note","id":"6b1c2c3e-8e51-4f3c-9a57-6d8d2bd1f0a1",)"
                      R"("scale":1e-310,"content":"","color":"#000000"})"));
    ASSERT_TRUE(content) << content.error().to_string();
    const auto written = *write_clipboard_content(*content);
    EXPECT_NE(written.find(R"("kind":"note","id":)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("position":{"x":120.0,"y":-0.0},"scale":1e-310)"), std::string::npos) << written;
    // 0.0 and -0.0 are the same position.
    auto positive = *content;
    positive.entities[0].note.position.y = 0.0;
    EXPECT_EQ(positive, *content);
}

TEST(ClipboardContent, RefusesWhatIsNotOneStrictDocument) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The rest of a valid entity after its kind, closing brace included; a case supplies the
    // opening brace and its own members in front. A scale of 2 put there meets the scale of 1 in
    // this text and makes the repeated key.
    const std::string tail = R"("id":"6b1c2c3e-8e51-4f3c-9a57-6d8d2bd1f0a1","position":{"x":1,"y":2},)"
                             R"("scale":1,"content":"","color":"#FFAA00"})";
    // An empty error text means that only the refusal is checked, not its wording. Inserting at
    // index 1 puts the extra key just behind the document's opening brace.
    const std::vector<Case> cases = {
        {"extra entity key", clipboard_doc(R"({"kind":"note","width":3,)" + tail),
         "unknown field `width`, expected one of `id`, `position`, `scale`, `content`, `color`"},
        {"kind file", clipboard_doc(R"({"kind":"file",)" + tail), "unknown variant `file`, expected `note`"},
        {"no kind", clipboard_doc("{" + tail), "missing field `kind`"},
        {"kind twice", clipboard_doc(R"({"kind":"note","kind":"note",)" + tail), "duplicate field `kind`"},
        {"repeated note key", clipboard_doc(R"({"kind":"note","scale":2,)" + tail), "duplicate field `scale`"},
        {"extra top-level key", clipboard_doc(clipboard_doc_note).insert(1, R"("x":1,)"),
         "unknown field `x`, expected one of `app`, `operationId`, `roots`, `entities`"},
        {"missing key", R"({"app":"brindlecourt","operationId":"x","roots":[]})", "missing field `entities`"},
        {"extra root key",
         R"({"app":"brindlecourt","operationId":"x","roots":[{"kind":"note","id":"a","z":1}],"entities":[]})",
         "unknown field `z`, expected `kind` or `id`"},
        {"text after the document", clipboard_doc(clipboard_doc_note) + " x", ""},
        {"string scale",
         clipboard_doc(R"({"kind":"note","id":"a","position":{"x":1,"y":2},"scale":"1",)"
                       R"("content":"","color":"#FFAA00"})"),
         "invalid type: string \"1\", expected f64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_clipboard_content(c.text);
        ASSERT_FALSE(read);
        if (!c.error.empty()) {
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
}

TEST(ClipboardContent, WhiteSpaceAfterTheDocumentIsAllowed) {
    EXPECT_TRUE(read_clipboard_content(clipboard_doc(clipboard_doc_note) + " \n\t"));
}

TEST(ClipboardContent, DeepNestingIsRefusedWithoutACrash) {
    // The brackets balance, so the text is well-formed JSON and is refused for its depth: 100,000
    // levels against a limit of 512.
    std::string text(100000, '[');
    text += std::string(100000, ']');
    auto read = read_clipboard_content(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "JSON nested deeper than 512 levels");
}

TEST(ClipboardContent, OutcomesAndSourcesWriteTheirNames) {
    EXPECT_EQ(json::write(CanvasClipboardApplyOutcome::NeedsCopyPlan), Json("needsCopyPlan"));
    // The numbers are given as integers but stored as doubles, hence 1.0 and 2.0 in the text; the
    // nested entity brings its tag along.
    CanvasClipboardSource source{"ctx", CanvasClipboardEntity{CanvasClipboardNote{"n", {1, 2}, 1, "t", "#000000"}}};
    EXPECT_EQ(json::write(source).dump(),
              R"({"contextId":"ctx","entity":{"kind":"note","id":"n","position":{"x":1.0,"y":2.0},"scale":1.0,)"
              R"("content":"t","color":"#000000"}})");
}

}  // namespace
}  // namespace bc::plugins::db::types::clipboard
