/*
 * Converts between JSON values and the text form in which PostgreSQL exchanges them, steered in
 * both directions by a PgType (kind, element kind and name). Outgoing parameters enter at
 * pg_render_param, which sends arrays and scalars down separate paths and appends the text to the
 * caller's buffer, or refuses the value with a message naming the parameter. Incoming columns
 * enter at pg_column_value, which parses by kind and gives back the original text when it cannot
 * parse it, so reading a column does not fail. Array elements come back through pg_column_value
 * one at a time. Timestamps are rewritten to a form with 'T' between date and time.
 */
#include "plugins/db/connection/pg_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/text.hpp"

namespace bc::plugins::db::connection {
namespace {

// One type with a fixed oid. `element` matters only when `kind` is Array; the scalar rows carry
// Text there as a filler. Enum and Vector have no row, because the server assigns the oids of such
// types when they are created in a database.
struct PgValuesBuiltin {
    PgOid oid;
    PgKind kind;
    PgKind element;
    const char* name;
};

// int2vector (22) and oidvector (30) are space-separated, not array literals,
// so they stay text.
constexpr PgValuesBuiltin pg_values_builtins[] = {
    {16, PgKind::Bool, PgKind::Text, "bool"},
    {20, PgKind::Int8, PgKind::Text, "int8"},
    {21, PgKind::Int2, PgKind::Text, "int2"},
    {23, PgKind::Int4, PgKind::Text, "int4"},
    {25, PgKind::Text, PgKind::Text, "text"},
    {26, PgKind::Oid, PgKind::Text, "oid"},
    {114, PgKind::Json, PgKind::Text, "json"},
    {700, PgKind::Float4, PgKind::Text, "float4"},
    {701, PgKind::Float8, PgKind::Text, "float8"},
    {1042, PgKind::Text, PgKind::Text, "bpchar"},
    {1043, PgKind::Text, PgKind::Text, "varchar"},
    {1082, PgKind::Text, PgKind::Text, "date"},
    {1114, PgKind::Timestamp, PgKind::Text, "timestamp"},
    {1184, PgKind::Timestamptz, PgKind::Text, "timestamptz"},
    {1700, PgKind::Numeric, PgKind::Text, "numeric"},
    {2950, PgKind::Uuid, PgKind::Text, "uuid"},
    {3802, PgKind::Jsonb, PgKind::Text, "jsonb"},
    {199, PgKind::Array, PgKind::Json, "json[]"},
    {1000, PgKind::Array, PgKind::Bool, "bool[]"},
    {1005, PgKind::Array, PgKind::Int2, "int2[]"},
    {1007, PgKind::Array, PgKind::Int4, "int4[]"},
    {1009, PgKind::Array, PgKind::Text, "text[]"},
    {1014, PgKind::Array, PgKind::Text, "bpchar[]"},
    {1015, PgKind::Array, PgKind::Text, "varchar[]"},
    {1016, PgKind::Array, PgKind::Int8, "int8[]"},
    {1021, PgKind::Array, PgKind::Float4, "float4[]"},
    {1022, PgKind::Array, PgKind::Float8, "float8[]"},
    {1028, PgKind::Array, PgKind::Oid, "oid[]"},
    {1115, PgKind::Array, PgKind::Timestamp, "timestamp[]"},
    {1182, PgKind::Array, PgKind::Text, "date[]"},
    {1185, PgKind::Array, PgKind::Timestamptz, "timestamptz[]"},
    {1231, PgKind::Array, PgKind::Numeric, "numeric[]"},
    {2951, PgKind::Array, PgKind::Uuid, "uuid[]"},
    {3807, PgKind::Array, PgKind::Jsonb, "jsonb[]"},
};

// Words for the refusal messages. The signed, unsigned and floating types of the JSON library all
// end in the default case as "number".
const char* pg_values_json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::binary: return "binary value";
        default: return "number";
    }
}

