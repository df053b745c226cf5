/*
 * Checks the framing and reading of pipe messages from raw bytes to verdict. The framer tests feed
 * one stream in several chunk sizes and expect the same frames each time, with pending() showing
 * what is held. The message tests run tables of texts through parse_pipe_message or
 * read_pipe_message and compare kind, reason and envelope. Parser messages are compared word for
 * word, so a change in the JSON library's wording or column counting fails them too.
 */
#include "platform/cef/chromium/pipe_framing.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace bc::platform::cef::chromium {
namespace {

using namespace std::string_literals;

// A chunk of 1 puts each NUL in a feed of its own, while the full size brings all the frames out
// of one call. The result must not depend on where the chunks are cut.
TEST(PipeFramer, SplitsOnNulAcrossAnyChunking) {
    // The s suffix is needed: as a plain C string the stream would end at its first NUL. Two NULs
    // in a row make the empty third frame, and the 5 bytes after the last NUL must stay pending.
    const std::string stream = "{\"id\":1}\0{\"method\":\"a\"}\0\0{\"id\":2}\0{\"par"s;
    const std::vector<PipeFrame> expected = {
        {"{\"id\":1}", {}}, {"{\"method\":\"a\"}", {}}, {"", {}}, {"{\"id\":2}", {}}};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        PipeFramer framer;
        std::vector<PipeFrame> out;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.feed(std::string_view(stream).substr(at, chunk), out);
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(framer.pending(), 5u);
    }
}

// The message over the limit is followed by one of exactly the limit and a short one, which shows
// that the limit is inclusive and that nothing of the skipped message leaks into the next frames.
TEST(PipeFramer, SkipsAMessageOverTheLimitToItsNulAndKeepsItsEnvelope) {
    constexpr std::size_t limit = 1000;
    const std::string head = R"({"id":5,"result":{"value":")";
    const std::string tail = R"("},"sessionId":"AB12"})";
    std::string big = head;
    // Stops at the first size where head, filler and tail pass the limit, which gives 1001 bytes.
    // The filler runs through the alphabet, so a head or tail cut at a wrong offset shows up in
    // the comparison.
    for (std::size_t i = 0; big.size() + tail.size() <= limit; ++i) big += static_cast<char>('a' + i % 26);
    big += tail;  // limit + 1 bytes
    ASSERT_EQ(big.size(), limit + 1);
    // The text around the filler is 18 + 2 = 20 bytes, so 980 x's make exactly 1000.
    const std::string exact = R"({"id":6,"result":")" + std::string(limit - 20, 'x') + R"("})";
    ASSERT_EQ(exact.size(), limit);
    const std::string stream = big + '\0' + exact + '\0' + "{\"id\":7}\0"s;
    // The first frame's text is 64 + 256 = 320 bytes, with the middle of the message left out.
    const std::vector<PipeFrame> expected = {
        {big.substr(0, k_frame_head_bytes) + big.substr(big.size() - k_frame_tail_bytes), limit},
        {exact, std::nullopt},
        {"{\"id\":7}", std::nullopt},
    };
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{300}, stream.size()}) {
        SCOPED_TRACE(chunk);
        PipeFramer framer(limit);
        std::vector<PipeFrame> out;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.feed(std::string_view(stream).substr(at, chunk), out);
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(framer.pending(), 0u);
    }
    // The joined ends are enough for the envelope: the id lies in the first 64 bytes and the
    // session in the last 256.
    PipeMessage read = read_pipe_message(expected[0]);
    EXPECT_EQ(read.kind, PipeMessage::Kind::Unreadable);
    EXPECT_EQ(read.why, "a DevTools message longer than 1000 bytes");
    EXPECT_EQ(read.envelope.id, 5);
    EXPECT_EQ(read.envelope.session_id, "AB12");
}

// Held while skipping: the head and at most twice the tail, not the message.
TEST(PipeFramer, HoldsOnlyTheEndsOfAMessageFarOverTheLimit) {
    PipeFramer framer(100);
    std::vector<PipeFrame> out;
    const std::string chunk(4096, 'x');
    framer.feed("{\"id\":9,", out);
    // Each 4096-byte chunk is longer than the tail and replaces it, so pending() stays at 64 + 256
    // = 320, under the bound of 576.
    for (int i = 0; i < 1000; ++i) {
        framer.feed(chunk, out);
        ASSERT_LE(framer.pending(), k_frame_head_bytes + 2 * k_frame_tail_bytes);
    }
    // These 17 bytes before the NUL bring the tail to 256 + 17 = 273, which is cut to 256 as the
    // frame is made: 239 x's and the session. The head is the 8 bytes of the first feed and 56
    // x's.
    framer.feed("\"sessionId\":\"CD\"}\0"s, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].over_limit, 100u);
    EXPECT_EQ(out[0].text, "{\"id\":9," + std::string(k_frame_head_bytes - 8, 'x') +
                               std::string(k_frame_tail_bytes - 17, 'x') + "\"sessionId\":\"CD\"}");
}

