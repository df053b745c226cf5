/*
 * Checks where insert_change_from_row puts the "__op__" marker among a row's keys. A helper builds
 * each row, the row becomes a live row, and its JSON text is compared whole, so one string covers
 * key order, the marker's value and the form of the numbers. Keys stand in byte order, in which
 * "_" comes after the capitals and before the small letters.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/types/live/json_text.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::queries::live {
namespace {

// Adds the members in the order given, which the out-of-order cases depend on; a key given twice
// would keep its last value.
Json pools_insert_entry_test_row(std::initializer_list<std::pair<const char*, Json>> members) {
    Json row = Json::object();
    for (const auto& [key, value] : members) row[key] = value;
    return row;
}

// Rows in key order take the one-pass build, rows out of it the sorting one;
// both must place the marker the same way and let it win over a column.
TEST(PoolsInsertEntryTest, TheMarkerTakesItsPlaceInRowsOfEveryOrder) {
    struct Case {
        const char* name;
        Json row;
        const char* text;
    };
    // The closest neighbours are "__op_", a prefix of the marker that sorts before it, and
    // "__op__x", which extends the marker and sorts after it.
    const Case cases[] = {
        {"marker between keys", pools_insert_entry_test_row({{"A", 1}, {"id", "x"}}),
         R"({"A":1.0,"__op__":"INSERT","id":"x"})"},
        {"marker after every key", pools_insert_entry_test_row({{"A", 1}, {"B", 2}}),
         R"({"A":1.0,"B":2.0,"__op__":"INSERT"})"},
        {"marker before every key", pools_insert_entry_test_row({{"a", 1}, {"b", 2}}),
         R"({"__op__":"INSERT","a":1.0,"b":2.0})"},
        {"column named like the marker, in order",
         pools_insert_entry_test_row({{"A", 1}, {"__op__", "DELETE"}, {"z", 2}}),
         R"({"A":1.0,"__op__":"INSERT","z":2.0})"},
        {"column named like the marker, last", pools_insert_entry_test_row({{"A", 1}, {"__op__", "DELETE"}}),
         R"({"A":1.0,"__op__":"INSERT"})"},
        {"column named like the marker, out of order",
         pools_insert_entry_test_row({{"z", 2}, {"__op__", "DELETE"}, {"A", 1}}),
         R"({"A":1.0,"__op__":"INSERT","z":2.0})"},
        {"keys out of order", pools_insert_entry_test_row({{"b", Json::array({1, "x"})}, {"_a", nullptr}, {"B", true}}),
         R"({"B":true,"__op__":"INSERT","_a":null,"b":[1.0,"x"]})"},
        {"a key just past the marker", pools_insert_entry_test_row({{"__op__x", 1}}),
         R"({"__op__":"INSERT","__op__x":1.0})"},
        {"a key just before the marker", pools_insert_entry_test_row({{"__op_", 1}}),
         R"({"__op_":1.0,"__op__":"INSERT"})"},
        {"empty row", Json::object(), R"({"__op__":"INSERT"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(types::live::to_json_text(insert_change_from_row(c.row)), c.text);
    }
}

}  // namespace
}  // namespace bc::plugins::db::queries::live
