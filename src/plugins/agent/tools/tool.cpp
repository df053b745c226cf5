/*
 * Checks a tool call's arguments against a JSON Schema, runs the tool and turns its answer into
 * text. ToolEntry::call parses the text with repeated keys kept, passes it to the tool's own
 * reader, and calls the tool only when that succeeds. read_schema_record is a reader that tools
 * can build on; it copies the known, valid keys into a new object. Answers that are not strings go
 * through SortedJsonWriter, which sorts pointers to the members instead of the members themselves.
 */
#include "plugins/agent/tools/tool.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "util/json_record.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools {

namespace {

// A schema without a textual "type", or with a type name not listed here, accepts every value.
// Arrays are checked element by element against "items", so ["a", 1] fails for items of type
// string. Objects are not checked inside.
bool matches_type(const Json& value, const nlohmann::json& schema) {
    const auto type = schema.find("type");
    if (type == schema.end() || !type->is_string()) return true;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "string") return value.is_string();
    if (name == "boolean") return value.is_boolean();
    if (name == "number") return value.is_number();
    // A number written as 1.0 is stored as floating point, so it fails here although it passes as
    // "number".
    if (name == "integer") return value.is_number_integer();
    if (name == "array") {
        if (!value.is_array()) return false;
        const auto items = schema.find("items");
        if (items == schema.end()) return true;
        for (const auto& element : value) {
            if (!matches_type(element, *items)) return false;
        }
        return true;
    }
    if (name == "object") return value.is_object();
    return true;
}

// value() throws when "type" is present but not a string. The caller gets here only after
// matches_type has returned false, which needs a textual type.
std::string expected_text(const nlohmann::json& schema) {
    const std::string name = schema.value("type", std::string());
    if (name == "string") return "a string";
    if (name == "boolean") return "a boolean";
    if (name == "number") return "f64";
    if (name == "integer") return "i64";
    if (name == "array") return "a sequence";
    return "a value";
}

}  // namespace

// ---- SortedJsonWriter ------------------------------------------------------------
// Scalars and strings go through the library's own writer, so the bytes are
// those of a sorted copy's dump, without the copy.

SortedJsonWriter::SortedJsonWriter(std::string& out)
    : m_out(out), m_leaf(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::json::error_handler_t::replace) {}

// Containers are walked here so that the objects nested in them are sorted too; the library writes
// just the leaves. Its replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
void SortedJsonWriter::write(const Json& value) {
    if (value.is_object()) return write_object(value.get_ref<const Json::object_t&>());
    if (value.is_array()) {
        m_out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) m_out.push_back(',');
            first = false;
            write(element);
        }
        m_out.push_back(']');
        return;
    }
    m_leaf.dump(value, false, false, 0);
}

// All nesting levels share m_stack: each call uses the part from base upwards and cuts it off
// again at the end, so nested objects need no vector of their own. Example: {"b":1,"a":2,"b":3} is
// sorted to a:2, b:1, b:3 and written as {"a":2,"b":3}.
void SortedJsonWriter::write_object(const Json::object_t& object) {
    const std::size_t base = m_stack.size();
    for (const auto& member : object) m_stack.push_back(&member);
    // Stable, so that of equal keys the last one is kept, as a map's assignment does.
    // A row's few members are put in place one by one: stable_sort takes a buffer per call.
    const auto before = [](const Member* a, const Member* b) { return a->first < b->first; };
    // This iterator is valid only until the first nested write, which may grow m_stack and move
    // its storage. That is why the output loop below works with indexes.
    const auto begin = m_stack.begin() + static_cast<std::ptrdiff_t>(base);
    if (m_stack.size() - base > small_object) {
        std::stable_sort(begin, m_stack.end(), before);
    } else {
        // Insertion sort: everything before `at` is already in order, and upper_bound places an
        // equal key after the earlier ones, which keeps the sort stable.
        for (auto at = begin; at != m_stack.end(); ++at) {
            std::rotate(std::upper_bound(begin, at, *at, before), at, at + 1);
        }
    }
    m_out.push_back('{');
    bool first = true;
    for (std::size_t at = base; at < m_stack.size(); ++at) {
        const Member* member = m_stack[at];
        // Of a run of equal keys only the last has a different neighbour and is written. The size
        // is the end of this level again here, because a nested call restores it before returning.
        if (at + 1 < m_stack.size() && m_stack[at + 1]->first == member->first) continue;
        if (!first) m_out.push_back(',');
        first = false;
        write_string(member->first);
        m_out.push_back(':');
        write(member->second);
    }
    m_stack.resize(base);
    m_out.push_back('}');
}

