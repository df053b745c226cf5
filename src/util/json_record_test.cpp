/*
 * Checks the record reader and writer by exact text: the error a bad input gives, or the JSON a
 * value turns into. The first namespace holds small record types and their tables, and the tests
 * in the unnamed namespace feed them JSON literals. Most reads go through read_error, which turns
 * the result into a string that is compared whole, so a change of wording, key order or failure
 * priority shows up as a mismatch. The tables and the expected texts depend on each other:
 * reordering or renaming a field changes array positions, key lists and written output.
 */
#include "util/json_record.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace recordtest {

enum class Kind { App, Split, File, Note };

// Must sit in the same namespace as Kind, because the lookup through Tag<Kind> searches the
// namespaces of its template argument. The order of the pairs is also the order in which an
// "unknown variant" text lists the names.
constexpr auto json_enum(bc::json::Tag<Kind>) {
    return bc::json::enumeration<Kind>(
        "Kind", {{Kind::App, "app"}, {Kind::Split, "split"}, {Kind::File, "file"}, {Kind::Note, "note"}});
}

// Neither member is optional or defaulted, so both keys are required. The defaulted equality lets
// tests compare a whole value in one line.
struct MemberRef {
    Kind kind = Kind::App;
    std::string id;
    friend bool operator==(const MemberRef&, const MemberRef&) = default;
};

constexpr auto json_record(bc::json::Tag<MemberRef>) {
    using namespace bc::json;
    // Table order gives the array form, so ["app","a"] reads as kind then id. It does not decide
    // which of two wrong keys is named; the order of visits does.
    return record<MemberRef>("MemberRef", Unknown::Deny, field("kind", &MemberRef::kind), field("id", &MemberRef::id));
}

struct Position {
    double position_x = 0;
    double position_y = 0;
};

constexpr auto json_record(bc::json::Tag<Position>) {
    using namespace bc::json;
    return record<Position>("Position", Unknown::Deny, field("positionX", &Position::position_x),
                            field("positionY", &Position::position_y));
}

// Only member is required. field() marks Tristate members as defaulted, so the other four can be
// left out of an object or off the end of an array and then stay Missing.
struct Patch {
    MemberRef member;
    bc::json::Tristate<std::string> expected_group_id;
    bc::json::Tristate<std::string> group_id;
    bc::json::Tristate<Position> position;
    bc::json::Tristate<double> scale;
};

constexpr auto json_record(bc::json::Tag<Patch>) {
    using namespace bc::json;
    return record<Patch>("Patch", Unknown::Deny, field("member", &Patch::member),
                         field("expectedGroupId", &Patch::expected_group_id), field("groupId", &Patch::group_id),
                         field("position", &Patch::position), field("scale", &Patch::scale));
}

// The vectors are neither optional nor defaulted, so an empty list has to be written as [] and
// leaving the key out is a failure. Reading recurses from here through Patch into MemberRef and
// Position.
struct Update {
    std::string context_id;
    std::vector<std::string> delete_group_ids;
    std::vector<Patch> members;
};

constexpr auto json_record(bc::json::Tag<Update>) {
    using namespace bc::json;
    return record<Update>("Update", Unknown::Deny, field("contextId", &Update::context_id),
                          field("deleteGroupIds", &Update::delete_group_ids), field("members", &Update::members));
}

