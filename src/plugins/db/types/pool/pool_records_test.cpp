/*
 * Pins down how the pool subscription records are read from JSON and written back, including the
 * exact error texts. The input tests parse a literal with one helper, pass the value to
 * json::read, and compare either the message or the fields. Two of them share a case table in
 * which an empty error text marks an input that must read. The last test goes the other way and
 * compares dumped text, so key order and number form count too.
 */
#include "plugins/db/types/pool/pool_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace bc::plugins::db::types {
namespace {

// One input text and its expected outcome. When an error is given, the loops stop at the message,
// so the name and context id of such a case are never compared.
struct PoolRecordsCase {
    const char* text;
    // The read's error, or empty when it reads.
    std::string error;
    std::string name;
    // Compared for the changes input only; the snapshot record has no such field, so its cases
    // leave this at nullopt.
    std::optional<std::string> context_id;
};

// A text that does not parse fails the test and still yields a default Json, so the caller has a
// value to pass on to the read.
Json pool_records_parse(const char* text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Json();
}

// By key a missing contextId reads as absent, yet the array form must hold its place, if only with
// null. The length messages name all 4 declared fields although two elements are enough. A fifth
// element is refused, while an unknown key such as "other" is skipped.
TEST(PoolRecordsTest, ChangesInputReadsObjectsAndArraysOfTwo) {
    const std::vector<PoolRecordsCase> cases = {
        {R"({"name": "pool.aiAgent"})", "", "pool.aiAgent", std::nullopt},
        {R"({"name": "pool.aiAgent", "contextId": null})", "", "pool.aiAgent", std::nullopt},
        {R"({"contextId": "c-1", "name": "pool.stage.byContext", "other": [1]})", "", "pool.stage.byContext", "c-1"},
        {R"({"name": "pool.stage.byContext", "contextId": ""})", "", "pool.stage.byContext", ""},
        {R"(["pool.aiAgent", null])", "", "pool.aiAgent", std::nullopt},
        {R"(["pool.stage.byContext", "c-2"])", "", "pool.stage.byContext", "c-2"},
        {R"(["pool.aiAgent"])", "invalid length 1, expected struct SubscribePoolChangesInput with 4 elements", "",
         std::nullopt},
        {R"([])", "invalid length 0, expected struct SubscribePoolChangesInput with 4 elements", "", std::nullopt},
        // The third element is the reply's shape, which may be left out.
        {R"(["pool.aiAgent", null, "columns"])", "", "pool.aiAgent", std::nullopt},
        {R"(["pool.aiAgent", null, 3])", "invalid type: integer `3`, expected string or map", "", std::nullopt},
        // The fourth is the part of a canvas to read, which may be left out too.
        {R"(["pool.aiAgent", null, "rows", 4])", "invalid type: integer `4`, expected struct PoolNear", "",
         std::nullopt},
        {R"(["pool.aiAgent", null, "rows", null, 5])", "invalid length 5, expected fewer elements in array", "",
         std::nullopt},
        {R"({"name": "pool.aiAgent", "near": {"left": 0, "top": 0, "right": 1}})", "missing field `bottom`", "",
         std::nullopt},
        {R"({"name": "pool.aiAgent", "near": {"left": 0, "top": 0, "right": 1, "bottom": "1", "width": 1,
             "height": 1}})",
         "invalid type: string \"1\", expected f64", "", std::nullopt},
        {R"({"contextId": "c-1"})", "missing field `name`", "", std::nullopt},
        {R"({"name": 5})", "invalid type: integer `5`, expected a string", "", std::nullopt},
        {R"({"name": "pool.aiAgent", "contextId": 5})", "invalid type: integer `5`, expected a string", "",
         std::nullopt},
        {R"({"name": "pool.aiAgent", "contextId": {}})", "invalid type: map, expected a string", "", std::nullopt},
        {R"("pool.aiAgent")", "invalid type: string \"pool.aiAgent\", expected struct SubscribePoolChangesInput", "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::read<SubscribePoolChangesInput>(pool_records_parse(c.text));
        if (!c.error.empty()) {
            // A failed ASSERT leaves the whole test, so the cases after it do not run; a failed
            // EXPECT lets the loop go on.
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(read->name, c.name);
        // Compares the optionals themselves: the case with "contextId": "" must give a present
        // empty string, which is not equal to nullopt.
        EXPECT_EQ(read->context_id, c.context_id);
    }
}

