/*
 * Builds live values from parsed JSON and turns them back into JSON or straight into text. A row
 * goes from row_to_live_row through two mutually recursive helpers that move its contents out, and
 * each object on the way ends in DbLiveMap::from_pairs. Since from_pairs and insert both leave the
 * entries sorted and unique, lookup can use binary search and equality can compare entry by entry.
 * Output goes the other way, with visitors that walk the variant. read_json takes a const source,
 * so it copies, and it can fail where from_json cannot.
 */
#include "plugins/db/types/live/live_value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plugins/db/types/live/json_text.hpp"

namespace bc::plugins::db::types::live {

// ---- the map ------------------------------------------------------------------

DbLiveMap DbLiveMap::from_pairs(std::vector<Entry> pairs) {
    DbLiveMap map;
    // Executor rows come with unique keys in byte order already: those pairs
    // become the map as they are, with no sort and no second vector.
    const auto unordered = std::adjacent_find(pairs.begin(), pairs.end(),
                                              [](const Entry& a, const Entry& b) { return !(a.first < b.first); });
    // No hit means that each key is strictly less than the next, which also holds for zero or one
    // pair. Equal neighbours count as a hit, so repeats go on to the merge below.
    if (unordered == pairs.end()) {
        map.m_entries = std::move(pairs);
        return map;
    }
    // Stability is what makes the later pair win: three pairs with key "id" keep their given
    // order, so the third is merged last.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    map.m_entries.reserve(pairs.size());
    // After the sort equal keys are neighbours, so comparing with the last entry kept is enough to
    // find each repeat.
    for (auto& pair : pairs) {
        if (!map.m_entries.empty() && map.m_entries.back().first == pair.first) {
            map.m_entries.back().second = std::move(pair.second);  // the later pair wins
        } else {
            map.m_entries.push_back(std::move(pair));
        }
    }
    return map;
}

// Finds the first entry whose key is not less than the new one, then replaces its value or inserts
// before it. Insertion shifts the later entries and may reallocate, so pointers from find and
// iterators must not be kept across it. For many pairs at once from_pairs is cheaper, as it sorts
// once.
void DbLiveMap::insert(std::string key, DbLiveValue value) {
    auto at = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                               [](const Entry& entry, const std::string& k) { return entry.first < k; });
    if (at != m_entries.end() && at->first == key) {
        at->second = std::move(value);
        return;
    }
    m_entries.emplace(at, std::move(key), std::move(value));
}

// The pointer leads into the map's own vector and holds only until the map is changed or
// destroyed. Comparing with a string_view avoids building a string for the lookup.
const DbLiveValue* DbLiveMap::find(std::string_view key) const {
    auto at = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                               [](const Entry& entry, std::string_view k) { return entry.first < k; });
    // lower_bound gives the nearest place even for an absent key, so the key itself must be
    // checked: "i" lands on "id" and is not a match.
    if (at != m_entries.end() && at->first == key) return &at->second;
    return nullptr;
}

// Entry order is fixed by the keys, so the order in which pairs were added does not matter. A map
// that holds NaN is unequal even to itself, as doubles compare that way.
bool operator==(const DbLiveMap& a, const DbLiveMap& b) { return a.m_entries == b.m_entries; }

// ---- conversions --------------------------------------------------------------

namespace {

// Declared ahead because this function and live_map_from_object call each other for nested
// objects.
DbLiveValue live_value_take_json(Json& value);

DbLiveMap live_map_from_object(Json::object_t& members) {
    std::vector<DbLiveMap::Entry> pairs;
    pairs.reserve(members.size());
    // The keys are const in the JSON object and are copied; the values move.
    for (auto& [key, member] : members) pairs.emplace_back(key, live_value_take_json(member));
    // Emptied here, the object's own destruction has no children to gather.
    members.clear();
    return DbLiveMap::from_pairs(std::move(pairs));
}

// Takes texts, arrays and objects out of `value`, which is left a husk.
DbLiveValue live_value_take_json(Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return DbLiveValue(value.get<bool>());
        // The conversions round to nearest, ties to even.
        case Json::value_t::number_integer: return DbLiveValue(static_cast<double>(value.get<std::int64_t>()));
        // Kept apart from the signed case so that values above the int64 maximum stay positive:
        // 18446744073709551615 becomes 2^64 as a double.
        case Json::value_t::number_unsigned: return DbLiveValue(static_cast<double>(value.get<std::uint64_t>()));
        case Json::value_t::number_float: return DbLiveValue(value.get<double>());
        // The reference lets the text be moved out; value.get would copy it.
        case Json::value_t::string: return DbLiveValue(std::move(value.get_ref<std::string&>()));
        case Json::value_t::array: {
            auto& elements = value.get_ref<Json::array_t&>();
            DbLiveValue::Array out;
            out.reserve(elements.size());
            for (auto& element : elements) out.push_back(live_value_take_json(element));
            return DbLiveValue(std::move(out));
        }
        case Json::value_t::object: return DbLiveValue(live_map_from_object(value.get_ref<Json::object_t&>()));
        // Null ends here, and so do kinds such as binary, which become null instead of an error.
        // read_json refuses those.
        default: return DbLiveValue();
    }
}

}  // namespace

// The argument is taken by value, so emptying it never touches a caller's object unless the caller
// moved it in.
DbLiveValue DbLiveValue::from_json(Json value) { return live_value_take_json(value); }

namespace {

Json live_value_map_to_json(const DbLiveMap& map) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(map.size());
    // The map's keys are unique and sorted, so members are appended directly and the object comes
    // out in byte order.
    for (const auto& [key, value] : map) members.emplace_back(key, value.to_json());
    return out;
}

}  // namespace

