/*
 * Checks what bc::json::describe records about C++ types in a TypeCollection: the order of the
 * named definitions, the shape of each field, name clashes and sample values. The types in
 * describetest are the input. Each is tied to its description by functions overloaded on Tag<T> in
 * the type's own namespace, where argument-dependent lookup can find them. The tests describe
 * types into a fresh collection, then read the outcome back through types(), find_named() and
 * failure(). The sample tests also call the samples function stored with a named type and compare
 * the JSON it returns.
 */
#include "util/json_describe.hpp"

#include <gtest/gtest.h>

namespace describetest {

enum class Kind { App, Note };

constexpr auto json_enum(bc::json::Tag<Kind>) {
    return bc::json::enumeration<Kind>("Kind", {{Kind::App, "app"}, {Kind::Note, "note"}});
}

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

constexpr auto json_record(bc::json::Tag<Point>) {
    using namespace bc::json;
    return record<Point>("Point", Unknown::Ignore, field("x", &Point::x), field("y", &Point::y));
}

// Each member stands for a different field shape, and the expectations below depend on the
// declared types as well as on the options in the table that follows. Adding, removing or moving a
// field changes the case list, the fixed indexes and both sample texts.
struct Card {
    std::string id;
    Kind kind = Kind::App;
    std::optional<Point> at;
    std::vector<Point> trail;
    bc::json::Tristate<std::string> group_id;
    std::uint64_t count = 0;
    std::optional<std::string> title;
    std::optional<std::string> note;
    bc::Json extra;
};

constexpr auto json_record(bc::json::Tag<Card>) {
    using namespace bc::json;
    // Three optional strings would look alike without their options. require() makes the key of
    // title compulsory although its value may be null, omit_if_absent() drops note from the output
    // when unset, and or_default() lets count be missing although it is a plain integer.
    return record<Card>("Card", Unknown::Deny, field("id", &Card::id), field("kind", &Card::kind),
                        field("at", &Card::at), field("trail", &Card::trail), field("groupId", &Card::group_id),
                        field("count", &Card::count).or_default(), field("title", &Card::title).require(),
                        field("note", &Card::note).omit_if_absent(), field("extra", &Card::extra));
}

// A tree reaches itself.
struct Node {
    std::string label;
    // A vector may be declared with a still incomplete element type, which is what lets Node hold
    // its own kind by value.
    std::vector<Node> children;
};

constexpr auto json_record(bc::json::Tag<Node>) {
    using namespace bc::json;
    return record<Node>("Node", Unknown::Ignore, field("label", &Node::label), field("children", &Node::children));
}

// Two program types under one name.
namespace other {
// Shares only its unqualified name with the Point above. The description name is also "Point", so
// describing both into one collection must clash.
struct Point {
    bool on = false;
};
constexpr auto json_record(bc::json::Tag<Point>) {
    using namespace bc::json;
    return record<Point>("Point", Unknown::Ignore, field("on", &Point::on));
}
}  // namespace other

// JSON of its own, with its description beside its reader.
struct Code {
    std::string text;
};
bc::Result<Code> read_json(bc::json::Tag<Code>, const bc::Json& j, const bc::json::ReadOptions&) {
    return Code{j.get<std::string>()};
}
constexpr std::string_view json_type_name(bc::json::Tag<Code>) { return "Code"; }
// The definition is returned, not added here. Asking for the string reference does touch the
// collection, which is why String is listed ahead of Code in the test further down.
bc::json::NamedDefinition describe_json(bc::json::Tag<Code>, bc::json::TypeCollection& types) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Union;
    def.variants.push_back({{}, string_reference(types), {}});
    return def;
}

}  // namespace describetest