TEST(PipeMessage, BoundsDepthAndShape) {
    // Inside the outer object: 64 levels in all, then 65.
    const std::string depth_64 = std::string(62, '[') + "{}" + std::string(62, ']');
    // 63 arrays, the empty object inside them and the outer object make 65 levels, one more than
    // k_max_message_depth.
    const std::string depth_65 = std::string(63, '[') + "{}" + std::string(63, ']');
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The hundred brackets inside a string must not count as nesting, and the escaped quote after
    // them must not end that string.
    const Case cases[] = {
        {"{\"id\":1,\"result\":{}}", ""},
        {"{\"v\":" + depth_64 + "}", ""},
        {"{\"v\":" + depth_65 + "}", "a DevTools message nested deeper than 64 levels"},
        {"{\"s\":\"" + std::string(100, '[') + "\\\"[\"}", ""},
        {"[1,2]", "a DevTools message that is not a JSON object"},
        {"",
         "a DevTools message that is not JSON: "
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
         "value - unexpected end of input; expected '[', '{', or a literal"},
        {"not json",
         "a DevTools message that is not JSON: "
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
         "value - invalid literal; last read: 'no'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto parsed = parse_pipe_message(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(parsed) << parsed.error().to_string();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().to_string(), c.error);
        }
    }
}

// The value must come back with an empty "data" while the picture keeps the full original text, so
// one message is checked from both sides.
TEST(PipeMessage, AScreencastFrameIsReadWithoutItsPicture) {
    const std::string frame =
        R"({"method":"Page.screencastFrame","params":{"data":"/9j/4A==","metadata":{"offsetTop":0,)"
        R"("deviceWidth":800},"sessionId":7},"sessionId":"S1"})";
    std::string text = frame;
    auto read = read_picture_message(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->picture.data(), "/9j/4A==");
    EXPECT_EQ(read->picture.text, frame);
    // The member order is part of the comparison: offsetTop has to stay ahead of deviceWidth, as
    // it was read.
    EXPECT_EQ(json::dump(read->value),
              R"({"method":"Page.screencastFrame","params":{"data":"","metadata":{"offsetTop":0,"deviceWidth":800},)"
              R"("sessionId":7},"sessionId":"S1"})");

    // Anything else is left for the ordinary reader, its text untouched.
    const std::string others[] = {
        R"({"method":"Page.frameNavigated","params":{"data":"AAAA"}})",
        R"({"method":"Page.screencastFrame","params":{"sessionId":7,"data":"AAAA"}})",
        R"({"method":"Page.screencastFrame","params":{"data":"AA\/A","sessionId":7}})",
        R"({"method":"Page.screencastFrame","params":{"data":"AAAA)",
        R"({"method":"Page.screencastFrame","params":{"data":"AAAA","sessionId":})",
    };
    // In order, these fail on another method, on "data" not coming first, on a backslash in the
    // data, on a missing closing quote, and on a rest that is not JSON.
    for (const auto& other : others) {
        SCOPED_TRACE(other);
        // A copy, because the function takes its text by reference and would move from it on
        // success.
        std::string kept = other;
        EXPECT_FALSE(read_picture_message(kept));
        EXPECT_EQ(kept, other);
    }
}

