/*
 * Pins the canonical texts and hashes, holds the fast database reader against json::parse, and
 * checks mutation signatures and sent marks. Tables of cases feed the pure functions, with
 * SCOPED_TRACE naming the input that failed. The tests that need stored rows each take their own
 * database from testing::fresh_sync_db and seed it with rows of two users, so that rows of the
 * wrong user would show up in the results.
 */
#include "plugins/sync/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/sync/testing_server.hpp"
#include "plugins/sync/outbox.hpp"

namespace bc::plugins::db::sync {
namespace {

// The texts and hashes are fixed here on purpose: they persist in the
// outbox, so a change of the form would orphan every stored hash.
TEST(SyncCanonicalJson, GoldenTextsAndHashes) {
    // The input is parsed, the text is what the writer must give for it, and the hash belongs to
    // that text.
    struct Case {
        std::string input;
        std::string text;
        std::string hash;
    };
    // The first case sorts at two depths and leaves the array order alone. The second sorts by
    // unsigned bytes: B (0x42), a (0x61), aa, then é, whose first byte is 0xC3 and would come
    // first if compared as signed. In the third, 0x1F stays escaped while the slash, é and 0x7F
    // are written raw. 1 and 1.0 hash differently because one is an integer and the other a
    // double. 1e16 is just past the plain range and 0.00001 just inside it.
    const std::vector<Case> cases = {
        {R"({"b":1,"a":{"d":[2,1],"c":null}})", R"({"a":{"c":null,"d":[2,1]},"b":1})",
         "sha256:bc9ad11b7850575d46b7bdd04896acccd62c7015fa4291f222935e5b95c11d48"},
        {R"({"é":4,"aa":3,"a":2,"B":1})", R"({"B":1,"a":2,"aa":3,"é":4})",
         "sha256:20f689563d742183de30a589822b297ed70c119908082b122a2e9963efdd9656"},
        {"\"\\u001f/\xc3\xa9\\\"\\\\\\b\\t\\n\\f\\r\\u007f\"", "\"\\u001f/\xc3\xa9\\\"\\\\\\b\\t\\n\\f\\r\x7f\"",
         "sha256:3d3630e2371bb4acf5fbf8e80f5593e8f972d5302ca96dabc71a63d9e871fd2a"},
        {"1", "1", "sha256:6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b"},
        {"1.0", "1.0", "sha256:d0ff5974b6aa52cf562bea5921840c032a860a91a3512f7fe8f768f6bbe005f6"},
        {"[1e16, 0.00001, 1.5e-7, 0.0]", "[1e+16,0.00001,1.5e-7,0.0]",
         "sha256:b8fb6e01c41fcb031a0d2916e6edddf37254965f36edc48a28d3d62ece93138c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Json value = testing::test_json(c.input);
        EXPECT_EQ(stable_json_string(value), c.text);
        // The hash is fed piece by piece and not from the text above, so a fixed value also ties
        // the digest path to the text path.
        EXPECT_EQ(canonical_json_hash(value), c.hash);
    }
}

TEST(SyncCanonicalJson, NumbersTakeTheirShortestDigitsInTheFixedLayout) {
    struct Case {
        std::string input;
        std::string text;
    };
    // The edges of the plain layout are exponents 15 and -5: 1e15 is written out in full, while
    // 0.000001 has exponent -6 and becomes 1e-6. 123456.789e3 has nine digits and exponent 8, so
    // no zeros are added, only ".0". The last two are the ends of the unsigned and signed 64-bit
    // ranges, which must not pass through a double and lose digits.
    const std::vector<Case> cases = {
        {"0.5", "0.5"},
        {"12.25", "12.25"},
        {"100.0", "100.0"},
        {"-0.0", "0.0"},
        {"1e15", "1000000000000000.0"},
        {"1.5e15", "1500000000000000.0"},
        {"0.000001", "1e-6"},
        {"-2.5e-6", "-2.5e-6"},
        {"-2.5e-5", "-0.000025"},
        {"123456.789e3", "123456789.0"},
        {"0.1", "0.1"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(stable_json_string(testing::test_json(c.input)), c.text);
    }
    // Member order of the value does not matter, at any depth.
    Json one = Json::object();
    one["x"] = 1;
    // A list of pairs that start with a string builds an object, so n is a nested object whose
    // members are in the opposite order in two.
    one["n"] = {{"q", true}, {"p", false}};
    Json two = Json::object();
    two["n"] = {{"p", false}, {"q", true}};
    two["x"] = 1;
    // Equal hashes here need the sort at both levels, since x and n are swapped as well as p and
    // q.
    EXPECT_EQ(canonical_json_hash(one), canonical_json_hash(two));
    const auto hash = canonical_json_hash(one);
    // Seven characters of "sha256:" and 64 hex digits.
    EXPECT_EQ(hash.size(), 71u);
    // The search starts at 7, past the prefix, whose letters and colon are not all hex digits.
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

TEST(SyncCanonicalJson, FieldReaders) {
    // id is a number, so string_field must refuse it without converting; name is empty, which
    // string_field accepts.
    const Json row = testing::test_json(R"({"id":5,"name":"","t":"t"})");
    auto id = string_field(row, "id");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().to_string(), "missing or invalid string field id");
    EXPECT_EQ(string_field(row, "name"), "");
    EXPECT_EQ(string_field(Json(3), "x").error().to_string(), "missing or invalid string field x");

    // nullable_string takes a pointer, so the values need names to have an address.
    const Json empty = "", letter = "a", number = 1;
    EXPECT_EQ(nullable_string(&empty), std::nullopt);
    EXPECT_EQ(nullable_string(&letter), "a");
    EXPECT_EQ(nullable_string(&number), std::nullopt);
    EXPECT_EQ(nullable_string(nullptr), std::nullopt);

    for (const Json& truthy : {Json(true), Json("t"), Json("T"), Json("true"), Json("TRUE")}) {
        SCOPED_TRACE(truthy.dump());
        EXPECT_TRUE(is_truthy_bool(&truthy));
    }
    // These pin the exact match: "True" in mixed case, the string "1" and the number 1 are all
    // false, and an array is not searched for a true inside it.
    for (const Json& falsy : {Json(false), Json("True"), Json("yes"), Json("1"), Json("f"), Json(""), Json(1),
                              Json(nullptr), Json::array({true})}) {
        SCOPED_TRACE(falsy.dump());
        EXPECT_FALSE(is_truthy_bool(&falsy));
    }
    EXPECT_FALSE(is_truthy_bool(nullptr));

    struct ArrayCase {
        Json value;
        std::vector<std::string> names;
    };
    // The two forms treat empty names differently: {a,,b} loses the empty piece, while the JSON
    // array keeps its "" and drops only the number. Braces are stripped however many there are,
    // but spaces and quotes stay part of the name. The nullptr here is a JSON null, not the null
    // pointer checked after the loop.
    const std::vector<ArrayCase> arrays = {
        {"{a,b}", {"a", "b"}},
        {"{}", {}},
        {"{a,,b}", {"a", "b"}},
        {"{{a}}", {"a"}},
        {"{ a,\"b\"}", {" a", "\"b\""}},
        {Json::array({"a", 1, "b", ""}), {"a", "b", ""}},
        {nullptr, {}},
        {Json(4), {}},
    };
    for (const auto& c : arrays) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(text_array(&c.value), c.names);
    }
    EXPECT_TRUE(text_array(nullptr).empty());

    EXPECT_EQ(row_ids({testing::test_json(R"({"id":"a"})"), testing::test_json(R"({"id":"b"})")}),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(row_ids({Json(1)}).error().to_string(), "restored sync row must be an object");
    // An id that is present but null fails just as a missing one does.
    EXPECT_EQ(row_ids({testing::test_json(R"({"id":null})")}).error().to_string(),
              "missing or invalid string field id");

    // Text inside a JSON string and the object itself must lead to the same value.
    EXPECT_EQ(json_or_parse(Json("{\"a\":1}")), testing::test_json(R"({"a":1})"));
    EXPECT_EQ(json_or_parse(testing::test_json(R"({"a":1})")), testing::test_json(R"({"a":1})"));
    auto broken = json_or_parse(Json("{"));
    ASSERT_FALSE(broken);
    // Only the added context is compared, so the parser's own wording may change without breaking
    // this test.
    EXPECT_EQ(broken.error().contexts(), (std::vector<std::string>{"failed to parse stored JSON"}));
}

// A value with the kind of every number in it, which equality does not tell
// (1 as unsigned, signed or double compare equal).
std::string typed_dump(const Json& value) {
    // The array [1, -1, 1.0] gives [u1,i-1,f1.0,]; the comma at the end does no harm, as the text
    // is only compared with another of its kind. Members are listed in stored order, so a
    // difference in order shows too.
    switch (value.type()) {
        case Json::value_t::number_unsigned: return "u" + value.dump();
        case Json::value_t::number_integer: return "i" + value.dump();
        case Json::value_t::number_float: return "f" + value.dump();
        case Json::value_t::array: {
            std::string out = "[";
            for (const auto& element : value) out += typed_dump(element) + ",";
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            for (auto it = value.begin(); it != value.end(); ++it)
                out += json::dump(it.key()) + ":" + typed_dump(*it) + ",";
            return out + "}";
        }
        default: return json::dump(value);
    }
}

// The reader of the database's JSON builds exactly what json::parse builds,
// or leaves the text to it; the texts the database writes for a row go fast.
TEST(SyncCanonicalJson, TheDatabaseJsonReaderReadsAsTheGeneralOne) {
    struct Case {
        std::string text;
        bool fast;
    };
    // Seventy entries, past the 64 that the reader takes.
    std::string wide = "[", wide_object = "{";
    for (int i = 0; i < 70; ++i) wide += (i > 0 ? "," : "") + std::to_string(i);
    for (int i = 0; i < 70; ++i)
        wide_object += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    wide += "]";
    wide_object += "}";
    // The second text sits at the number limits: 18446744073709551615 stays unsigned, one more
    // becomes a double, and -0 is a signed integer while -0.0 is a double. The byte strings marked
    // false hold an overlong form, a surrogate, a code point past U+10FFFF, a cut-off sequence and
    // a byte that UTF-8 never uses. The last two put the depth limit between 32 and 33 arrays.
    const std::vector<Case> cases = {
        {R"({"id": "40000000-0000-4000-8000-000000000003", "new": true, "color": "#0a0B0c", "scale": 1, "deleted": false, "content": "a \"quoted\" \\ back\nslash 😀 <b>", "group_id": null, "context_id": "20000000-0000-4000-8000-000000000007", "created_at": "2026-03-04T05:06:07.123456+00:00", "position_x": -0.5, "position_y": 100000000000000000000, "modified_columns": ["content", "scale"], "__sync_scan_id": "x"})",
         true},
        {R"({"a": 0, "b": -0, "c": 18446744073709551615, "d": 18446744073709551616, "e": -9223372036854775808, "f": -9223372036854775809, "g": 0.30000000000000004, "h": 1E-7, "i": 1e+2, "j": -0.0, "k": 123456789.125, "l": 5e-324})",
         true},
        {R"({"s": "\/\b\f\n\r\t\"\\", "": "", "é✓": "Ünïcode 😀 \u00e9"})", false},
        {"\"tab\\u0001\"", false},
        {" \t\n{ \"a\" : [ 1 , { } , [ ] , \"x\" ] }\r\n", true},
        {"[true, false, null, \"\"]", true},
        {"\"caf\xc3\xa9 \xe0\xa4\x85 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"", true},
        {"\"\xc0\x80\"", false},
        {"\"\xed\xa0\x80\"", false},
        {"\"\xf4\x90\x80\x80\"", false},
        {"\"\xe2\x82\"", false},
        {"\"\xff\"", false},
        {"\"\x01\"", false},
        {R"({"a": 1, "a": 2})", false},
        {"1e400", false},
        {"-1e400", false},
        {"1e-400", false},
        {"01", false},
        {"-", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"NaN", false},
        {"tru", false},
        {"nulls", false},
        {"{\"a\": 1,}", false},
        {"[1 2]", false},
        {"{\"a\" 1}", false},
        {"{1: 2}", false},
        {"\"open", false},
        {"\"\\x\"", false},
        {"", false},
        {"   ", false},
        {"\xef\xbb\xbf{}", false},
        {"{} {}", false},
        {wide, false},
        {wide_object, false},
        {std::string(32, '[') + "1" + std::string(32, ']'), true},
        {std::string(33, '[') + "1" + std::string(33, ']'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto fast = parse_database_json(c.text);
        EXPECT_EQ(fast.has_value(), c.fast);
        // For a text that was given up, only the giving up is checked; json::parse may accept or
        // refuse it.
        if (!fast) continue;
        const auto general = json::parse(c.text);
        ASSERT_TRUE(general) << general.error().to_string();
        // Comparing the typed dumps catches a number of the wrong kind, which comparing the values
        // would let through.
        EXPECT_EQ(typed_dump(*fast), typed_dump(*general));
    }
}

TEST(SyncMutationSignature, PayloadIdentity) {
    // This payload and the next differ in the mutation id, the member order and modified_columns,
    // none of which may count towards the signature.
    const Json insert = testing::test_json(
        R"({"client_mutation_id":"m1","table":"canvas_note","op":"insert","pk":{"id":"x"},"values":{"a":1},"modified_columns":["a"]})");
    const Json same = testing::test_json(
        R"({"values":{"a":1},"pk":{"id":"x"},"op":"insert","table":"canvas_note","client_mutation_id":"m2"})");
    const Json deletion = testing::test_json(R"({"table":"canvas_note","op":"delete","pk":{"id":"x"}})");
    const Json null_values =
        testing::test_json(R"({"table":"canvas_note","op":"delete","pk":{"id":"x"},"values":null})");
    EXPECT_EQ(*mutation_signature(insert), *mutation_signature(same));
    // A missing values member and one that is null are different payloads, although both belong to
    // a delete.
    EXPECT_FALSE(*mutation_signature(deletion) == *mutation_signature(null_values));
    // An explicit null has a hash of its own, that of the text null.
    EXPECT_EQ(mutation_signature(null_values)->values_hash, canonical_json_hash(Json(nullptr)));
    EXPECT_EQ(mutation_signature(deletion)->pk_hash, canonical_json_hash(testing::test_json(R"({"id":"x"})")));

    struct Case {
        std::string input;
        std::string error;
    };
    // The first text is an array, so it fails before any field is looked at. In the second, table
    // is wrong as well, yet the missing pk is what gets reported. A pk of 1 is enough to reach the
    // checks of table and op.
    const std::vector<Case> cases = {
        {"[]", "sync mutation must be an object"},
        {R"({"table":5})", "sync mutation is missing pk"},
        {R"({"pk":1,"op":"insert"})", "missing or invalid string field table"},
        {R"({"pk":1,"table":"t","op":3})", "missing or invalid string field op"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto signature = mutation_signature(testing::test_json(c.input));
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error().to_string(), c.error);
    }
}

// The user whose rows are asked for; the other one owns rows that must stay out of every result.
constexpr const char* json_test_user = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* json_test_other = "00000000-0000-4000-8000-0000000000b2";

TEST(SyncMutationSignature, BlockedPayloadsOfOneUser) {
    auto db = testing::fresh_sync_db();
    // The doubled braces are fmt's escape and reach the database as {}. m1 and m2 carry the same
    // payload under two blocked statuses, m3 has no values hash, m4 has a status that does not
    // block, and m5 belongs to the other user.
    auto seeded = db.execute_batch(
        fmt::format("INSERT INTO sync_outbox_mutation (client_mutation_id, user_id, table_key, op, pk_json, pk_hash, "
                    "values_hash, status) VALUES "
                    "('m1', '{0}', 'canvas_note', 'update', '{{}}', 'p1', 'v1', 'rejected'),"
                    "('m2', '{0}', 'canvas_note', 'update', '{{}}', 'p1', 'v1', 'failed_terminal'),"
                    "('m3', '{0}', 'canvas_note', 'delete', '{{}}', 'p2', NULL, 'rejected'),"
                    "('m4', '{0}', 'canvas_note', 'update', '{{}}', 'p3', 'v3', 'echoed'),"
                    "('m5', '{1}', 'canvas_note', 'update', '{{}}', 'p4', 'v4', 'rejected')",
                    json_test_user, json_test_other));
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    auto blocked = load_blocked_payload_signatures(db, json_test_user);
    ASSERT_TRUE(blocked) << blocked.error().to_string();
    // Five rows leave two entries: m1 and m2 fall together, m3 stands alone, and m4 and m5 are
    // left out.
    EXPECT_EQ(blocked->size(), 2u);
    EXPECT_TRUE(blocked->contains({"canvas_note", "update", "p1", "v1"}));
    // A NULL values_hash is kept as an absent one, so it does not match the same delete with a
    // hash, as the next check shows.
    EXPECT_TRUE(blocked->contains({"canvas_note", "delete", "p2", std::nullopt}));
    EXPECT_FALSE(blocked->contains({"canvas_note", "delete", "p2", "v1"}));

    // The check of each row, through an executor that hands back a bad row.
    class OneRowExecutor final : public connection::DbExecutor {
    public:
        explicit OneRowExecutor(Json row) : m_row(std::move(row)) {}

    protected:
        // Ignores the SQL and its parameters and answers with the stored row, which allows shapes
        // that the real table would not return.
        Result<connection::Rows> do_query_rows(std::string_view, const connection::Params&) override {
            return connection::Rows{m_row};
        }
        Result<void> do_execute_batch(std::string_view) override { return {}; }

    private:
        Json m_row;
    };
    struct Case {
        std::string row;
        std::string error;
    };
    // A values_hash that is missing is refused, although a null one is valid, as m3 above shows.
    // The last row has that valid null and fails on its missing pk_hash instead.
    const std::vector<Case> cases = {
        {"7", "blocked outbox mutation row must be object"},
        {R"({"table_key":"t","op":"update","pk_hash":"p","values_hash":7})",
         "blocked outbox mutation has invalid values_hash"},
        {R"({"table_key":"t","op":"update","pk_hash":"p"})", "blocked outbox mutation has invalid values_hash"},
        {R"({"table_key":"t","op":"update","values_hash":null})", "missing or invalid string field pk_hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        OneRowExecutor executor(testing::test_json(c.row));
        auto loaded = load_blocked_payload_signatures(executor, json_test_user);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().to_string(), c.error);
    }
    // The user id is no uuid, so the query itself fails. Only the context is compared, which keeps
    // the database's wording out of this check.
    auto failed = load_blocked_payload_signatures(db, "not-a-uuid");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().contexts(), (std::vector<std::string>{"failed to query sync SQL"}));
}

TEST(SyncMutationSignature, RowsSentOnlyWhenUnchangedSinceTheSendAndOnlyTheUsers) {
    auto db = testing::fresh_sync_db();
    // Each user gets a profile, a context and a group. A group row names no user and is tied to
    // one only through its context, so e02 is the other user's by way of d02.
    auto seeded = db.execute_batch(fmt::format(
        "INSERT INTO cef_profile (id, name, is_default, user_id) VALUES "
        "('00000000-0000-4000-8000-000000000c01', 'P', true, '{0}'),"
        "('00000000-0000-4000-8000-000000000c02', 'Q', true, '{1}');"
        "INSERT INTO context (id, title, color, user_id, cef_profile_id) VALUES "
        "('00000000-0000-4000-8000-000000000d01', 'Mine', '#112233', '{0}', '00000000-0000-4000-8000-000000000c01'),"
        "('00000000-0000-4000-8000-000000000d02', 'Theirs', '#112233', '{1}', "
        "'00000000-0000-4000-8000-000000000c02');"
        "INSERT INTO canvas_group (id, context_id, color) VALUES "
        "('00000000-0000-4000-8000-000000000e01', '00000000-0000-4000-8000-000000000d01', 'blue'),"
        "('00000000-0000-4000-8000-000000000e02', '00000000-0000-4000-8000-000000000d02', 'blue');",
        json_test_user, json_test_other));
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    const auto& group = *table_by_key("canvas_group");
    const auto& context = *table_by_key("context");
    // Reads both flags back as JSON text, in the order in which the columns are selected.
    auto state = [&](std::string_view table, std::string_view id) {
        return migrations::testing::sql_rows(db, fmt::format("SELECT \"new\", sent_to_server FROM {} WHERE id = '{}'",
                                                             table, id));
    };
    // Sent before the row's last change: only new is cleared.
    ASSERT_TRUE(mark_rows_sent(db, group, json_test_user, "00000000-0000-4000-8000-000000000e01", true,
                               "2000-01-01T00:00:00Z"));
    EXPECT_EQ(state("canvas_group", "00000000-0000-4000-8000-000000000e01"),
              R"([{"new":false,"sent_to_server":false}])");
    // The opposite case: the flag is false, so new stays true, while a send time later than the
    // row's last change lets sent_to_server be set.
    ASSERT_TRUE(mark_rows_sent(db, context, json_test_user, "00000000-0000-4000-8000-000000000d01", false,
                               "2999-01-01T00:00:00Z"));
    EXPECT_EQ(state("context", "00000000-0000-4000-8000-000000000d01"), R"([{"new":true,"sent_to_server":true}])");
    // Another user's rows stay as they are.
    ASSERT_TRUE(mark_rows_sent(db, group, json_test_user, "00000000-0000-4000-8000-000000000e02", true,
                               "2999-01-01T00:00:00Z"));
    EXPECT_EQ(state("canvas_group", "00000000-0000-4000-8000-000000000e02"),
              R"([{"new":true,"sent_to_server":false}])");
    // The same for a context, which carries its user in its own row. The call still succeeds:
    // finding no row to mark is not an error.
    ASSERT_TRUE(mark_rows_sent(db, context, json_test_user, "00000000-0000-4000-8000-000000000d02", true,
                               "2999-01-01T00:00:00Z"));
    EXPECT_EQ(state("context", "00000000-0000-4000-8000-000000000d02"), R"([{"new":true,"sent_to_server":false}])");
    // An id that is no uuid is refused by the database, and the error carries its message after
    // the sync prefix.
    auto bad = mark_rows_sent(db, group, json_test_user, "nope", false, "2999-01-01T00:00:00Z");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "failed to execute sync SQL: invalid input syntax for type uuid: \"nope\"");
}

}  // namespace
}  // namespace bc::plugins::db::sync