// The visitor has one overload for each alternative of the variant, so a new alternative needs an
// overload here and in live_value_append. Arrays and objects recurse through to_json, and the
// source is left unchanged.
Json DbLiveValue::to_json() const {
    struct Visitor {
        Json operator()(DbLiveNull) const { return nullptr; }
        Json operator()(bool b) const { return b; }
        Json operator()(double d) const { return std::isfinite(d) ? Json(d) : Json(nullptr); }
        Json operator()(const std::string& s) const { return s; }
        Json operator()(const Array& a) const {
            Json out = Json::array();
            auto& elements = out.get_ref<Json::array_t&>();
            elements.reserve(a.size());
            for (const auto& element : a) elements.push_back(element.to_json());
            return out;
        }
        Json operator()(const Object& o) const { return live_value_map_to_json(o); }
    };
    return std::visit(Visitor{}, m_value);
}

DbLiveRow row_to_live_row(Json row) {
    if (!row.is_object()) return {};
    // `row` is this function's own value, so its members can be moved out by reference.
    return live_map_from_object(row.get_ref<Json::object_t&>());
}

// ---- text ---------------------------------------------------------------------

namespace {

// Declared ahead because maps and values append each other in turn.
void live_value_append(std::string& out, const DbLiveValue& value);

void live_map_append(std::string& out, const DbLiveMap& map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        live_value_append(out, value);
    }
    out.push_back('}');
}

// Writes directly into the caller's string without building a Json in between. The visitor carries
// a reference to that string, so nested calls continue the same text.
void live_value_append(std::string& out, const DbLiveValue& value) {
    struct Visitor {
        std::string& out;
        void operator()(DbLiveNull) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(double d) const { out += format_json_number(d); }
        void operator()(const std::string& s) const { append_json_string(out, s); }
        void operator()(const DbLiveValue::Array& a) const {
            out.push_back('[');
            bool first = true;
            for (const auto& element : a) {
                if (!first) out.push_back(',');
                first = false;
                live_value_append(out, element);
            }
            out.push_back(']');
        }
        void operator()(const DbLiveMap& m) const { live_map_append(out, m); }
    };
    std::visit(Visitor{out}, value.storage());
}

}  // namespace

std::string to_json_text(const DbLiveValue& value) {
    std::string out;
    live_value_append(out, value);
    return out;
}

std::string to_json_text(const DbLiveRow& row) {
    std::string out;
    live_map_append(out, row);
    return out;
}

// ---- records ------------------------------------------------------------------

Json write_json(const DbLiveValue& value) { return value.to_json(); }

Json write_json(const DbLiveMap& map) { return live_value_map_to_json(map); }

// Described as a union with one variant that refers to the shared definition for JSON values, so
// the nesting is not spelled out here.
json::NamedDefinition describe_json(json::Tag<DbLiveValue>, json::TypeCollection& types) {
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Union;
    def.variants.push_back({"value", json::json_value_reference(types), {}});
    return def;
}

json::NamedDefinition describe_json(json::Tag<DbLiveMap>, json::TypeCollection& types) {
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Union;
    def.variants.push_back({"row", json::json_value_reference(types), {}});
    return def;
}

Result<DbLiveValue> read_json(json::Tag<DbLiveValue>, const Json& value, const json::ReadOptions& options) {
    switch (value.type()) {
        case Json::value_t::null: return DbLiveValue();
        case Json::value_t::boolean: return DbLiveValue(value.get<bool>());
        // The number kinds share from_json, so rounding to double is the same on both ways in;
        // only a number is copied.
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return DbLiveValue::from_json(value);
        case Json::value_t::string: return DbLiveValue(value.get<std::string>());
        case Json::value_t::array: {
            DbLiveValue::Array out;
            out.reserve(value.size());
            // BC_TRY leaves the function on the first failure, so one refused element, however
            // deep, fails the whole read.
            for (const auto& element : value)
                out.push_back(BC_TRY(read_json(json::Tag<DbLiveValue>{}, element, options)));
            return DbLiveValue(std::move(out));
        }
        case Json::value_t::object: {
            // Text read as written may repeat a name: the stable build keeps
            // the later member.
            const auto& members = value.get_ref<const Json::object_t&>();
            // Collected in source order and merged by from_pairs, which is where repeats are
            // settled: {"k":1,"k":2} gives k = 2.0.
            std::vector<DbLiveMap::Entry> pairs;
            pairs.reserve(members.size());
            for (const auto& [key, member] : members) {
                pairs.emplace_back(key, BC_TRY(read_json(json::Tag<DbLiveValue>{}, member, options)));
            }
            return DbLiveValue(DbLiveMap::from_pairs(std::move(pairs)));
        }
        // Binary values reach this point, as no case above takes them.
        default: break;
    }
    return fail("data did not match any variant of untagged enum DbLiveValue");
}

// The first sample nests an object, array, text, number, boolean and null; the other two show a
// bare text and a bare null at the top level.
std::vector<DbLiveValue> json_samples(json::Tag<DbLiveValue>) {
    return {DbLiveValue::from_json(Json::parse(R"({"id":"a","n":3,"on":true,"tags":["x",null,{"deep":[1.5]}]})")),
            DbLiveValue::from_json(Json("text")), DbLiveValue{}};
}

std::vector<DbLiveMap> json_samples(json::Tag<DbLiveMap>) {
    return {row_to_live_row(Json::parse(R"({"id":"a","count":2,"meta":{"k":[true]},"gone":null})")), DbLiveMap{}};
}

}  // namespace bc::plugins::db::types::live
