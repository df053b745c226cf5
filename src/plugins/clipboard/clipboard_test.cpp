/*
 * Tests the payload's JSON form, then reading and writing against an in-memory pasteboard, and
 * last against a real X server. The in-memory content lives outside any ClipboardState, so tests
 * can fill it before a state exists, and each test that uses it resets it before its first
 * operation. Faults are armed just before the call they should hit, and the results are compared
 * with the exact error code and text.
 */
#include "plugins/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include "platform/os/pasteboard/testing_xvfb.hpp"

namespace bc::plugins::clipboard {
namespace {

namespace pb = platform::os::pasteboard;

// Each call gives a state with its own lock and no open clipboard; the opener runs at the first
// access that needs it.
ClipboardState clipboard_memory_state() {
    return ClipboardState([]() -> Result<std::unique_ptr<pb::Pasteboard>> { return pb::open_memory_pasteboard(); });
}

const std::string clipboard_text_type(pb::plain_text_type);
const std::string clipboard_app_type(canvas_clipboard_type);

// Each case sets either the expected payload or the expected error text. A payload can be read
// from an object or from an array in field order, and the array must have both elements.
TEST(ClipboardPayloadRecord, ReadsObjectsAndPairsAndWritesBothKeys) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<ClipboardPayload> payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", ClipboardPayload{}, ""},
        {"nulls", R"({"text":null,"customJson":null})", ClipboardPayload{}, ""},
        {"other keys ignored", R"({"text":"a","x":1})", ClipboardPayload{"a", std::nullopt}, ""},
        {"pair", R"(["a",null])", ClipboardPayload{"a", std::nullopt}, ""},
        {"one element", R"(["a"])", std::nullopt, "invalid length 1, expected struct ClipboardPayload with 2 elements"},
        {"number", R"({"text":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"twice", R"({"text":"a","text":"b"})", std::nullopt, "duplicate field `text`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = json::read_text<ClipboardPayload>(c.text);
        if (c.payload) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, *c.payload);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
    // Unset fields are written as null, not left out, so the reader on the other side finds both
    // keys.
    EXPECT_EQ(json::write(ClipboardPayload{}).dump(), R"({"text":null,"customJson":null})");
}

// Each case places some content, optionally writes a payload, and then reads. The read comes after
// a refused write as well, which shows what such a write left in place.
TEST(Clipboard, EdgeCasesOnTheMemoryPasteboard) {
    struct Case {
        std::string name;
        Contents before;
        std::optional<ClipboardPayload> write;  // none: only read
        std::optional<types::error::Error> write_error;
        ClipboardPayload read;
    };
    // Old text placed before the writes shows what they replace: writing only customJson must make
    // it vanish, while the refused empty payload must keep it.
    const Contents earlier = {{clipboard_text_type, "earlier"}};
    const std::vector<Case> cases = {
        {"empty clipboard", {}, std::nullopt, std::nullopt, {}},
        {"text of another application", {{clipboard_text_type, "t"}}, std::nullopt, std::nullopt, {"t", std::nullopt}},
        {"application data that is not UTF-8",
         {{clipboard_app_type, "\xff\xfe"}},
         std::nullopt,
         std::nullopt,
         {std::nullopt, ""}},
        {"another application's private type", {{"app/private", "x"}}, std::nullopt, std::nullopt, {}},
        {"empty text is written", earlier, ClipboardPayload{"", std::nullopt}, std::nullopt, {"", std::nullopt}},
        {"empty payload",
         earlier,
         ClipboardPayload{},
         types::error::Error{602, "Clipboard payload is empty"},
         {"earlier", std::nullopt}},
        {"only customJson", earlier, ClipboardPayload{std::nullopt, "{}"}, std::nullopt, {std::nullopt, "{}"}},
        {"both", earlier, ClipboardPayload{"a\r\nb", "{\"k\":\"ü\"}"}, std::nullopt, {"a\r\nb", "{\"k\":\"ü\"}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::testing::memory_reset();
        pb::testing::memory_external_write(c.before);
        // A fresh state for every case, so that the check for an unopened clipboard is not
        // affected by an earlier case.
        const auto state = clipboard_memory_state();
        if (c.write) {
            auto written = write_payload(state, *c.write);
            if (c.write_error) {
                ASSERT_FALSE(written);
                EXPECT_EQ(written.error(), *c.write_error);
                // Refused before any work: not even the clipboard was opened.
                EXPECT_FALSE(state.context_open());
            } else {
                ASSERT_TRUE(written) << written.error().message;
            }
        }
        auto read = read_payload(state);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.read);
    }
    pb::testing::memory_reset();
}

// The refusal comes after the old content is gone: neither "earlier" nor "new" can be read
// afterwards. A caller that sees this error can't count on the previous clipboard content.
TEST(Clipboard, ARefusedWriteIs603AndLeavesTheClipboardEmpty) {
    pb::testing::memory_reset();
    pb::testing::memory_external_write({{clipboard_text_type, "earlier"}});
    pb::testing::memory_refuse_next_write("the pasteboard refused the item");
    const auto state = clipboard_memory_state();
    auto written = write_payload(state, ClipboardPayload{"new", std::nullopt});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              (types::error::Error{603, "Clipboard operation failed: the pasteboard refused the item"}));
    // The refusal was armed for one write only, and this read succeeds with nothing in it.
    EXPECT_EQ(*read_payload(state), ClipboardPayload{});
    pb::testing::memory_reset();
}

// The failed listing breaks the batch read, and the two formats are then fetched one by one. The
// caller gets the complete payload and no error.
TEST(Clipboard, AFailedBatchReadFallsBackToSingleReads) {
    pb::testing::memory_reset();
    pb::testing::memory_external_write({{clipboard_text_type, "t"}, {clipboard_app_type, "{}"}});
    pb::testing::memory_fail_next_listing("no listing");
    auto read = read_payload(clipboard_memory_state());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (ClipboardPayload{"t", "{}"}));
    pb::testing::memory_reset();
}