// Plain printable ASCII needs no escaping; anything else is the library's.
void SortedJsonWriter::write_string(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    // false, false, 0 mean no pretty printing, no escaping of non-ASCII text and no indent.
    if (!plain) return m_leaf.dump(Json(std::string(text)), false, false, 0);
    m_out.push_back('"');
    m_out.append(text);
    m_out.push_back('"');
}

void SortedJsonWriter::write_number(double value) { m_leaf.dump(Json(value), false, false, 0); }

void SortedJsonWriter::write_integer(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room. It writes no terminator, hence the append up to its end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_out.append(digits, end);
}

// The result keeps the order of the arguments, not that of the schema. The first failure found
// ends the reading.
Result<Json> read_schema_record(const Json& arguments, const nlohmann::json& parameters, std::string_view record) {
    // Lives as long as the function because `properties` may refer to it.
    const nlohmann::json no_properties = nlohmann::json::object();
    const auto properties_at = parameters.find("properties");
    const nlohmann::json& properties = properties_at != parameters.end() ? *properties_at : no_properties;
    std::vector<std::string> required;
    if (const auto listed = parameters.find("required"); listed != parameters.end() && listed->is_array()) {
        // get throws when an entry of "required" is not a string.
        for (const auto& key : *listed) required.push_back(key.get<std::string>());
    }
    if (arguments.is_array() && arguments.empty() && required.empty()) return Json::object();
    if (!arguments.is_object()) return std::unexpected(json::invalid_type(arguments, fmt::format("struct {}", record)));
    std::set<std::string> seen;
    Json out = Json::object();
    for (const auto& [key, value] : arguments.items()) {
        const auto schema = properties.find(key);
        if (schema == properties.end()) continue;
        // Unknown keys were skipped above, so their repeats do no harm. A null counts as seen:
        // {"a":null,"a":1} is refused as a duplicate.
        if (!seen.insert(key).second) return std::unexpected(json::duplicate_field(key));
        const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
        // An optional null is left out of the result, so tools see it as absent. A required null
        // goes on to the type check and fails there if the schema names a known type.
        if (value.is_null() && !is_required) continue;
        if (!matches_type(value, *schema)) {
            return std::unexpected(json::invalid_type(value, expected_text(*schema)));
        }
        out[key] = value;
    }
    for (const auto& key : required) {
        if (!seen.contains(key)) return std::unexpected(json::missing_field(key));
    }
    return out;
}

// A string comes back without quotes or escapes; {"b":1,"a":2} becomes {"a":2,"b":1}.
std::string result_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    std::string out;
    SortedJsonWriter(out).write(value);
    return out;
}

Result<std::string> ToolEntry::call(std::string_view arguments) const {
    auto read = [&](std::string_view text) -> Result<Json> {
        const Json parsed = BC_TRY(json::parse_keep_duplicates(text));
        return m_tool->read_arguments(parsed);
    };
    auto record = read(arguments);
    // The reader sees the null first, so a tool that accepts it gets it unchanged. If "{}" fails
    // as well, the error of the first reading is the one reported.
    if (!record && util::text::trim(arguments) == "null") {
        if (auto empty = read("{}")) record = std::move(empty);
    }
    if (!record) return std::unexpected(std::move(record).error());
    auto result = m_tool->call(*record);
    if (!result) return fail(std::move(result.error().message));
    // A large answer written as text already is moved, not copied.
    if (result->is_string()) return std::move(result->get_ref<std::string&>());
    return result_text(*result);
}

}  // namespace bc::plugins::agent::tools
