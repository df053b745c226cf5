/*
 * Checks live values from JSON input to the final text, including map building, lookup and record
 * reading. Most cases compare the output of to_json_text, which tests key order, number form and
 * nesting in one string. The last test runs a real query through an embedded database connection,
 * so it needs the test server registered at the top; the others work in memory.
 */
#include "plugins/db/types/live/live_value.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/connection/testing_server.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::live {
namespace {

// Runs during static initialisation, so the server is registered before any test body uses the
// pointer.
connection::testing::TestServer* live_value_test_server = connection::testing::add_test_server({"live-values", {}, {}});

// Bad input marks the test as failed but still returns a null value, so the caller can go on. The
// error text is only evaluated when the expectation fails, which is why parsed.error() does no
// harm on success.
Json live_value_test_parse(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    return parsed ? *parsed : Json();
}

TEST(LiveValue, FromJsonSortsKeysByBytesAndMakesEveryNumberADouble) {
    struct Case {
        std::string json;
        std::string text;
    };
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
    // ...992. The largest uint64 rounds up to 2^64. The lowest int64 is a power of two and
    // converts exactly, though its shortest text has fewer digits.
    const std::vector<Case> cases = {
        {R"({"title":"t","id":7,"context_id":"c"})", R"({"context_id":"c","id":7.0,"title":"t"})"},
        // Upper case before the underscore before lower case; a prefix first.
        {R"({"a":0,"_":0,"Z":0,"ab":0,"__op__":"INSERT"})", R"({"Z":0.0,"_":0.0,"__op__":"INSERT","a":0.0,"ab":0.0})"},
        {R"({"b":1,"a":[true,null,{"z":"q"}]})", R"({"a":[true,null,{"z":"q"}],"b":1.0})"},
        {"9007199254740993", "9007199254740992.0"},
        {"18446744073709551615", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9.223372036854776e+18"},
        {"[3,0,-2,0.5]", "[3.0,0.0,-2.0,0.5]"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"null", "null"},
        {"\"\\u00e9\\n\"", "\"\xc3\xa9\\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(to_json_text(DbLiveValue::from_json(live_value_test_parse(c.json))), c.text);
    }
}

TEST(LiveValue, ToJsonGivesFloatsSortedObjectsAndNullForNonFinite) {
    const auto value = DbLiveValue::from_json(live_value_test_parse(R"({"n":3,"m":{"y":1,"x":[2]}})"));
    const Json plain = value.to_json();
    // The type is checked as well as the value, because an integer 3 would also compare equal to
    // 3.0.
    EXPECT_TRUE(plain["n"].is_number_float());
    EXPECT_EQ(plain["n"].get<double>(), 3.0);
    EXPECT_TRUE(plain["m"]["x"][0].is_number_float());
    // The source gives n before m and y before x; the dump shows both levels sorted.
    EXPECT_EQ(plain.dump(), R"({"m":{"x":[2.0],"y":1.0},"n":3.0})");
    EXPECT_TRUE(DbLiveValue(std::numeric_limits<double>::infinity()).to_json().is_null());
    EXPECT_TRUE(DbLiveValue(std::nan("")).to_json().is_null());
    EXPECT_EQ(to_json_text(DbLiveValue(std::nan(""))), "null");
    // The round trip keeps the value.
    EXPECT_EQ(DbLiveValue::from_json(plain), value);
}

TEST(LiveValue, PairsAreSortedOnceAndTheLastOfEqualKeysWins) {
    // The three "id" pairs are separated by others, so they only become neighbours through the
    // sort. "Title" goes first because upper-case letters have lower byte values than lower-case
    // ones.
    auto row = DbLiveRow::from_pairs({
        {"id", DbLiveValue("first")},
        {"context_id", DbLiveValue(1.0)},
        {"id", DbLiveValue("second")},
        {"Title", DbLiveValue(true)},
        {"id", DbLiveValue("third")},
    });
    EXPECT_EQ(to_json_text(row), R"({"Title":true,"context_id":1.0,"id":"third"})");

    // Inserting keeps the order; a present key keeps its place.
    row.insert("__op__", DbLiveValue("INSERT"));
    row.insert("id", DbLiveValue(2.0));
    // "zz" sorts after all the others, so this covers insertion at the end, where lower_bound
    // finds no entry to compare with.
    row.insert("zz", DbLiveValue());
    EXPECT_EQ(to_json_text(row), R"({"Title":true,"__op__":"INSERT","context_id":1.0,"id":2.0,"zz":null})");
    // ASSERT stops the test here, as the next line dereferences the pointer.
    ASSERT_NE(row.find("id"), nullptr);
    EXPECT_EQ(*row.find("id")->as_number(), 2.0);
    // "i" is a prefix of the stored "id": the search stops at that entry, and only the equality
    // check rejects it.
    EXPECT_EQ(row.find("i"), nullptr);
    EXPECT_TRUE(DbLiveRow::from_pairs({}).empty());
}

TEST(LiveValue, PairsInAnyOrderGiveTheSameMap) {
    struct Case {
        const char* name;
        std::vector<DbLiveMap::Entry> pairs;
        const char* text;
    };
    // Strictly ascending pairs are taken without a sort, while the repeat, the descending pairs
    // and the late "a" must go through sort and merge. Both ways have to end in the same kind of
    // map.
    const Case cases[] = {
        {"ascending",
         {{"A", DbLiveValue(1.0)}, {"_", DbLiveValue(2.0)}, {"a", DbLiveValue(3.0)}},
         R"({"A":1.0,"_":2.0,"a":3.0})"},
        {"ascending with a repeat",
         {{"a", DbLiveValue(1.0)}, {"b", DbLiveValue(2.0)}, {"b", DbLiveValue(3.0)}},
         R"({"a":1.0,"b":3.0})"},
        {"descending", {{"b", DbLiveValue(2.0)}, {"a", DbLiveValue(1.0)}}, R"({"a":1.0,"b":2.0})"},
        {"one out of place at the end",
         {{"b", DbLiveValue(2.0)}, {"c", DbLiveValue(3.0)}, {"a", DbLiveValue(1.0)}},
         R"({"a":1.0,"b":2.0,"c":3.0})"},
        {"a prefix before its longer key",
         {{"ab", DbLiveValue(2.0)}, {"a", DbLiveValue(1.0)}},
         R"({"a":1.0,"ab":2.0})"},
        {"one pair", {{"k", DbLiveValue("v")}}, R"({"k":"v"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const, so from_pairs works on a copy and c.pairs stays as written.
        const auto map = DbLiveMap::from_pairs(c.pairs);
        EXPECT_EQ(to_json_text(map), c.text);
        // Lookups rely on the order whichever way the map was built.
        for (const auto& [key, value] : map) {
            ASSERT_NE(map.find(key), nullptr);
            EXPECT_EQ(*map.find(key), value);
        }
    }
}

TEST(LiveValue, NonObjectRowsGiveTheEmptyRow) {
    // One text for each JSON kind other than object; an array of values is not read as a row
    // either.
    for (const char* text : {"null", "[1,2]", "5", "\"row\"", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_json_text(row_to_live_row(live_value_test_parse(text))), "{}");
    }
}

// A record with a required live value, as the messenger chat records have.
struct LiveValueTestMessage {
    DbLiveValue data;
    std::string kind;
};
constexpr auto json_record(json::Tag<LiveValueTestMessage>) {
    using namespace json;
    return record<LiveValueTestMessage>("LiveValueTestMessage", Unknown::Deny,
                                        field("data", &LiveValueTestMessage::data),
                                        field("kind", &LiveValueTestMessage::kind));
}

// Reads through the record layer with read_text, where a repeated name can still reach read_json,
// and checks that the later value wins at the top level and inside a nested object.
TEST(LiveValue, ReadingIsUntaggedAndARepeatedMemberKeepsTheLaterValue) {
    struct Case {
        std::string text;
        std::string read;
    };
    // In the second case b comes twice around a: the result has b = 3.0 and is sorted.
    // 12345678901234567890 is above the int64 maximum but fits in uint64, so it arrives as an
    // unsigned number and is rounded to a double.
    const std::vector<Case> cases = {
        {R"({"data":{"k":1,"k":2},"kind":"x"})", R"({"k":2.0})"},
        {R"({"data":{"k":{"b":1,"a":2,"b":3}},"kind":"x"})", R"({"k":{"a":2.0,"b":3.0}})"},
        {R"({"data":{},"kind":"x"})", "{}"},
        {R"({"data":null,"kind":"x"})", "null"},
        {R"({"data":[1,"s",false,[]],"kind":"x"})", R"([1.0,"s",false,[]])"},
        {R"({"data":12345678901234567890,"kind":"x"})", "1.2345678901234567e+19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::read_text<LiveValueTestMessage>(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(to_json_text(read->data), c.read);
    }
    auto empty = json::read_text<LiveValueTestMessage>(R"({"data":{},"kind":"x"})");
    ASSERT_TRUE(empty);
    // An empty object must stay an object and not turn into null.
    EXPECT_NE(empty->data.as_object(), nullptr);

    // An absent member is an error, while an explicit null in the cases above is a valid value.
    auto missing = json::read_text<LiveValueTestMessage>(R"({"kind":"x"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `data`");

    // Parsed requests read the same way.
    auto parsed =
        json::read<LiveValueTestMessage>(live_value_test_parse(R"({"kind":"x","data":{"b":[null],"a":"é"}})"));
    ASSERT_TRUE(parsed);
    // The input has kind before data and b before a. The output follows the record's field order
    // outside and byte order inside the live value.
    EXPECT_EQ(json::write(*parsed).dump(), R"({"data":{"a":"é","b":[null]},"kind":"x"})");
}

TEST(LiveValue, ValuesNoVariantAcceptsFailWithTheUntaggedText) {
    // Built by hand because JSON text cannot express a binary value. from_json would turn the same
    // value into null, so this failure belongs to read_json alone.
    Json binary = Json::binary({1, 2, 3});
    auto read = json::read<DbLiveValue>(binary);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "data did not match any variant of untagged enum DbLiveValue");
}

TEST(LiveValue, ExecutorRowsBecomeLiveRowsWithDoublesAndSortedKeys) {
    auto conn = connection::EmbeddedDbConnection::connect(live_value_test_server->fresh_database());
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    // The columns cover several integer widths, numeric, floats on both sides of the positional
    // limits, uuid, jsonb, a null and a text with control characters. Their names are not in byte
    // order, so the row has to be sorted on the way.
    auto rows = conn->query_rows(
        "SELECT 'app' AS title, 3::int AS id, '00000000-0000-4000-8000-000000000001'::uuid AS context_id, "
        "0::smallint AS zero, -2::bigint AS neg, 9007199254740993::bigint AS big, "
        "18446744073709551615::numeric AS unsigned_max, 1e15::float8 AS e15, 1e16::float8 AS e16, "
        "0.00001::float8 AS small, 0.000001::float8 AS smaller, NULL::text AS nothing, true AS flag, "
        "'{\"b\":1,\"a\":[true,null,{\"z\":\"q\"}]}'::jsonb AS doc, "
        "E'line\\n\\ttab\\x01\u00e9' AS note");
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    // Asserted before front() is used, which needs at least one row.
    ASSERT_EQ(rows->size(), 1u);
    // The row is moved out and not read again. In the expected text the bigint 2^53 + 1 shows the
    // same rounding as parsed JSON, the uuid appears as plain text, and the keys inside doc are
    // sorted like the columns.
    EXPECT_EQ(to_json_text(row_to_live_row(std::move(rows->front()))),
              "{\"big\":9007199254740992.0,\"context_id\":\"00000000-0000-4000-8000-000000000001\","
              "\"doc\":{\"a\":[true,null,{\"z\":\"q\"}],\"b\":1.0},\"e15\":1000000000000000.0,\"e16\":1e+16,"
              "\"flag\":true,\"id\":3.0,\"neg\":-2.0,\"note\":\"line\\n\\ttab\\u0001\xc3\xa9\",\"nothing\":null,"
              "\"small\":0.00001,\"smaller\":1e-6,\"title\":\"app\",\"unsigned_max\":1.8446744073709552e+19,"
              "\"zero\":0.0}");
}

}  // namespace
}  // namespace bc::plugins::db::types::live