struct Box {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

constexpr auto json_record(bc::json::Tag<Box>) {
    using namespace bc::json;
    // The one table here that ignores unknown keys. That leniency covers the object form only: an
    // array with a fifth element is still refused.
    return record<Box>("Box", Unknown::Ignore, field("x", &Box::x), field("y", &Box::y), field("width", &Box::width),
                       field("height", &Box::height));
}

// The optional scale stands before the required left on purpose: the array tests need a field that
// may be missing followed by one that may not.
struct Split {
    std::string id;
    double x = 0;
    std::optional<double> scale;
    std::string left;
};

constexpr auto json_record(bc::json::Tag<Split>) {
    using namespace bc::json;
    return record<Split>("Split", Unknown::Deny, field("id", &Split::id), field("x", &Split::x),
                         field("scale", &Split::scale).or_default(), field("left", &Split::left));
}

struct Empty {};

// A table with no fields, for the edge case where an unknown key has no list of expected names to
// show.
constexpr auto json_record(bc::json::Tag<Empty>) { return bc::json::record<Empty>("Empty", bc::json::Unknown::Deny); }

struct Listing {
    std::string name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> note;
    bool hidden = false;
    Kind kind = Kind::File;
};

constexpr auto json_record(bc::json::Tag<Listing>) {
    using namespace bc::json;
    // The two optionals differ when written: an absent size becomes null, while an absent note is
    // left out. The key isHidden shows that the JSON name is independent of the C++ member name.
    return record<Listing>("Listing", Unknown::Deny, field("name", &Listing::name), field("size", &Listing::size),
                           field("note", &Listing::note).omit_if_absent(), field("isHidden", &Listing::hidden),
                           field("kind", &Listing::kind));
}

}  // namespace recordtest

