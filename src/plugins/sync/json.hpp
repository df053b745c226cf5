#pragma once

// The canonical JSON form of server sync and the typed readers of JSON rows.
// The canonical form has no white space, object members sorted by the bytes
// of their keys at every depth, integers in plain decimal and doubles in
// their shortest round-trip digits (a whole double keeps ".0"), so two equal
// values always give the same text and hash whatever order their members
// were stored in. The hashes persist in the outbox: the form must never
// change. Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync {

// The canonical text of `value`.
std::string stable_json_string(const Json& value);

// Where the canonical text of a top-level member's value lies within the
// text of its object.
struct CanonicalMemberSpan {
    std::string_view name;
    std::size_t offset = 0;
    std::size_t size = 0;
    bool found = false;
};
// stable_json_string into `out`, each span filled in for its member (left
// unfound when the value is no object or has no such member); false, `out`
// unusable, when the value cannot be written.
bool stable_json_string_with_spans(const Json& value, std::string& out, std::span<CanonicalMemberSpan> spans);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of the canonical
// text, fed to the digest as it is produced (never built whole).
std::string canonical_json_hash(const Json& value);
// The same hash of a text already in the canonical form.
std::string canonical_text_hash(std::string_view canonical_text);

// The text of string member `name`; "missing or invalid string field {}".
Result<std::string> string_field(const Json& object, std::string_view name);

// The text of a non-empty string, else nothing.
std::optional<std::string> nullable_string(const Json* value);

// true, or one of the strings "t", "T", "true", "TRUE".
bool is_truthy_bool(const Json* value);

// The names of a text-array column, given as a PostgreSQL array literal
// ("{a,b}") or a JSON array (its strings).
std::vector<std::string> text_array(const Json* value);

// The "id" texts of rows, in order: "restored sync row must be an object",
// or the string_field error for id.
Result<std::vector<std::string>> row_ids(const std::vector<Json>& rows);

// JSON text read as json::parse reads it, for the texts the database writes
// (json and jsonb values) on hot paths; nothing when the text holds anything
// this reader leaves to json::parse (\u escapes, invalid UTF-8, a number
// past a double's range, a key written twice, a value deeper than 32 levels
// or wider than 64 entries, any fault).
std::optional<Json> parse_database_json(std::string_view text);

// A stored value: a JSON string is parsed as JSON text (a failure under
// "failed to parse stored JSON"); anything else is copied.
Result<Json> json_or_parse(const Json& value);

}  // namespace bc::plugins::db::sync
