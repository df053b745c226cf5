// What of a profile's cookies another browser context is given.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "platform/cef/chromium/profile_record.hpp"

namespace bc::platform::cef::chromium {
namespace profile_record_test {

// A session cookie with the fields of a Storage.getCookies answer. "expires", "size" and "session"
// are there to be dropped by the copy.
Json cookie(std::string name, std::string value) {
    return Json{{"name", std::move(name)},
                {"value", std::move(value)},
                {"domain", "a.test"},
                {"path", "/"},
                {"expires", -1},
                {"size", 2},
                {"httpOnly", true},
                {"secure", false},
                {"session", true},
                {"priority", "Medium"},
                {"sourceScheme", "NonSecure"},
                {"sourcePort", 80}};
}

// Eight entries go in and four come out, in the order given: "s", "p", "w" and "k". The opaque
// one, the one without a value, the bare number 7 and "big" are counted as left out. "big" fails
// by its name: 3 + 4096 bytes is 4099, over the bound of 4096.
TEST(CopiedCookiesTest, KeepsWhatSetCookiesNeedsAndLeavesOutWhatItCannotSet) {
    Json persistent = cookie("p", "1");
    persistent["session"] = false;
    persistent["expires"] = 1.9e9;
    persistent["partitionKey"] = Json{{"topLevelSite", "https://top.test"}, {"hasCrossSiteAncestor", false}};
    Json opaque = cookie("o", "1");
    opaque["partitionKeyOpaque"] = true;
    Json wrong_type = cookie("w", "1");
    wrong_type["session"] = "no";
    Json no_value = cookie("n", "1");
    no_value.erase("value");
    const Json given = Json::array({cookie("s", "1"), persistent, opaque, wrong_type, no_value, Json(7),
                                    cookie("big", std::string(k_max_cookie_bytes, 'v')), cookie("k", "")});
    std::size_t left_out = 0;
    const Json copied = copied_cookies(given, left_out);
    EXPECT_EQ(left_out, 4u);
    ASSERT_EQ(copied.size(), 4u) << copied.dump();
    // Compared as a whole object, so a field that slips through the filter fails the test as much
    // as a missing one does.
    EXPECT_EQ(copied[0], (Json{{"name", "s"},
                               {"value", "1"},
                               {"domain", "a.test"},
                               {"path", "/"},
                               {"secure", false},
                               {"httpOnly", true},
                               {"priority", "Medium"},
                               {"sourceScheme", "NonSecure"},
                               {"sourcePort", 80}}));
    EXPECT_EQ(copied[1].value("expires", 0.0), 1.9e9);
    EXPECT_EQ(copied[1]["partitionKey"], persistent["partitionKey"]);
    // A session flag that is not "false" keeps it a session cookie.
    EXPECT_EQ(copied[2].value("name", ""), "w");
    EXPECT_FALSE(copied[2].contains("expires"));
    // An empty value is still a value, so this cookie is copied.
    EXPECT_EQ(copied[3].value("name", ""), "k");
    EXPECT_EQ(copied_cookies(Json::object(), left_out), Json::array());
}

TEST(CopiedCookiesTest, StopsAtTheCountAndTheBytesInAll) {
    struct Case {
        const char* name;
        std::size_t given;
        std::size_t value_bytes;
        std::size_t copied;
    };
    const std::size_t per_cookie = 4000;
    // Each case reaches one bound and stays clear of the other. "count" gives 3305 cookies of 5
    // bytes, about 16 KiB, and 3300 pass. "bytes" gives 1100 cookies of 4000 bytes: 4194304 / 4000
    // is 1048, as 1048 of them take 4192000 bytes and one more would pass the total.
    for (const Case& c : {Case{"count", k_max_copied_cookies + 5, 1, k_max_copied_cookies},
                          Case{"bytes", 1100, per_cookie - 4, k_max_copied_bytes / per_cookie}}) {
        SCOPED_TRACE(c.name);
        Json given = Json::array();
        for (std::size_t i = 0; i < c.given; ++i) {
            // The name is padded to four digits for all indexes used here, so each cookie's size
            // is exactly 4 plus the value's length.
            given.push_back(cookie(fmt::format("{:04}", i), std::string(c.value_bytes, 'v')));
        }
        std::size_t left_out = 0;
        const Json copied = copied_cookies(given, left_out);
        EXPECT_EQ(copied.size(), c.copied);
        EXPECT_EQ(left_out, c.given - c.copied);
    }
}

}  // namespace profile_record_test
}  // namespace bc::platform::cef::chromium