namespace {

using bc::Json;
using namespace recordtest;

// Success becomes "<ok>", so one case table can hold accepted and refused inputs side by side. The
// default options read in KeyOrder::Sorted, as for a parsed request.
template <class T>
std::string read_error(const Json& j, bc::json::ReadOptions options = {}) {
    auto r = bc::json::read<T>(j, options);
    if (r) return "<ok>";
    return r.error().to_string();
}

// Takes raw text instead of a Json, because a repeated key must still be present when the record
// is read. Goes through read_text, which parses with duplicates kept and visits keys as written.
template <class T>
std::string read_text_error(std::string_view text) {
    auto r = bc::json::read_text<T>(text);
    if (r) return "<ok>";
    return r.error().to_string();
}

TEST(JsonRecord, ErrorTextsForOneRecord) {
    struct Case {
        const char* json;
        const char* error;
    };
    // An empty object names x, the first required field in table order. 3e9 is a whole number but
    // is parsed as floating point, so it is a wrong type; 3000000000 is parsed as an integer, so
    // it is the right type with a value above 2147483647. The last case holds both i32 limits,
    // which must still be accepted.
    const Case cases[] = {
        {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
        {R"({})", "missing field `x`"},
        {R"([1,2,3])", "invalid length 3, expected struct Box with 4 elements"},
        {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
        {R"("box")", R"(invalid type: string "box", expected struct Box)"},
        {R"(null)", "invalid type: null, expected struct Box"},
        {R"({"x":1.5,"y":2,"width":3,"height":4})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"x":3e9,"y":2,"width":3,"height":4})", "invalid type: floating point `3000000000.0`, expected i32"},
        {R"({"x":3000000000,"y":2,"width":3,"height":4})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"x":-2147483649,"y":2,"width":3,"height":4})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"x":true,"y":2,"width":3,"height":4})", "invalid type: boolean `true`, expected i32"},
        {R"({"x":"1","y":2,"width":3,"height":4})", R"(invalid type: string "1", expected i32)"},
        {R"({"x":-1,"y":-2,"width":3,"height":4,"scale":2})", "<ok>"},
        {R"([10,20,300,200])", "<ok>"},
        {R"({"x":-2147483648,"y":2147483647,"width":0,"height":0})", "<ok>"},
    };
    for (const auto& c : cases) {
        // Adds the input to any failure message, since the loop reports the same source line for
        // each case.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<Box>(Json::parse(c.json)), c.error);
    }
}

TEST(JsonRecord, ObjectAndArrayFormsAgree) {
    // The keys come in the reverse of table order with an ignored one at the end, so agreement
    // with the array form shows that objects are matched by key and not by position.
    auto a = bc::json::read<Box>(Json::parse(R"({"height":200,"width":300,"y":20,"x":10,"extra":[]})"));
    auto b = bc::json::read<Box>(Json::parse("[10,20,300,200]"));
    // Stops the test here if either read failed, because the lines below dereference both results.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::tie(a->x, a->y, a->width, a->height), std::tie(b->x, b->y, b->width, b->height));
    EXPECT_EQ(a->x, 10);
    EXPECT_EQ(a->height, 200);
}

TEST(JsonRecord, UnknownFieldTextsNameTheKeyList) {
    EXPECT_EQ(read_error<Update>(Json::parse(R"({"contextId":"c","deleteGroupIds":[],"members":[],"extra":1})")),
              "unknown field `extra`, expected one of `contextId`, `deleteGroupIds`, `members`");
    EXPECT_EQ(read_error<MemberRef>(Json::parse(R"({"kind":"app","id":"a","x":1})")),
              "unknown field `x`, expected `kind` or `id`");
    EXPECT_EQ(read_error<Empty>(Json::parse(R"({"a":1})")), "unknown field `a`, there are no fields");
    // Keys match exactly, so the member's C++ spelling is not accepted. All three required keys
    // are missing as well, yet the unknown key is reported: missing keys are looked for only after
    // the given ones have been visited.
    EXPECT_EQ(read_error<Update>(Json::parse(R"({"context_id":"c"})")),
              "unknown field `context_id`, expected one of `contextId`, `deleteGroupIds`, `members`");
}

TEST(JsonRecord, ParsedRequestVisitsKeysInByteOrder) {
    // Both "zeta" and "alpha" are wrong; the stored order puts "zeta" first,
    // but a parsed request is visited in byte order, so "alpha" is named.
    Json j = Json::parse(R"({"zeta":1,"alpha":2})");
    // The first pass visits the keys as stored and fails on "zeta". read_record then builds the
    // byte order, indices 1 and 0, and reads again into a fresh record, so the failure returned is
    // the one for "alpha".
    EXPECT_EQ(read_error<MemberRef>(j), "unknown field `alpha`, expected `kind` or `id`");
    // Written order for JSON text.
    EXPECT_EQ(read_text_error<MemberRef>(R"({"zeta":1,"alpha":2})"), "unknown field `zeta`, expected `kind` or `id`");
    // A wrong value type and an unknown key: the earlier key in byte order wins.
    EXPECT_EQ(read_error<MemberRef>(Json::parse(R"({"kind":5,"bogus":1})")),
              "unknown field `bogus`, expected `kind` or `id`");
    // Both values are wrong. "id" sorts before "kind" and is named, although kind comes first in
    // the table.
    EXPECT_EQ(read_error<MemberRef>(Json::parse(R"({"id":5,"kind":"x"})")),
              "invalid type: integer `5`, expected a string");
    // Upper-case letters sort before lower-case ones.
    EXPECT_EQ(read_error<MemberRef>(Json::parse(R"({"id":"a","kind":"app","b":1,"Z":2})")),
              "unknown field `Z`, expected `kind` or `id`");
}

TEST(JsonRecord, RepeatedKeys) {
    // A parsed request keeps the last value of a repeated key.
    auto parsed = bc::json::read<MemberRef>(Json::parse(R"({"kind":"app","id":"first","id":"last"})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, "last");
    // JSON text refuses it.
    EXPECT_EQ(read_text_error<MemberRef>(R"({"kind":"app","id":"first","id":"last"})"), "duplicate field `id`");
    // A repeated key inside a nested record is found too.
    EXPECT_EQ(read_text_error<std::vector<MemberRef>>(
                  R"([{"kind":"app","id":"a"},{"kind":"note","kind":"app","id":"b"}])"),
              "duplicate field `kind`");
    // The second element has its keys swapped, which is fine: written order matters for naming
    // failures, not for the values read.
    auto ok = bc::json::read_text<std::vector<MemberRef>>(R"([{"kind":"app","id":"a"},{"id":"b","kind":"note"}])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(1), (MemberRef{Kind::Note, "b"}));
}

TEST(JsonRecord, EnumForms) {
    struct Case {
        // An owning string rather than a pointer, because the 5000-character case is built at run
        // time.
        std::string json;
        std::string error;
    };
    // A unit value is either a string or a map with that one key and null. The map's size is
    // checked first, then the name, then the payload, so {"app":1} gets past the name and fails on
    // the 1. Names match in full and by case. In the error text a quote in the name is shown
    // escaped, and a long name is cut to 128 bytes followed by its full length.
    const Case cases[] = {
        {R"("app")", "<ok>"},
        {R"({"app":null})", "<ok>"},
        {R"("App")", "unknown variant `App`, expected one of `app`, `split`, `file`, `note`"},
        {R"("apps")", "unknown variant `apps`, expected one of `app`, `split`, `file`, `note`"},
        {R"("a\"pp")", "unknown variant `a\"pp`, expected one of `app`, `split`, `file`, `note`"},
        {"\"" + std::string(5000, 'n') + "\"", "unknown variant `" + std::string(128, 'n') +
                                                   "… (5000 bytes)`, expected one of `app`, `split`, `file`, `note`"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"app":null,"note":null})", "invalid value: map, expected map with a single key"},
        {R"({"app":1})", "invalid type: integer `1`, expected unit variant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<Kind>(Json::parse(c.json)), c.error);
    }
}

TEST(JsonRecord, TristateSeparatesMissingNullAndValue) {
    auto only_member = bc::json::read<Patch>(Json::parse(R"({"member":{"kind":"note","id":"n"}})"));
    ASSERT_TRUE(only_member);
    EXPECT_TRUE(only_member->group_id.is_missing());
    EXPECT_TRUE(only_member->position.is_missing());

    // The member is given as an array inside an object: each nested record chooses its form by
    // itself. The position also mixes 10 and 2.5, since a double accepts integer JSON.
    auto nulls = bc::json::read<Patch>(Json::parse(
        R"({"member":["app","a"],"groupId":null,"position":{"positionX":10,"positionY":2.5},"scale":null})"));
    ASSERT_TRUE(nulls);
    EXPECT_TRUE(nulls->group_id.is_null());
    EXPECT_TRUE(nulls->scale.is_null());
    ASSERT_TRUE(nulls->position.has_value());
    EXPECT_EQ(nulls->position.value().position_x, 10.0);
    EXPECT_EQ(nulls->member, (MemberRef{Kind::App, "a"}));

    // A patch may end after its third element; the rest reads as missing.
    auto short_array = bc::json::read<Patch>(Json::parse(R"([["file","f"],"g1","g2"])"));
    ASSERT_TRUE(short_array);
    // Elements fill the table in order: "g1" went to expected_group_id and "g2" to group_id.
    EXPECT_EQ(short_array->group_id.value(), "g2");
    EXPECT_TRUE(short_array->scale.is_missing());

    // The required member is missing too, but the wrong value is met during the visit and so is
    // reported first.
    EXPECT_EQ(read_error<Patch>(Json::parse(R"({"scale":"1"})")), R"(invalid type: string "1", expected f64)");
    // A null is a legal value for a Tristate, so the read gets as far as the check for missing
    // keys.
    EXPECT_EQ(read_error<Patch>(Json::parse(R"({"groupId":null})")), "missing field `member`");
}

TEST(JsonRecord, DefaultedFieldInArrayForm) {
    // A defaulted field may be left out of an object; off the end of an array
    // the next required field reports its index.
    auto no_scale = bc::json::read<Split>(Json::parse(R"({"id":"s","x":1,"left":"l"})"));
    ASSERT_TRUE(no_scale);
    EXPECT_FALSE(no_scale->scale.has_value());
    // An explicit null is accepted as well, because the member is an optional; the default only
    // covers the absent key.
    EXPECT_EQ(read_error<Split>(Json::parse(R"({"id":"s","x":1,"left":"l","scale":null})")), "<ok>");
    // The array ends after index 1. Index 2 is scale, which may be missing and is passed over;
    // index 3 is left, which may not. The length in the text is therefore 3, the index of the
    // field that failed, and not the 2 elements given.
    EXPECT_EQ(read_error<Split>(Json::parse(R"(["s",1])")), "invalid length 3, expected struct Split with 4 elements");
    // Positions never shift to skip a defaulted field: "l" is the third element, so it is read as
    // scale and refused as a number.
    EXPECT_EQ(read_error<Split>(Json::parse(R"(["s",1,"l"])")), R"(invalid type: string "l", expected f64)");
    EXPECT_EQ(read_error<Split>(Json::parse(R"(["s",1,1.5,"l"])")), "<ok>");
}

TEST(JsonRecord, NestedErrorsAndSequences) {
    EXPECT_EQ(read_error<Update>(Json::parse(R"({"contextId":"c","deleteGroupIds":"g","members":[]})")),
              R"(invalid type: string "g", expected a sequence)");
    EXPECT_EQ(read_error<Update>(Json::parse(R"({"contextId":"c","deleteGroupIds":[1],"members":[]})")),
              "invalid type: integer `1`, expected a string");
    // The failure comes from three levels down and arrives unchanged: the text carries no path to
    // the element or key.
    EXPECT_EQ(read_error<Update>(
                  Json::parse(R"({"contextId":"c","deleteGroupIds":[],"members":[{"member":{"kind":"x","id":"1"}}]})")),
              "unknown variant `x`, expected one of `app`, `split`, `file`, `note`");
    EXPECT_EQ(read_error<Update>(Json::parse(R"({"contextId":"c","members":[]})")), "missing field `deleteGroupIds`");
    // The inner 1 stands where a Patch is expected, and a record accepts only an object or an
    // array.
    EXPECT_EQ(read_error<Update>(Json::parse(R"(["c",[],[1]])")), "invalid type: integer `1`, expected struct Patch");
}

TEST(JsonRecord, IntegerRanges) {
    struct Case {
        const char* json;
        const char* u32_error;
        const char* i64_error;
        const char* u8_error;
    };
    // Each input is read as three types to cover both integer branches. Non-negative numbers are
    // compared as unsigned 64-bit values, so 18446744073709551615 is refused for i64 without
    // wrapping to -1. Negative ones are compared as signed, so -1 fits i64 and is refused for u32
    // and u8. 255 and 256 stand on either side of the u8 limit. 1.0 is refused by type, even
    // though its value is integral.
    const Case cases[] = {
        {"0", "<ok>", "<ok>", "<ok>"},
        {"255", "<ok>", "<ok>", "<ok>"},
        {"256", "<ok>", "<ok>", "invalid value: integer `256`, expected u8"},
        {"-1", "invalid value: integer `-1`, expected u32", "<ok>", "invalid value: integer `-1`, expected u8"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32", "<ok>",
         "invalid value: integer `4294967296`, expected u8"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32",
         "invalid value: integer `18446744073709551615`, expected i64",
         "invalid value: integer `18446744073709551615`, expected u8"},
        {"1.0", "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected i64",
         "invalid type: floating point `1.0`, expected u8"},
        {"null", "invalid type: null, expected u32", "invalid type: null, expected i64",
         "invalid type: null, expected u8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_error<std::uint32_t>(Json::parse(c.json)), c.u32_error);
        EXPECT_EQ(read_error<std::int64_t>(Json::parse(c.json)), c.i64_error);
        EXPECT_EQ(read_error<std::uint8_t>(Json::parse(c.json)), c.u8_error);
    }
    // There is no conversion between types: neither 1 nor "true" counts as a boolean.
    EXPECT_EQ(read_error<bool>(Json::parse("1")), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_error<bool>(Json::parse(R"("true")")), R"(invalid type: string "true", expected a boolean)");
    EXPECT_EQ(read_error<std::string>(Json::parse("[]")), "invalid type: sequence, expected a string");
    EXPECT_EQ(read_error<std::string>(Json::parse("{}")), "invalid type: map, expected a string");
    // The one widening allowed: a floating-point target takes an integer, positive or negative.
    EXPECT_EQ(*bc::json::read<double>(Json::parse("10")), 10.0);
    EXPECT_EQ(*bc::json::read<double>(Json::parse("-10")), -10.0);
}

TEST(JsonRecord, FloatAndStringRendering) {
    struct Case {
        double value;
        const char* text;
    };
    // The cases mark where the notation changes: 1e15 is written out in full and 1e16 gets an
    // exponent; 1e-5 is written out and 1e-6 is not. Plain notation always shows a fractional
    // digit, so -2 gives "-2.0", while an exponent form such as "1e20" needs none.
    const Case cases[] = {
        {1.5, "1.5"},
        {3e9, "3000000000.0"},
        {1e20, "1e20"},
        {1.25e20, "1.25e20"},
        {1e-7, "1e-7"},
        {0.001234, "0.001234"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {123.456, "123.456"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bc::json::format_float(c.value), c.text);
    }
    EXPECT_EQ(bc::util::text::debug_quoted("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u{1}")");
    // Printable text outside ASCII passes through unescaped.
    EXPECT_EQ(bc::util::text::debug_quoted("Привет"), "\"Привет\"");
}

TEST(JsonRecord, WritingKeepsFieldOrderAndNullRules) {
    // Both optionals are empty, yet only size appears in the output, as null; note is dropped by
    // its omit_if_absent mark.
    Listing l{"README", std::nullopt, std::nullopt, true, Kind::Note};
    EXPECT_EQ(bc::json::dump(bc::json::write(l)), R"({"name":"README","size":null,"isHidden":true,"kind":"note"})");
    l.size = 12;
    l.note = "n";
    EXPECT_EQ(bc::json::dump(bc::json::write(l)),
              R"({"name":"README","size":12,"note":"n","isHidden":true,"kind":"note"})");

    // Leaves expected_group_id and position untouched, so they stay Missing and their keys must
    // not appear in the output, whereas the null group_id must.
    Patch p;
    p.member = {Kind::Split, "s"};
    p.group_id = bc::json::Tristate<std::string>::null();
    // Relies on the implicit constructor of Tristate from a value. The output keeps the fraction,
    // 2.0, so the number is still floating point when read back.
    p.scale = 2.0;
    EXPECT_EQ(bc::json::dump(bc::json::write(p)), R"({"member":{"kind":"split","id":"s"},"groupId":null,"scale":2.0})");

    // Round trip through the reader.
    auto back = bc::json::read<Patch>(bc::json::write(p));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->group_id.is_null());
    // Missing survives the round trip because the key was not written. Written as null, it would
    // come back as Null and mean something else to a patch.
    EXPECT_TRUE(back->expected_group_id.is_missing());
    EXPECT_EQ(back->scale.value(), 2.0);
}

TEST(JsonRecord, InvalidUtf8IsReplacedWhenWritten) {
    // A lone 0xFF byte can't occur in UTF-8. In the dumped text it becomes EF BF BD, the encoding
    // of U+FFFD, and the rest of the name is kept. The space after \xff also ends the hex escape
    // in the literal.
    Listing l{std::string("bad\xff name"), std::nullopt, std::nullopt, false, Kind::File};
    EXPECT_EQ(bc::json::dump(bc::json::write(l)),
              "{\"name\":\"bad\xEF\xBF\xBD name\",\"size\":null,\"isHidden\":false,\"kind\":\"file\"}");
}

TEST(JsonRecord, TextParseFailuresAreValues) {
    // Cut-off text and empty text both have to come back as a failed Result; an exception escaping
    // from the parser would fail the test.
    EXPECT_FALSE(bc::json::read_text<Box>("{\"x\":"));
    EXPECT_FALSE(bc::json::read_text<Box>(""));
    // This is the parse function of bc::json, which returns a result, and not the Json::parse used
    // for the literals elsewhere.
    EXPECT_FALSE(bc::json::parse("[1,"));
    auto ok = bc::json::read_text<Box>(R"({"x":1,"y":2,"width":3,"height":4})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width, 3);
}

}  // namespace