// Past the depth limit the verdict depends on the rest of the text: a valid object is TooDeep,
// while a valid array or a cut-off object is Unreadable.
TEST(PipeMessage, ReadsDeepButValidMessagesAsTooDeep) {
    const std::string deep = std::string(70, '[') + "1" + std::string(70, ']');
    using Kind = PipeMessage::Kind;
    struct Case {
        std::string text;
        Kind kind;
        std::string why;
        std::optional<std::int64_t> id;
        std::string session;
    };
    const Case cases[] = {
        {R"({"id":7,"result":{}})", Kind::Read, "", std::nullopt, ""},
        {R"({"id":7,"result":)" + deep + R"(,"sessionId":"9F0A"})", Kind::TooDeep, "", 7, "9F0A"},
        {R"({"id":7,"result":)" + deep + "}", Kind::TooDeep, "", 7, ""},
        {R"({"method":"E","params":)" + deep + "}", Kind::TooDeep, "", std::nullopt, ""},
        {R"({"id":"7","r":)" + deep + R"(,"sessionId":"x y"})", Kind::TooDeep, "", std::nullopt, ""},
        {R"({"id":7,"result":{"t":"\ud800"},"v":)" + deep + "}", Kind::TooDeep, "", 7, ""},
        {deep, Kind::Unreadable, "a DevTools message that is not a JSON object", std::nullopt, ""},
        {R"({"id":7,"result":)" + deep, Kind::Unreadable,
         "a DevTools message that is not JSON: [json.exception.parse_error.101] parse error at line 1, column 159: "
         "syntax error while parsing object - unexpected end of input; expected '}'",
         7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        PipeMessage read = read_pipe_message(c.text);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_EQ(read.why, c.why);
        EXPECT_EQ(read.value.is_null(), c.kind != Kind::Read);
        EXPECT_EQ(read.envelope.id, c.id);
        EXPECT_EQ(read.envelope.session_id, c.session);
    }
}

// Chromium writes each UTF-16 unit of a page's text that is not ASCII as a
// \uXXXX escape, so a lone surrogate from a page arrives as one.
TEST(PipeMessage, ReadsLoneSurrogatesAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string text;
        std::string key;    // of the message's one member
        std::string value;  // its text
    };
    const Case cases[] = {
        {"lone high", R"({"t":"a\ud800b"})", "t", "a" + fffd + "b"},
        {"lone low", R"({"t":"a\uDC00b"})", "t", "a" + fffd + "b"},
        {"reversed pair", R"({"t":"\udc00\ud800"})", "t", fffd + fffd},
        {"valid pair", R"({"t":"\ud83d\ude00"})", "t", "\xF0\x9F\x98\x80"},
        {"valid pair beside a lone high", R"({"t":"\ud800\uD83D\uDE00"})", "t", fffd + "\xF0\x9F\x98\x80"},
        {"high at the end", R"({"t":"a\ud800"})", "t", "a" + fffd},
        {"high then another escape", R"({"t":"\ud800\u0041\n"})", "t", fffd + "A\n"},
        {"high then an escaped backslash", R"({"t":"\ud800\\udc00"})", "t", fffd + "\\udc00"},
        {"escaped backslash only", R"({"t":"\\ud800"})", "t", "\\ud800"},
        {"in a key", R"({"k\udbff":1})", "k" + fffd, ""},
        {"ill-formed UTF-8",
         "{\"t\":\"a\xFF"
         "b\xC3\"}",
         "t", "a" + fffd + "b" + fffd},
        {"encoded surrogate", "{\"t\":\"\xED\xA0\x80\"}", "t", fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeMessage read = read_pipe_message(c.text);
        // Stops the test here on a failure, since the checks below need an object with a member.
        ASSERT_EQ(read.kind, PipeMessage::Kind::Read) << read.why;
        ASSERT_EQ(read.value.size(), 1u);
        EXPECT_EQ(read.value.begin().key(), c.key);
        // An empty value means the member is not compared; the key case holds a number, not a
        // text.
        if (!c.value.empty()) {
            EXPECT_EQ(read.value.begin().value(), c.value);
        }
    }
}

TEST(PipeMessage, RefusesBrokenEscapesEvenBesideLoneSurrogates) {
    struct Case {
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {R"({"id":3,"result":{"t":"\ud8"}})",
         "a DevTools message that is not JSON: [json.exception.parse_error.101] parse error at line 1, column 28: "
         "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; "
         "last read: '\"\\ud8\"'"},
        {R"({"id":3,"result":{"t":"\ud800\x41"}})",
         "a DevTools message that is not JSON: [json.exception.parse_error.101] parse error at line 1, column 31: "
         "syntax error while parsing value - invalid string: forbidden character after backslash; "
         "last read: '\"\\ufffd\\x'"},
        {R"({"id":3,"result":{"t":"\udc00\u12"}})",
         "a DevTools message that is not JSON: [json.exception.parse_error.101] parse error at line 1, column 34: "
         "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; "
         "last read: '\"\\ufffd\\u12\"'"},
        {"{\"id\":3,\"result\":{\"t\":\"\\ud800\x01\"}}",
         "a DevTools message that is not JSON: [json.exception.parse_error.101] parse error at line 1, column 30: "
         "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
         "\\u0001; last read: '\"\\ufffd<U+0001>'"},
        {R"({"id":3,"result":{"t":"\ud800)",
         "a DevTools message that is not JSON: [json.exception.parse_error.101] parse error at line 1, column 30: "
         "syntax error while parsing value - invalid string: missing closing quote; last read: '\"\\ufffd'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PipeMessage read = read_pipe_message(c.text);
        EXPECT_EQ(read.kind, PipeMessage::Kind::Unreadable);
        EXPECT_EQ(read.why, c.why);
        EXPECT_EQ(read.envelope.id, 3);
    }
}

}  // namespace
}  // namespace bc::platform::cef::chromium
