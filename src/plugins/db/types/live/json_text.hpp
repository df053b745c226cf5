#pragma once

// The compact JSON text that the front end receives for live values, with the
// number form it relies on (nlohmann's own writer differs: it writes 1e15 as
// 1e+15 and 0.00001 as 1e-05).

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace bc::plugins::db::types::live {

// The shortest digits that read back to the same double. Positional when the
// first significant digit's decimal exponent E is within -5..15 (3.0, 12.5,
// 0.00001, 1000000000000000.0), otherwise scientific with an explicit
// exponent sign and no leading zeros (1e+16, 1e-6, 1.5e-7). Zero is 0.0 or
// -0.0; a non-finite value is null.
std::string format_json_number(double value);

// `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r, the
// other characters below 0x20 as \u00xx (lower-case hex), all else raw but
// invalid UTF-8, which is replaced as json::dump replaces it.
void append_json_string(std::string& out, std::string_view text);

// Compact text of a plain JSON value: floats as format_json_number, integers
// as integers, members in their stored order.
std::string to_json_text(const Json& value);

}  // namespace bc::plugins::db::types::live