namespace {

using bc::json::NamedDefinition;
using bc::json::Primitive;
using bc::json::TypeCollection;
using bc::json::TypeDesc;

// The result holds views, not copies of the text, so use it only while the collection is alive and
// unchanged.
std::vector<std::string_view> names_of(const TypeCollection& types) {
    std::vector<std::string_view> names;
    for (const auto& t : types.types()) names.push_back(t.name);
    return names;
}

TEST(JsonDescribe, RecordFieldsInTableOrderUnderTheirKeysInnerTypesFirst) {
    TypeCollection types;
    const TypeDesc card = bc::json::describe<describetest::Card>(types);
    ASSERT_EQ(card.kind, TypeDesc::Kind::Reference);
    EXPECT_EQ(card.name, "Card");
    EXPECT_FALSE(card.inline_ref);
    // A type is listed once its fields are done, so Card comes last. String comes from id, Kind
    // from kind, Point from at, List from trail and JsonValue from extra. The integer and the
    // nullable wrappers add no name, and later uses of String and Point add no second entry.
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"String", "Kind", "Point", "List", "JsonValue", "Card"}));
    EXPECT_FALSE(types.failure());

    ASSERT_NE(types.find_named("Card"), nullptr);
    const NamedDefinition& def = types.find_named("Card")->definition;
    ASSERT_EQ(def.kind, NamedDefinition::Kind::Record);
    struct Case {
        std::string_view key;
        TypeDesc::Kind kind;
        // This flag is about reading, whether the key may be left out of the input. The next one
        // is about writing, whether the key is left out when the member is unset.
        bool may_be_missing;
        bool omitted;
    };
    // The pairs of flags are independent. An unset at may be missing on input but is still
    // written, as null (true, false), while groupId is dropped as well (true, true), and title
    // must be present yet can be null (false, false).
    const Case cases[] = {
        {"id", TypeDesc::Kind::Reference, false, false},    {"kind", TypeDesc::Kind::Reference, false, false},
        {"at", TypeDesc::Kind::Nullable, true, false},      {"trail", TypeDesc::Kind::Reference, false, false},
        {"groupId", TypeDesc::Kind::Nullable, true, true},  {"count", TypeDesc::Kind::Primitive, true, false},
        {"title", TypeDesc::Kind::Nullable, false, false},  {"note", TypeDesc::Kind::Nullable, true, true},
        {"extra", TypeDesc::Kind::Reference, false, false},
    };
    // Stops the test on a mismatch, since the loop indexes def.fields by the length of the case
    // list.
    ASSERT_EQ(def.fields.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].key);
        EXPECT_EQ(def.fields[i].key, cases[i].key);
        EXPECT_EQ(def.fields[i].type.kind, cases[i].kind);
        EXPECT_EQ(def.fields[i].may_be_missing, cases[i].may_be_missing);
        EXPECT_EQ(def.fields[i].omitted_when_absent, cases[i].omitted);
    }
    EXPECT_EQ(def.fields[5].type.primitive, Primitive::U64);
    const TypeDesc& trail = def.fields[3].type;
    EXPECT_EQ(trail.name, "List");
    // The reference to List is inline while the one to Card above is not, so a kind of Reference
    // alone does not tell the two apart.
    EXPECT_TRUE(trail.inline_ref);
    EXPECT_EQ(trail.generic_names, (std::vector<std::string_view>{"T"}));
    ASSERT_EQ(trail.items.size(), 1u);
    EXPECT_EQ(trail.items[0].name, "Point");
    EXPECT_EQ(types.find_named("Kind")->definition.names, (std::vector<std::string_view>{"app", "note"}));
}

TEST(JsonDescribe, NamedTypeIsRegisteredOnceAndEveryMeetingRefersToIt) {
    TypeCollection types;
    const TypeDesc a = bc::json::describe<describetest::Point>(types);
    const TypeDesc b = bc::json::describe<std::optional<describetest::Point>>(types);
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"Point"}));
    ASSERT_EQ(b.kind, TypeDesc::Kind::Nullable);
    // Describing the optional wraps the very reference that describing Point gave, so the nullable
    // adds a layer but no new definition.
    EXPECT_EQ(b.items[0], a);
    // The reference also carries the identity of the C++ type, which the name alone could not give
    // when two types share it.
    EXPECT_EQ(a.named, bc::json::type_id<describetest::Point>());
}

TEST(JsonDescribe, TypeThatReachesItselfIsDefinedOnce) {
    TypeCollection types;
    bc::json::describe<describetest::Node>(types);
    // Node is met again through children before its own fields are done. That inner meeting must
    // give just a reference by name, or the description would never end.
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"String", "List", "Node"}));
    const auto& children = types.find_named("Node")->definition.fields[1].type;
    EXPECT_EQ(children.items[0].name, "Node");
}

TEST(JsonDescribe, TwoTypesUnderOneNameFailNamingBoth) {
    TypeCollection types;
    bc::json::describe<describetest::Point>(types);
    bc::json::describe<describetest::other::Point>(types);
    // describe itself reports nothing here. The clash is kept in the collection, so a caller has
    // to ask failure() after describing.
    ASSERT_TRUE(types.failure());
    EXPECT_EQ(types.failure()->message(),
              "two types are named `Point`: describetest::Point and describetest::other::Point");
    // The first Point keeps its place and the second is not added beside it.
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"Point"}));
}