// For an array element `type` is still the array's type, so the message names for example int4[]
// and the position of the whole parameter.
std::unexpected<Failure> pg_values_refuse(const Json& value, const PgType& type, int index) {
    return fail("parameter ${} of type {} cannot take a JSON {}", index, type.name, pg_values_json_kind(value));
}

void pg_values_append_double(std::string& out, double d) {
    char buf[40];
    // Gives the shortest digits that read back as the same double, so 0.1 is sent as 0.1 and no
    // precision is lost. That form needs at most 24 characters, so the buffer cannot run out.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
}

void pg_values_append_int(std::string& out, std::int64_t v) {
    char buf[24];
    // The longest value, -9223372036854775808, has 20 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Brings the three JSON number types to one int64 and then checks it against the range of
// type.kind. The value must already be known to be a number, and type.kind must be the integer
// kind itself, not Array, because any other kind gets the int8 range.
Result<void> pg_values_render_integer(const Json& value, const PgType& type, int index, std::string& out) {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    switch (type.kind) {
        case PgKind::Int2:
            lo = std::numeric_limits<std::int16_t>::min();
            hi = std::numeric_limits<std::int16_t>::max();
            break;
        case PgKind::Int4:
            lo = std::numeric_limits<std::int32_t>::min();
            hi = std::numeric_limits<std::int32_t>::max();
            break;
        case PgKind::Oid:
            lo = 0;
            hi = std::numeric_limits<std::uint32_t>::max();
            break;
        default:
            lo = std::numeric_limits<std::int64_t>::min();
            hi = std::numeric_limits<std::int64_t>::max();
            break;
    }
    std::int64_t v = 0;
    // Must come before the is_number_integer test, which is true for unsigned numbers as well; a
    // value above the int64 maximum would otherwise be read as a negative one.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Compared as unsigned because u may not fit an int64. The cast of hi is sound since hi is
        // positive for every kind.
        if (u > static_cast<std::uint64_t>(hi)) {
            return fail("parameter ${} is out of range for type {}: {}", index, type.name, u);
        }
        v = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        v = value.get<std::int64_t>();
    } else {
        double d = value.get<double>();
        // A double is accepted when it is whole: 3.0 is sent as 3, while 3.5 is refused rather
        // than rounded.
        if (!std::isfinite(d) || std::trunc(d) != d) {
            return fail("parameter ${} of type {} must be a whole number, not {}", index, type.name, json::dump(value));
        }
        // 2^63 as a double; every integral double below it fits.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return fail("parameter ${} is out of range for type {}: {}", index, type.name, json::dump(value));
        }
        // The range test has to precede this cast, since converting a double that does not fit is
        // undefined behaviour.
        v = static_cast<std::int64_t>(d);
    }
    // Needed for the narrower kinds and for negative oids: 40000.0 for an int2 passes the 64-bit
    // test above and is refused here, as the maximum is 32767.
    if (v < lo || v > hi) return fail("parameter ${} is out of range for type {}: {}", index, type.name, v);
    pg_values_append_int(out, v);
    return {};
}

// Writes the number without a range check, leaving that to the server. Unsigned values have their
// own branch so that 18446744073709551615 keeps all its digits instead of passing through an int64
// or a double.
void pg_values_append_number(std::string& out, const Json& value) {
    if (value.is_number_unsigned()) {
        out += std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        pg_values_append_int(out, value.get<std::int64_t>());
    } else {
        pg_values_append_double(out, value.get<double>());
    }
}

std::string pg_values_quoted(std::string_view text) {
    return text.size() <= pg_max_quoted_bytes ? std::string(text) : util::text::log_excerpt(text, pg_max_quoted_bytes);
}

