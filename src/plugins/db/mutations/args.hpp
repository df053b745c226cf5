#pragma once

// Argument errors and the normal forms of a note's colour and text.
//
// Pure functions without state, callable from any thread. The normalisers
// never fail: a colour that cannot be understood becomes the default colour,
// and text beyond the limit is cut.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/types/mutation/canvas_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::args {

// The default note colour; also the column default of canvas_note.color.
inline constexpr std::string_view default_canvas_note_color = "#F7EECC";
// Characters (Unicode scalar values) a note may hold; the table checks the same.
inline constexpr std::size_t canvas_note_content_limit = 1500;
// The largest colour number (0xRRGGBB) that is taken as a colour.
inline constexpr double max_canvas_note_color_number = 16777215.0;

inline constexpr std::string_view non_empty_string_reason = "must be a non-empty string";

// The one argument error: "{field} {reason}", no cause. `field` is the JSON
// name as the front end sends it ("member.id" for a nested one).
std::unexpected<Failure> invalid(std::string_view field, std::string_view reason);

// The argument error for an empty text; only the length is looked at.
Result<void> require_non_empty(std::string_view field, std::string_view value);

// The argument error unless `value` is an RFC 3339 date-time with its offset
// ("2026-12-15T10:20:30.5Z", "...+03:00"): PostgreSQL would also take texts
// such as 'infinity', 'now' or 'epoch', which are no time the front end meant.
Result<void> require_rfc3339(std::string_view field, std::string_view value);

// "#" and the digits in upper case. The digits are not checked: callers pass
// ASCII hexadecimal digits only.
std::string normalize_hex(std::string digits);

// Every character twice, in order ("abc" -> "aabbcc").
std::string expand_hex3(std::string_view digits);

// The stored colour: "#RRGGBB" in upper case, or the default colour.
std::string normalize_canvas_note_color(const std::optional<types::mutation::CanvasNoteColorInput>& color);

// The stored note text: line endings as "\n", at most 1500 characters.
std::string normalize_canvas_note_content(const std::optional<std::string>& content);

}  // namespace bc::plugins::db::mutations::args