// In the second text nulls hold the places of contextId and shape, so that the part lands fourth.
// The part is an object both times, with its keys reversed in the second, so its fields must be
// matched by name.
TEST(PoolRecordsTest, ChangesInputReadsThePartOfACanvasByKeyOrInOrder) {
    for (const char* text :
         {R"({"name": "n", "near": {"left": -1, "top": 0.5, "right": 2, "bottom": 3, "width": 0.2, "height": 0.1}})",
          R"(["n", null, null, {"height": 0.1, "width": 0.2, "bottom": 3, "right": 2, "top": 0.5, "left": -1}])"}) {
        SCOPED_TRACE(text);
        auto read = json::read<SubscribePoolChangesInput>(pool_records_parse(text));
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        ASSERT_TRUE(read->near.has_value());
        const PoolNear& near = *read->near;
        // Whole numbers such as -1 and 2 must be accepted for double fields. The values are all
        // different, so two swapped fields would show.
        EXPECT_EQ(std::vector<double>({near.left, near.top, near.right, near.bottom, near.width, near.height}),
                  std::vector<double>({-1, 0.5, 2, 3, 0.2, 0.1}));
    }
    // A null part must read as absent, not as a PoolNear full of zeros.
    auto none = json::read<SubscribePoolChangesInput>(pool_records_parse(R"({"name": "n", "near": null})"));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->near.has_value());
}

// The only field has no default, so the array form takes exactly one element: none is a length
// error, and a second is refused even when it is null.
TEST(PoolRecordsTest, SnapshotInputReadsAnObjectOrAnArrayOfOne) {
    const std::vector<PoolRecordsCase> cases = {
        {R"({"name": "pool.appState", "contextId": "ignored"})", "", "pool.appState", std::nullopt},
        {R"(["pool.appState"])", "", "pool.appState", std::nullopt},
        {R"([])", "invalid length 0, expected struct SubscribePoolSnapshotInput with 1 element", "", std::nullopt},
        {R"(["pool.appState", null])", "invalid length 2, expected fewer elements in array", "", std::nullopt},
        {R"({})", "missing field `name`", "", std::nullopt},
        {R"({"name": null})", "invalid type: null, expected a string", "", std::nullopt},
        {R"(7)", "invalid type: integer `7`, expected struct SubscribePoolSnapshotInput", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::read<SubscribePoolSnapshotInput>(pool_records_parse(c.text));
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(read->name, c.name);
    }
}

TEST(PoolRecordsTest, OutputsAreWrittenUnderTheirSingleKeyWithSortedRows) {
    live::DbLiveRow row = live::DbLiveRow::from_pairs(
        {{"scale", live::DbLiveValue(2.0)}, {"id", live::DbLiveValue("s-1")}, {"__op__", live::DbLiveValue("INSERT")}});
    // The pairs went in as scale, id, __op__ and come out in byte order, '_' (0x5F) before 'i'
    // (0x69) before 's' (0x73). The absent columns, same and rows leave no keys behind, and 2.0
    // keeps its fraction.
    EXPECT_EQ(json::dump(json::write(SubscribePoolChangesOutput{{row}})),
              R"({"initialChanges":[{"__op__":"INSERT","id":"s-1","scale":2.0}]})");
    // An empty row list is still written as [], so the key is present even for a pool without
    // rows.
    EXPECT_EQ(json::dump(json::write(SubscribePoolSnapshotOutput{})), R"({"initialRows":[]})");
}

}  // namespace
}  // namespace bc::plugins::db::types
