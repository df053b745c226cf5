/*
 * Sends JSON parameter texts through read_screencast_frame and back through
 * screencast_params_text, then compares the result character by character with the expected text.
 * A case with an empty expected text must give no frame at all.
 */
#include "platform/cef/screencast_frame.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace bc::platform::cef {
namespace {

TEST(ScreencastFrame, ItsPartsAreReadAndWrittenBackAsDevToolsWritesThem) {
    struct Case {
        std::string params;
        std::string text;  // empty: not a frame
    };
    const Case cases[] = {
        {R"({"data":"/9j/2Q==","metadata":{"offsetTop":0,"pageScaleFactor":1,"deviceWidth":800,"deviceHeight":600,)"
         R"("scrollOffsetX":0,"scrollOffsetY":12.5,"timestamp":1700000000.25},"sessionId":7})",
         R"({"data":"/9j/2Q==","metadata":{"offsetTop":0,"pageScaleFactor":1,"deviceWidth":800,"deviceHeight":600,)"
         R"("scrollOffsetX":0,"scrollOffsetY":12.5,"timestamp":1700000000.25},"sessionId":7})"},
        // Missing or odd numbers keep their defaults; no data is an empty picture.
        {R"({"metadata":{"deviceWidth":"wide"},"sessionId":3})",
         R"({"data":"","metadata":{"offsetTop":0,"pageScaleFactor":1,"deviceWidth":0,"deviceHeight":0,)"
         R"("scrollOffsetX":0,"scrollOffsetY":0},"sessionId":3})"},
        // A picture text that is not base64 is still written as valid JSON.
        {R"({"data":"a\"b\\c\u0001","sessionId":-1})",
         R"({"data":"a\"b\\c\u0001","metadata":{"offsetTop":0,"pageScaleFactor":1,"deviceWidth":0,"deviceHeight":0,)"
         R"("scrollOffsetX":0,"scrollOffsetY":0},"sessionId":-1})"},
        {R"({"data":"AAAA"})", ""},
        {R"({"data":"AAAA","sessionId":1.5})", ""},
        {R"([1])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // Held in a local for the whole round: the frame's `data` points into this tree, so it
        // must still exist when the text is written.
        const auto params = json::parse(c.params);
        ASSERT_TRUE(params);
        const auto frame = read_screencast_frame(*params);
        // The last three cases end here: no session, a session of 1.5, and an array in place of an
        // object.
        if (c.text.empty()) {
            EXPECT_FALSE(frame);
            continue;
        }
        ASSERT_TRUE(frame);
        const std::string text = screencast_params_text(*frame);
        // An exact match also pins the key order and the number form: 800.0 must be written as
        // 800.
        EXPECT_EQ(text, c.text);
        // Parsing again shows that the escaped quote, backslash and control byte still form valid
        // JSON.
        EXPECT_TRUE(json::parse(text));
    }
}

}  // namespace
}  // namespace bc::platform::cef
