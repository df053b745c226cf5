/*
 * Runs the JSON text reader through read_json_text, parse and parse_keep_duplicates, covering
 * nesting depth, repeated keys, member order and error texts. Where the library's own parser can
 * serve as a reference, the same text goes through Json::parse and the dumps or exception texts
 * are compared. The large inputs are sized to cross the reader's thresholds: 512 open levels, 16
 * members before keys are indexed, and 32,768 entries before room is reserved at once. The last
 * test leaves the reader aside and checks the library's literal operators.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace bc::json {
namespace {

// Depth 2 with braces and an inner value of 1 gives {"k":{"k":1}}. Objects need a non-empty inner
// text, as the innermost key would otherwise have no value, while brackets may close on nothing.
std::string reader_nested(std::size_t depth, char open, char close, std::string_view inner = "") {
    std::string text;
    // An object level takes six bytes, five to open it with its key and one to close it.
    text.reserve(depth * 6 + inner.size());
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
        if (open == '{') text += "\"k\":";
    }
    text += inner;
    text.append(depth, close);
    return text;
}

// The member at `n` in written order (the map's own [] looks up by key).
const Json::object_t::value_type& reader_member(const Json::object_t& object, std::size_t n) {
    // There is no bounds check, so n must be below the object's size.
    return *(object.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(JsonReader, NestingPastTheBoundIsRefusedByEveryEntryPoint) {
    const std::string refused = "JSON nested deeper than 512 levels";
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // The innermost {} is a level too, so 511 wrapped objects make 512 and 512 make 513. In the
    // mixed case one object around 512 arrays passes the bound, as both kinds count together.
    const std::vector<Case> cases = {
        {"arrays 512", reader_nested(512, '[', ']'), true},
        {"arrays 513", reader_nested(513, '[', ']'), false},
        {"objects 512", reader_nested(511, '{', '}', "{}"), true},
        {"objects 513", reader_nested(512, '{', '}', "{}"), false},
        {"mixed 513", "{\"a\":" + reader_nested(512, '[', ']') + "}", false},
        // Refused at the 513th opening, long before the text is cut off.
        {"arrays 100000, unclosed", std::string(100'000, '['), false},
        {"arrays 1000000", reader_nested(1'000'000, '[', ']'), false},
        {"objects 100000", reader_nested(100'000, '{', '}', "1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const DuplicateKeys mode : {DuplicateKeys::LastWins, DuplicateKeys::Keep}) {
            const auto read = read_json_text(c.text, mode);
            EXPECT_EQ(read.has_value(), c.accepted);
            // The error is read only when there is one. A text accepted by mistake has already
            // been reported by the check above.
            if (!c.accepted && !read) {
                EXPECT_EQ(read.error().to_string(), refused);
            }
        }
        const auto parsed = parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) {
            EXPECT_EQ(parsed.error().to_string(), refused);
        }
        const auto kept = parse_keep_duplicates(c.text);
        EXPECT_EQ(kept.has_value(), c.accepted);
        if (!kept) {
            EXPECT_EQ(kept.error().to_string(), refused);
        }
    }
}

TEST(JsonReader, ValuesAndRepeatedKeysMatchTheLibrarysOwnParser) {
    std::string wide_repeats = "{";
    // A hundred distinct keys take the object well past the 16 members from which the reader looks
    // keys up by hash instead of scanning.
    for (int i = 0; i < 100; ++i) wide_repeats += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats of early, middle and late keys once the object is indexed.
    wide_repeats += R"("k0":"first","k57":[1,{"x":2}],"k99":null,"k0":{"again":true}})";
    // Past the length from which a container is given room for the rest of
    // the text at once (32,768): nested, with repeats after that point. (The
    // library's ordered object finds keys one by one, so its own parse of a
    // wide object costs the square of its width.)
    std::string very_wide = "[{";
    // With 33,000 members the object has crossed the mark before the repeats of w1 and w32999
    // arrive, so they must still find positions recorded before and after the reservation.
    for (int i = 0; i < 33'000; ++i) very_wide += "\"w" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
    very_wide += R"("w1":"late","w32999":{}},[)";
    // The array beside it crosses the same mark for elements, which are reserved separately from
    // members.
    for (int i = 0; i < 70'000; ++i) very_wide += std::to_string(i % 7) + ",";
    very_wide += "true]]";
    const std::vector<std::string> texts = {
        "null",
        "true",
        "-12",
        "18446744073709551615",
        "1.5e3",
        R"("a\u00e9\ud83d\ude00")",
        "[]",
        "{}",
        R"([1,[2,[3,{}]],{"a":[]}])",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1},"b":0,"a":[2]})",
        R"([{"k":1,"k":{"z":1},"j":2,"k":5}])",
        R"({"":1,"":2})",
        wide_repeats,
        very_wide,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto read = parse(text);
        ASSERT_TRUE(read) << read.error().to_string();
        const Json expected = Json::parse(text);
        // Dumped text shows member order as well as values. For {"a":1,"b":2,"a":3} both sides
        // must give {"a":3,"b":2}, with the first position and the last value.
        EXPECT_EQ(dump(*read), dump(expected));
    }
}

TEST(JsonReader, KeepModeKeepsEveryMemberAsWritten) {
    const auto kept = parse_keep_duplicates(R"({"a":1,"b":2,"a":{"c":3}})");
    ASSERT_TRUE(kept);
    const auto& object = kept->get_ref<const Json::object_t&>();
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(reader_member(object, 0).first, "a");
    EXPECT_EQ(reader_member(object, 1).first, "b");
    EXPECT_EQ(reader_member(object, 2).first, "a");
    EXPECT_EQ(reader_member(object, 2).second, (Json{{"c", 3}}));
}

TEST(JsonReader, SyntaxErrorsKeepTheLibrarysTexts) {
    for (const std::string text : {"", "[1,", "{\"a\" 1}", "1 2", "[1]]", "nul", "\"\x01\""}) {
        SCOPED_TRACE(text);
        const auto read = parse(text);
        ASSERT_FALSE(read);
        // Stays empty if the library accepts the text, and the comparison below then fails instead
        // of passing unnoticed.
        std::string expected;
        try {
            const Json ignored = Json::parse(text);
        } catch (const Json::exception& e) {
            expected = e.what();
        }
        EXPECT_EQ(read.error().to_string(), expected);
    }
}

TEST(JsonReader, AnObjectOfAMillionKeysKeepsItsOrderAndLastValues) {
    constexpr int count = 1'000'000;
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        text += "\"key";
        text += std::to_string(i);
        text += "\":";
        text += std::to_string(i);
        text += ',';
    }
    // Both repeats overwrite values in place, so the size stays at one million and the first and
    // last positions keep their keys.
    text += "\"key0\":\"last\",\"key999999\":\"end\"}";
    const auto read = parse(text);
    ASSERT_TRUE(read) << read.error().to_string();
    const auto& object = read->get_ref<const Json::object_t&>();
    ASSERT_EQ(object.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(object.front().first, "key0");
    EXPECT_EQ(object.front().second, Json("last"));
    EXPECT_EQ(reader_member(object, 1).first, "key1");
    EXPECT_EQ(reader_member(object, 1).second, Json(1));
    EXPECT_EQ(reader_member(object, 123'456).first, "key123456");
    EXPECT_EQ(reader_member(object, 123'456).second, Json(123'456));
    EXPECT_EQ(object.back().first, "key999999");
    EXPECT_EQ(object.back().second, Json("end"));
}

}  // namespace
}  // namespace bc::json

// The build compiles nlohmann's literal operators once, out of line: they must
// still link and read as the library's own do.
TEST(JsonLiterals, TheLibrarysLiteralOperatorsStillParseAndPoint) {
    using namespace nlohmann::literals;
    const auto value = R"({"a": [1, {"b": "c"}]})"_json;
    // The pointer goes through key a, then element 1 of the array, then key b.
    EXPECT_EQ(value.at("/a/1/b"_json_pointer), "c");
    EXPECT_THROW((void)"{"_json, nlohmann::json::parse_error);
}