TEST(JsonDescribe, TypeWithJsonOfItsOwnDescribesItselfAndUnknownNamesStayBehindBuiltOnes) {
    TypeCollection types;
    const TypeDesc code = bc::json::describe<describetest::Code>(types);
    EXPECT_EQ(code.name, "Code");
    // Code already has a definition, so this call must leave it a Union. Only NotBuilt, which
    // nothing has described, gets an Unknown entry.
    types.ensure_unknown("Code");
    types.ensure_unknown("NotBuilt");
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"String", "Code", "NotBuilt"}));
    EXPECT_EQ(types.find_named("Code")->definition.kind, NamedDefinition::Kind::Union);
    EXPECT_EQ(types.find_named("NotBuilt")->definition.kind, NamedDefinition::Kind::Unknown);
    EXPECT_FALSE(types.failure());
}

TEST(JsonDescribe, BuiltinGenericsCarryTheirParameterNames) {
    TypeCollection types;
    // Point is described while the arguments are evaluated, before result_of runs, so it precedes
    // Result in the list. Neither the unit type nor the byte passed to channel_of adds a name.
    const TypeDesc unit_or_error =
        bc::json::result_of(types, TypeDesc::unit(), bc::json::describe<describetest::Point>(types));
    EXPECT_FALSE(unit_or_error.inline_ref);
    EXPECT_EQ(unit_or_error.generic_names, (std::vector<std::string_view>{"T", "E"}));
    EXPECT_EQ(unit_or_error.items[0], TypeDesc::unit());
    const TypeDesc channel = bc::json::channel_of(types, bc::json::describe<std::uint8_t>(types));
    EXPECT_EQ(channel.generic_names, (std::vector<std::string_view>{"TSend"}));
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"Point", "Result", "Channel"}));
    EXPECT_EQ(types.find_named("Channel")->definition.generic_params, (std::vector<std::string_view>{"TSend"}));
}

// Samples come from the table and the real writer: every optional member set
// (one element per list), then none; an enumeration gives each name.
TEST(JsonDescribe, ARecordsSamplesAreItsWritersJsonWithOptionalMembersSetAndUnset) {
    TypeCollection types;
    bc::json::describe<describetest::Card>(types);
    const bc::json::NamedType* card = types.find_named("Card");
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->samples, nullptr);
    const std::vector<bc::Json> samples = card->samples(types, *card);
    // The two samples are also where Kind shows both its names: the first takes app and the second
    // note. The count stays 7 in both, because having a default does not make it an optional
    // member.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].dump(),
              R"({"id":"text","kind":"app","at":{"x":7,"y":7},"trail":[{"x":7,"y":7}],"groupId":"text","count":7,)"
              R"("title":"text","note":"text","extra":{"key":"value","list":[1,null]}})");
    // An unset patch field and an omittable one are left out; the rest null.
    EXPECT_EQ(samples[1].dump(), R"({"id":"text","kind":"note","at":null,"trail":[],"count":7,"title":null,)"
                                 R"("extra":{"key":"value","list":[1,null]}})");
    const bc::json::NamedType* kind = types.find_named("Kind");
    ASSERT_NE(kind->samples, nullptr);
    EXPECT_EQ(kind->samples(types, *kind), (std::vector<bc::Json>{"app", "note"}));
    // Builtins and a type with JSON of its own that gives none have no samples.
    EXPECT_EQ(types.find_named("String")->samples, nullptr);
    TypeCollection own;
    bc::json::describe<describetest::Code>(own);
    EXPECT_EQ(own.find_named("Code")->samples, nullptr);
}

TEST(JsonDescribe, SamplesOfATypeThatReachesItselfEnd) {
    TypeCollection types;
    bc::json::describe<describetest::Node>(types);
    const bc::json::NamedType* node = types.find_named("Node");
    const std::vector<bc::Json> samples = node->samples(types, *node);
    ASSERT_EQ(samples.size(), 2u);
    int depth = 0;
    // Follows the first child from the root and counts the steps until a node has no children. A
    // depth of 3 therefore means a chain of four nodes, the last one with an empty list.
    for (const bc::Json* at = &samples[0]; !at->at("children").empty(); at = &at->at("children")[0]) ++depth;
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(samples[1].dump(), R"({"label":"text","children":[]})");
}

}  // namespace
