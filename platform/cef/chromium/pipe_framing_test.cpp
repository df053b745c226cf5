#include "platform/cef/chromium/pipe_framing.hpp"

#include <gtest/gtest.h>

namespace bc::platform::cef::chromium {
namespace {

using namespace std::string_literals;

TEST(PipeFramer, SplitsOnNulAcrossAnyChunking) {
    const std::string stream = "{\"id\":1}\0{\"method\":\"a\"}\0\0{\"id\":2}\0{\"par"s;
    const std::vector<std::string> expected = {"{\"id\":1}", "{\"method\":\"a\"}", "", "{\"id\":2}"};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        PipeFramer framer;
        std::vector<std::string> out;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            ASSERT_TRUE(framer.feed(std::string_view(stream).substr(at, chunk), out));
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(framer.pending(), 5u);
    }
}

TEST(PipeFramer, RefusesAMessageOverTheLimitAndStaysFailed) {
    PipeFramer framer(8);
    std::vector<std::string> out;
    ASSERT_TRUE(framer.feed("12345678\0"s, out));  // exactly the limit
    ASSERT_TRUE(framer.feed("1234", out));
    auto over = framer.feed("56789", out);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "a DevTools message longer than 8 bytes");
    EXPECT_EQ(out, std::vector<std::string>{"12345678"});
    auto after = framer.feed("{}\0"s, out);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "the DevTools pipe already failed");
}

TEST(PipeMessage, BoundsDepthAndShape) {
    // Inside the outer object: 64 levels in all, then 65.
    const std::string depth_64 = std::string(62, '[') + "{}" + std::string(62, ']');
    const std::string depth_65 = std::string(63, '[') + "{}" + std::string(63, ']');
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"{\"id\":1,\"result\":{}}", ""},
        {"{\"v\":" + depth_64 + "}", ""},
        {"{\"v\":" + depth_65 + "}", "a DevTools message nested deeper than 64 levels"},
        {"{\"s\":\"" + std::string(100, '[') + "\\\"[\"}", ""},
        {"[1,2]", "a DevTools message that is not a JSON object"},
        {"", "a DevTools message that is not JSON: "
             "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
             "value - unexpected end of input; expected '[', '{', or a literal"},
        {"not json", "a DevTools message that is not JSON: "
                     "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                     "value - invalid literal; last read: 'no'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto parsed = parse_pipe_message(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << parsed.error().to_string();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().to_string(), c.error);
        }
    }
}

TEST(PipeMessage, ReadsDeepButValidMessagesAsTooDeep) {
    const std::string deep = std::string(70, '[') + "1" + std::string(70, ']');
    struct Case {
        std::string text;
        std::string error;  // empty: read
        bool too_deep;
        std::optional<std::int64_t> id;
        std::string session;
    };
    const Case cases[] = {
        {R"({"id":7,"result":{}})", "", false, std::nullopt, ""},
        {R"({"id":7,"result":)" + deep + R"(,"sessionId":"9F0A"})", "", true, 7, "9F0A"},
        {R"({"id":7,"result":)" + deep + "}", "", true, 7, ""},
        {R"({"method":"E","params":)" + deep + "}", "", true, std::nullopt, ""},
        {R"({"id":"7","r":)" + deep + R"(,"sessionId":"x y"})", "", true, std::nullopt, ""},
        {deep, "a DevTools message that is not a JSON object", false, std::nullopt, ""},
        {R"({"id":7,"result":)" + deep, "a DevTools message that is not JSON: [json.exception.parse_error.101] "
                                         "parse error at line 1, column 159: syntax error while parsing object - "
                                         "unexpected end of input; expected '}'", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto read = read_pipe_message(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->too_deep, c.too_deep);
        EXPECT_EQ(read->value.is_null(), c.too_deep);
        EXPECT_EQ(read->envelope.id, c.id);
        EXPECT_EQ(read->envelope.session_id, c.session);
    }
}

}  // namespace
}  // namespace bc::platform::cef::chromium
