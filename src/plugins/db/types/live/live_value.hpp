#pragma once

// The JSON-shaped values of live pools: one column (`DbLiveValue`) and one row
// (`DbLiveRow`). Every number is a double, and the keys of every map are kept
// unique in ascending byte order, so the same row always gives the same text.
// Values own their children (a copy is a deep copy). Plain values, no
// threads of their own.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::live {

class DbLiveValue;

// An ordered map from text key to value, held as a sorted vector.
class DbLiveMap {
public:
    using Entry = std::pair<std::string, DbLiveValue>;
    using const_iterator = std::vector<Entry>::const_iterator;

    DbLiveMap() = default;

    // Sorts the pairs once (stable, by key bytes) and builds the map in one
    // pass; of pairs with equal keys the one given last wins. Pairs already
    // in strictly ascending key order are taken as they are.
    static DbLiveMap from_pairs(std::vector<Entry> pairs);

    // Adds the pair at its key's place; an existing key keeps its place and
    // takes the new value.
    void insert(std::string key, DbLiveValue value);

    // The value of `key`, or null.
    const DbLiveValue* find(std::string_view key) const;

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const DbLiveMap& a, const DbLiveMap& b);

private:
    std::vector<Entry> m_entries;
};

// The payload of the null variant: empty, so that the front end's declaration
// is a value and not the literal 'Null'.
struct DbLiveNull {
    friend bool operator==(DbLiveNull, DbLiveNull) { return true; }
};

class DbLiveValue {
public:
    using Array = std::vector<DbLiveValue>;
    using Object = DbLiveMap;
    // In declaration order, which is also the order a reader tries them.
    using Storage = std::variant<DbLiveNull, bool, double, std::string, Array, Object>;

    DbLiveValue() = default;
    explicit DbLiveValue(DbLiveNull) {}
    explicit DbLiveValue(bool value) : m_value(value) {}
    explicit DbLiveValue(double value) : m_value(value) {}
    explicit DbLiveValue(std::string value) : m_value(std::move(value)) {}
    // Without it a literal would pick the bool constructor.
    explicit DbLiveValue(const char* value) : m_value(std::string(value)) {}
    explicit DbLiveValue(Array value) : m_value(std::move(value)) {}
    explicit DbLiveValue(Object value) : m_value(std::move(value)) {}

    // Total: integers become the nearest double (ties to even), objects are
    // re-sorted by key; texts and arrays move out of `value`.
    static DbLiveValue from_json(Json value);
    // Total: numbers come back as floats (3 becomes 3.0), a non-finite number
    // as null.
    Json to_json() const;

    const Storage& storage() const { return m_value; }
    bool is_null() const { return std::holds_alternative<DbLiveNull>(m_value); }
    const bool* as_bool() const { return std::get_if<bool>(&m_value); }
    const double* as_number() const { return std::get_if<double>(&m_value); }
    const std::string* as_string() const { return std::get_if<std::string>(&m_value); }
    const Array* as_array() const { return std::get_if<Array>(&m_value); }
    const Object* as_object() const { return std::get_if<Object>(&m_value); }

    friend bool operator==(const DbLiveValue& a, const DbLiveValue& b) { return a.m_value == b.m_value; }

private:
    Storage m_value;
};

// A live row: column name to value, with the map's key rules.
using DbLiveRow = DbLiveMap;

// One executor row (a JSON object keyed by column name) as a live row; any
// other JSON value gives the empty row. Total.
DbLiveRow row_to_live_row(Json row);

// The compact JSON text the front end receives: no white space, keys in byte
// order, numbers in the form of format_json_number.
std::string to_json_text(const DbLiveValue& value);
std::string to_json_text(const DbLiveRow& row);

// Record writing and reading (util/json_record.hpp). Reading is untagged: the
// first variant that accepts the JSON value wins, and a repeated member name
// keeps its later value. It fails only for a value no variant accepts, with
// "data did not match any variant of untagged enum DbLiveValue".
Json write_json(const DbLiveValue& value);
Json write_json(const DbLiveMap& map);
Result<DbLiveValue> read_json(json::Tag<DbLiveValue>, const Json& value, const json::ReadOptions& options);
// Any JSON value; a row is an object of them, keyed by column.
constexpr std::string_view json_type_name(json::Tag<DbLiveValue>) { return "DbLiveValue"; }
constexpr std::string_view json_type_name(json::Tag<DbLiveMap>) { return "DbLiveRow"; }
json::NamedDefinition describe_json(json::Tag<DbLiveValue>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<DbLiveMap>, json::TypeCollection& types);
// Each kind of value, nested; a row of them.
std::vector<DbLiveValue> json_samples(json::Tag<DbLiveValue>);
std::vector<DbLiveMap> json_samples(json::Tag<DbLiveMap>);

// ---- inline members of the map (they need the complete value type) ----------

inline std::size_t DbLiveMap::size() const { return m_entries.size(); }
inline bool DbLiveMap::empty() const { return m_entries.empty(); }
inline DbLiveMap::const_iterator DbLiveMap::begin() const { return m_entries.begin(); }
inline DbLiveMap::const_iterator DbLiveMap::end() const { return m_entries.end(); }

}  // namespace bc::plugins::db::types::live