// The server's refusal of a text it would not take as `kind`, if it would not.
Result<void> pg_values_check_text(std::string_view text, const PgType& type, PgKind kind) {
    // `kind` is the kind of the text itself, which for an array is the element's kind; type.kind
    // then still says Array.
    if (kind == PgKind::Uuid && !pg_uuid_text(text)) {
        return fail("invalid input syntax for type uuid: \"{}\"", pg_values_quoted(text));
    }
    // Only a label over the length limit is refused here. A shorter one that the enum does not
    // have goes on to the server.
    if (kind == PgKind::Enum && text.size() > pg_max_enum_label_bytes) {
        // An array's name ends in "[]"; the message names the element type.
        std::string_view name = type.name;
        if (type.kind == PgKind::Array && name.ends_with("[]")) name.remove_suffix(2);
        return fail("invalid input value for enum {}: \"{}\"", name, pg_values_quoted(text));
    }
    return {};
}

// One scalar (not null, not an array literal) of kind `kind`.
Result<void> pg_values_render_scalar(const Json& value, const PgType& type, PgKind kind, int index, std::string& out) {
    // Must come before the string case: for json the string abc has to be sent as "abc" with its
    // quotes, not as bare text.
    if (kind == PgKind::Json || kind == PgKind::Jsonb) {
        out += json::dump(value);
        return {};
    }
    // A string is taken for every remaining kind as the value's own text form, so "42" works for
    // an int4 and "{1,2}" for an int4[]. Apart from the uuid and enum checks, the server judges
    // whether it is valid.
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        BC_TRY(pg_values_check_text(text, type, kind));
        out += text;
        return {};
    }
    switch (kind) {
        case PgKind::Bool:
            if (!value.is_boolean()) return pg_values_refuse(value, type, index);
            out += value.get<bool>() ? "true" : "false";
            return {};
        case PgKind::Int2:
        case PgKind::Int4:
        case PgKind::Int8:
        case PgKind::Oid: {
            if (!value.is_number()) return pg_values_refuse(value, type, index);
            // pg_values_render_integer picks its range from type.kind, which is Array for an
            // element of int2[]. This copy carries the element's kind but keeps the full name for
            // messages.
            PgType scalar{kind, PgKind::Text, type.name};
            return pg_values_render_integer(value, scalar, index, out);
        }
        case PgKind::Float4:
        case PgKind::Float8:
        case PgKind::Numeric:
            if (!value.is_number()) return pg_values_refuse(value, type, index);
            pg_values_append_number(out, value);
            return {};
        case PgKind::Vector: {
            if (!value.is_array()) return pg_values_refuse(value, type, index);
            // The text form of a vector uses square brackets and has no quotes or nulls: [1,2.5]
            // is sent as [1,2.5]. A null inside is refused like any other element that is not a
            // number.
            out += '[';
            bool first = true;
            for (const Json& e : value) {
                if (!e.is_number()) {
                    return fail("parameter ${} of type {} takes an array of numbers, not a JSON {} in it", index,
                                type.name, pg_values_json_kind(e));
                }
                if (!first) out += ',';
                first = false;
                pg_values_append_number(out, e);
            }
            out += ']';
            return {};
        }
        // Reached by values that are not strings for text-like kinds, such as a number for a text
        // column, and by a boolean, number or object for an array.
        default: return pg_values_refuse(value, type, index);
    }
}

