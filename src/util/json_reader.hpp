#pragma once

// The one builder of JSON values from text. Everything read from outside goes
// through it (bc::json::parse, bc::json::parse_keep_duplicates), so every
// reader gets the same bounds:
// - nesting deeper than max_json_depth is refused before any value is built,
//   so no later recursive walk (copy, compare, write, record read) can run
//   out of stack;
// - the time is linear in the text's size, however wide an object is: the
//   keys of each open object are indexed while it is read.
// Pure; any thread.

#include <cstddef>
#include <string_view>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::json {

// Arrays and objects open at once, at most.
inline constexpr std::size_t max_json_depth = 512;

enum class DuplicateKeys {
    // A key written twice keeps its first position and its last value (what
    // the library's own parser gives).
    LastWins,
    // Every member is kept as written, repeats included, for readers that
    // refuse them by name.
    Keep,
};

// Failures: "JSON nested deeper than 512 levels", or the library's parse
// error text ("[json.exception.parse_error.101] parse error at line 1, ...").
Result<Json> read_json_text(std::string_view text, DuplicateKeys duplicates);

// Whether the text's arrays and objects nest at most `limit` deep (brackets
// inside strings do not count). Linear, no allocation: a check before a
// parser that would otherwise build (or recurse into) whatever it is given.
bool json_depth_within(std::string_view text, std::size_t limit);

}  // namespace bc::json