// A throw while the lock is held marks the state as poisoned, and each later use here fails with
// 603.
TEST(Clipboard, AFailureInsideTheLockPoisonsItForTheRun) {
    pb::testing::memory_reset();
    const auto state = clipboard_memory_state();
    // Only the next call throws, so the later errors come from the poisoned lock and not from the
    // pasteboard.
    pb::testing::memory_throw_next_call();
    auto first = read_payload(state);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), (types::error::Error{603, "Clipboard operation failed: memory pasteboard fault"}));
    const types::error::Error poisoned{603, "Clipboard operation failed: poisoned lock: another task failed inside"};
    EXPECT_EQ(read_payload(state).error(), poisoned);
    // Copies share the lock.
    const ClipboardState copy = state;
    EXPECT_EQ(write_payload(copy, ClipboardPayload{"x", std::nullopt}).error(), poisoned);
    pb::testing::memory_reset();
}

// A failed opening is not remembered: the next access tries again, and once that succeeds the open
// clipboard is kept. Three reads therefore make two attempts, one failed and one successful.
TEST(Clipboard, AFailedOpeningIs601AndIsRetried) {
    int attempts = 0;
    // Capturing the counter by reference works because read_payload waits for its job, so no
    // opener is still running when the counter is checked.
    const ClipboardState state([&attempts]() -> Result<std::unique_ptr<pb::Pasteboard>> {
        if (++attempts == 1) return fail("no display");
        return pb::open_memory_pasteboard();
    });
    pb::testing::memory_reset();
    EXPECT_EQ(read_payload(state).error(), (types::error::Error{601, "Failed to open clipboard: no display"}));
    EXPECT_FALSE(state.context_open());
    EXPECT_TRUE(read_payload(state));
    EXPECT_TRUE(read_payload(state));
    EXPECT_EQ(attempts, 2);
}

// One state is used throughout, to show that it recovers once a server can be reached, without
// being built again.
TEST(ClipboardX11, ADisplayWithoutServerIs601UntilTheServerRuns) {
    pb::testing::Xvfb xvfb;
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::string display = ":64997";
    // The display name is captured by reference and read at each opening attempt, so assigning to
    // it later redirects this same state.
    const ClipboardState state([&display] { return pb::open_x11_pasteboard(display); });
    auto failed = read_payload(state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (types::error::Error{601,
                                   "Failed to open clipboard: cannot connect to X display :64997: connection "
                                   "refused or closed"}));
    // The failed attempt left nothing open, so the write below opens the clipboard on the running
    // server.
    display = xvfb.display();
    ASSERT_TRUE(write_payload(state, ClipboardPayload{"ours", "{\"a\":[1]}"}));
    // Reading through xclip shows that other programs see both formats of the single write, the
    // canvas one under its own type name.
    EXPECT_EQ(pb::testing::xclip_read(xvfb.display(), "UTF8_STRING"), std::optional<std::string>("ours"));
    EXPECT_EQ(pb::testing::xclip_read(xvfb.display(), clipboard_app_type), std::optional<std::string>("{\"a\":[1]}"));
    EXPECT_EQ(*read_payload(state), (ClipboardPayload{"ours", "{\"a\":[1]}"}));
    {
        // Another program takes over the clipboard and offers only the canvas type, with a byte
        // that is not valid UTF-8.
        pb::testing::XclipOwner xclip(xvfb.display(), clipboard_app_type, "\xff");
        // Until xclip holds the selection, our own payload is what is read.
        for (int i = 0; i < 500 && read_payload(state)->text; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The invalid byte reads as "", and the old text must not linger beside it.
        EXPECT_EQ(*read_payload(state), (ClipboardPayload{std::nullopt, ""}));
    }
}

}  // namespace
}  // namespace bc::plugins::clipboard