// Writes an array literal, calling itself once per nested dimension. It does not check that inner
// arrays have equal lengths. An empty JSON array gives {}.
Result<void> pg_values_render_array(const Json& value, const PgType& type, int index, std::string& out) {
    out += '{';
    bool first = true;
    std::string element;
    for (const Json& e : value) {
        if (!first) out += ',';
        first = false;
        if (e.is_null()) {
            // Must stay unquoted: "NULL" in quotes would be the four-letter text. A JSON null
            // inside json[] also becomes SQL NULL, not the JSON value null.
            out += "NULL";
        } else if (e.is_array() && type.element != PgKind::Json && type.element != PgKind::Jsonb) {
            // A further dimension, except for json and jsonb elements, where an inner array is
            // itself one value. So [[1,2]] becomes {{"1","2"}} for int4[] but {"[1,2]"} for
            // json[].
            BC_TRY(pg_values_render_array(e, type, index, out));
        } else {
            element.clear();
            // Rendered into a separate buffer first, because the text still has to be escaped on
            // its way to `out`.
            BC_TRY(pg_values_render_scalar(e, type, type.element, index, element));
            // Quoted always: valid for every element type and safe for any text.
            out += '"';
            for (char c : element) {
                // Quotes and backslashes are the characters with a meaning inside a quoted
                // element: a"b is written as "a\"b".
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        }
    }
    out += '}';
    return {};
}

// Array literal reader: "{1,NULL,\"a b\",{2,3}}", optionally after "[1:3]=".
class PgArrayReader {
public:
    PgArrayReader(std::string_view text, PgKind element) : m_text(text), m_element(element) {}

    // False means the text is not a complete array literal. `out` may then hold part of the
    // elements, so the caller must discard it.
    bool read(Json& out) {
        // The server writes bounds in front when an array does not start at index 1, as in
        // [0:1]={5,6}. They are skipped, so this gives [5,6] and the bounds are lost.
        if (!m_text.empty() && m_text.front() == '[') {
            auto eq = m_text.find('=');
            if (eq == std::string_view::npos) return false;
            m_pos = eq + 1;
        }
        if (!read_array(out)) return false;
        // Text left after the closing brace makes the whole literal invalid.
        return m_pos == m_text.size();
    }

private:
    // Reads one brace level from m_pos and leaves m_pos just past its closing brace, which lets
    // the nested call hand back to the loop of the outer one.
    bool read_array(Json& out) {
        if (m_pos >= m_text.size() || m_text[m_pos] != '{') return false;
        ++m_pos;
        out = Json::array();
        skip_space();
        // The empty array needs its own test, since the loop below expects an element before it
        // looks for a closing brace.
        if (m_pos < m_text.size() && m_text[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            skip_space();
            if (m_pos >= m_text.size()) return false;
            if (m_text[m_pos] == '{') {
                Json inner;
                if (!read_array(inner)) return false;
                out.push_back(std::move(inner));
            } else {
                std::string item;
                bool quoted = false;
                if (!read_item(item, quoted)) return false;
                // Unquoted NULL is SQL NULL; the same letters in quotes are ordinary text, which
                // is why read_item reports the quotes.
                if (!quoted && item == "NULL") {
                    out.push_back(nullptr);
                } else {
                    // Gives the element the same conversion as a column of that kind, including
                    // the fall back to text: {1,2} of int4 yields numbers, {t,f} of bool yields
                    // true and false.
                    out.push_back(pg_column_value(item, PgType{m_element, PgKind::Text, {}}));
                }
            }
            skip_space();
            if (m_pos >= m_text.size()) return false;
            char c = m_text[m_pos++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    // Appends to `item`, which must be empty. The caller has checked that m_pos is inside the
    // text, so the first read needs no test. A quoted item may be empty, an unquoted one may not.
    bool read_item(std::string& item, bool& quoted) {
        if (m_text[m_pos] == '"') {
            quoted = true;
            ++m_pos;
            while (m_pos < m_text.size()) {
                char c = m_text[m_pos++];
                if (c == '"') return true;
                if (c == '\\') {
                    if (m_pos >= m_text.size()) return false;
                    // The character after a backslash is taken literally, so an escaped quote does
                    // not end the item.
                    c = m_text[m_pos++];
                }
                item += c;
            }
            // The text ended before the closing quote.
            return false;
        }
        // The delimiter is left unread, because read_array decides by it whether to go on or to
        // stop.
        while (m_pos < m_text.size() && m_text[m_pos] != ',' && m_text[m_pos] != '}') {
            char c = m_text[m_pos++];
            if (c == '\\' && m_pos < m_text.size()) c = m_text[m_pos++];
            item += c;
        }
        while (!item.empty() && item.back() == ' ') item.pop_back();
        // Refuses a missing element as in {1,,2}; an empty string is written by the server as "".
        return !item.empty();
    }

    void skip_space() {
        while (m_pos < m_text.size() && m_text[m_pos] == ' ') ++m_pos;
    }

    // A view only: the text must outlive the reader.
    std::string_view m_text;
    PgKind m_element;
    // The next unread byte. It only moves forward.
    std::size_t m_pos = 0;
};

}  // namespace

bool pg_uuid_text(std::string_view text) {
    // The server's own reading: sixteen bytes of two hexadecimal digits each,
    // a hyphen allowed after every second byte but the last, the whole
    // optionally in braces; nothing around it.
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::size_t at = 0;
    const bool braces = !text.empty() && text.front() == '{';
    if (braces) ++at;
    for (int i = 0; i < 16; ++i) {
        // The length test comes first and keeps both digit reads inside the text.
        if (at + 2 > text.size() || !hex(text[at]) || !hex(text[at + 1])) return false;
        at += 2;
        // i counts bytes from 0, so odd values mark the end of a pair. In the usual 8-4-4-4-12
        // form the hyphens follow i = 3, 5, 7 and 9; a hyphen after the last byte stays unread and
        // fails the final length test.
        if (at < text.size() && text[at] == '-' && i % 2 == 1 && i < 15) ++at;
    }
    if (braces) {
        if (at >= text.size() || text[at] != '}') return false;
        ++at;
    }
    return at == text.size();
}

// On false `out` is left as it was, and the caller has to find the type in another way.
bool pg_builtin_type(PgOid oid, PgType& out) {
    for (const auto& b : pg_values_builtins) {
        if (b.oid == oid) {
            out = PgType{b.kind, b.element, b.name};
            return true;
        }
    }
    return false;
}

Result<void> pg_render_param(const Json& value, const PgType& type, int index, std::string& out) {
    // The buffer may already hold other text; only what this call appends is searched for a NUL
    // below. After a failure the buffer can contain part of the value.
    std::size_t start = out.size();
    if (type.kind == PgKind::Array && value.is_array()) {
        BC_TRY(pg_values_render_array(value, type, index, out));
    } else {
        // Also takes a string given for an array type, which is passed on unchanged as a ready
        // array literal. A null must be handled before this call, because it has no text form
        // here.
        BC_TRY(pg_values_render_scalar(value, type, type.kind, index, out));
    }
    // libpq takes NUL-terminated texts and would cut the value there.
    if (std::memchr(out.data() + start, '\0', out.size() - start) != nullptr) {
        return fail("parameter ${} contains a NUL character, which the database cannot store", index);
    }
    return {};
}

Json pg_column_value(std::string_view text, const PgType& type) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    switch (type.kind) {
        // The server writes t or f; any other text reads as false.
        case PgKind::Bool: return text == "t" || text == "true";
        case PgKind::Int2:
        case PgKind::Int4:
        case PgKind::Int8: {
            std::int64_t v = 0;
            auto r = std::from_chars(begin, end, v);
            // Both tests are needed: from_chars stops without an error at the first character it
            // cannot use, so "12x" would otherwise become 12.
            if (r.ec == std::errc() && r.ptr == end) return v;
            return std::string(text);
        }
        case PgKind::Oid: {
            std::uint64_t v = 0;
            auto r = std::from_chars(begin, end, v);
            if (r.ec == std::errc() && r.ptr == end) return v;
            return std::string(text);
        }
        case PgKind::Numeric: {
            std::int64_t v = 0;
            auto r = std::from_chars(begin, end, v);
            // A whole numeric stays an exact integer. "12.50" stops at the point and falls through
            // to become the double 12.5, as does a whole number too large for an int64.
            if (r.ec == std::errc() && r.ptr == end) return v;
            [[fallthrough]];
        }
        case PgKind::Float4:
        case PgKind::Float8: {
            double d = 0;
            auto r = std::from_chars(begin, end, d);
            // NaN and the infinities parse but have no JSON number, so they are returned as text,
            // as is a value outside the range of a double.
            if (r.ec == std::errc() && r.ptr == end && std::isfinite(d)) return d;
            return std::string(text);
        }
        case PgKind::Json:
        case PgKind::Jsonb: {
            auto parsed = json::parse(text);
            if (parsed) return std::move(*parsed);
            return std::string(text);
        }
        case PgKind::Array: {
            Json out;
            PgArrayReader reader(text, type.element);
            if (reader.read(out)) return out;
            return std::string(text);
        }
        default: return pg_column_string(text, type);
    }
}

// These are the kinds that pg_column_value sends to its default case, so their columns hold
// strings without exception. Keep the two in step: a kind that gets its own case there must not be
// listed here.
bool pg_column_is_string(const PgType& type) {
    switch (type.kind) {
        case PgKind::Text:
        case PgKind::Uuid:
        case PgKind::Enum:
        case PgKind::Timestamptz:
        case PgKind::Timestamp:
        case PgKind::Vector: return true;
        default: return false;
    }
}

std::string pg_column_string(std::string_view text, const PgType& type) {
    std::string scratch;
    const std::string_view out = pg_column_string_text(text, type, scratch);
    // The text was converted into scratch, so scratch is returned without another copy. Otherwise
    // the view still points at the caller's bytes and has to be copied.
    if (out.data() == scratch.data()) return scratch;
    return std::string(out);
}

// The result views either `text` or `scratch`, so it is valid only while both are alive and
// unchanged. `scratch` is left alone when no conversion is needed.
std::string_view pg_column_string_text(std::string_view text, const PgType& type, std::string& scratch) {
    switch (type.kind) {
        case PgKind::Timestamptz: pg_rfc3339_into(text, scratch); return scratch;
        case PgKind::Timestamp:
            // Converts the plain form only: "2026-12-15 20:52:04" is exactly 19 characters and
            // gets a T at index 10. "infinity", years of more than four digits and dates ending in
            // " BC" stay as they are.
            if (text.size() >= 19 && text[4] == '-' && text[10] == ' ' &&
                text.find(' ', 11) == std::string_view::npos) {
                scratch.assign(text);
                scratch[10] = 'T';
                return scratch;
            }
            return text;
        default: return text;
    }
}

std::string pg_rfc3339(std::string_view text) {
    std::string out;
    pg_rfc3339_into(text, out);
    return out;
}

// `text` must not be a view of `out`, because the reserve below can move that buffer before the
// text is copied. A text that is not in the expected form is copied unchanged.
void pg_rfc3339_into(std::string_view text, std::string& out) {
    using namespace std::string_view_literals;
    constexpr auto npos = std::string_view::npos;
    // "YYYY-MM-DD HH:MM:SS[.ffffff]±hh[:mm[:ss]]"
    std::size_t sign = npos;
    // 22 is the 19 characters up to the seconds plus the shortest offset, such as +00. A second
    // space marks a BC date, which is left alone.
    if (text.size() >= 22 && text[4] == '-' && text[10] == ' ' && text.find(' ', 11) == npos) {
        // The search starts after the seconds so that the hyphens of the date are not taken for
        // the sign.
        sign = text.find_first_of("+-"sv, 19);
    }
    const std::size_t offset_len = sign == npos ? 0 : text.size() - sign;
    // Seconds in an offset have no RFC 3339 form.
    if (offset_len != 3 && offset_len != 6) {
        out.assign(text);
        return;
    }
    const std::string_view offset = text.substr(sign);
    // With room for "+00:00", the form of UTC that the live pools write.
    out.reserve(sign + 6);
    // For "2026-12-15 20:52:04.5+02" the sign is at 21, so the first 21 characters are kept, T
    // replaces the space, and the short offset is completed to +02:00.
    out.assign(text.substr(0, sign));
    out[10] = 'T';
    if (offset == "+00"sv || offset == "+00:00"sv) {
        out += 'Z';
    } else {
        out.append(offset);
        if (offset_len == 3) out.append(":00"sv);
    }
}

}  // namespace bc::plugins::db::connection
