#pragma once

// Conversions between JSON values and PostgreSQL's text forms, by type.
// Internal to the connection library.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::connection {

using PgOid = unsigned int;

// The most bytes of a refused parameter a failure text quotes whole.
inline constexpr std::size_t pg_max_quoted_bytes = 256;
// The server's longest enum label (NAMEDATALEN - 1).
inline constexpr std::size_t pg_max_enum_label_bytes = 63;

// Whether the server's uuid input takes `text`.
bool pg_uuid_text(std::string_view text);

enum class PgKind {
    Bool,
    Int2,
    Int4,
    Int8,
    Oid,
    Float4,
    Float8,
    Numeric,
    Json,
    Jsonb,
    Timestamptz,
    Timestamp,
    Vector,
    // Given and read as text; a parameter is checked against the server's
    // own input rules first (below), so that a value it would refuse never
    // reaches it, nor its log.
    Uuid,
    Enum,
    // Values given and read as text only (text, varchar, dates, ...).
    Text,
    Array,
};

struct PgType {
    PgKind kind = PgKind::Text;
    // For arrays, the kind of the elements (never Array).
    PgKind element = PgKind::Text;
    // Shown in errors: "int4", "text[]", an enum's name.
    std::string name;
};

// The built-in types this library knows by OID; false for any other OID (enums,
// domains, extension types), which the connection looks up in pg_type.
bool pg_builtin_type(PgOid oid, PgType& out);

// Renders `value` as the text form of `type` for parameter $`index` into `out`.
// Null values are the caller's business (SQL NULL). Fails with the reason.
// A text the server's input function would refuse fails here with the
// server's own message, so callers see the same error without the statement
// being sent: for uuid anything but its forms (32 hexadecimal digits, a
// hyphen allowed after any group of four but the last, optionally in
// braces), 'invalid input syntax for type uuid: "<text>"'; for an enum a text
// longer than any label can be, 'invalid input value for enum <name>:
// "<text>"'. A text of more than pg_max_quoted_bytes bytes is quoted as its
// util::text::log_excerpt.
Result<void> pg_render_param(const Json& value, const PgType& type, int index, std::string& out);

// The JSON form of a non-null column value.
Json pg_column_value(std::string_view text, const PgType& type);

// Whether every non-null value of `type` is a JSON string in pg_column_value
// (text types, timestamps, vectors), and that string.
bool pg_column_is_string(const PgType& type);
std::string pg_column_string(std::string_view text, const PgType& type);
// pg_column_string's text without a copy where it is the server's text
// as it came; otherwise written into `scratch` and viewed there.
std::string_view pg_column_string_text(std::string_view text, const PgType& type, std::string& scratch);

// "2026-12-15 20:52:04.123456+00" -> "2026-12-15T20:52:04.123456Z"; texts it
// cannot map (infinity, BC years, years past 9999) come back unchanged.
std::string pg_rfc3339(std::string_view text);
// pg_rfc3339 into `out` (replaced, its room reused).
void pg_rfc3339_into(std::string_view text, std::string& out);

}  // namespace bc::plugins::db::connection
