#pragma once

// Keeps credentials out of error reports. A small, fixed set of rules,
// applied in this order to a text:
//   1. Bearer tokens: "Bearer <token>" (any case) becomes "Bearer [redacted]".
//   2. http(s) URLs (any case of the scheme): a password in the user part
//      ("https://user:pw@host") becomes "[redacted]"; the query after "?"
//      becomes "?[redacted]" and a fragment after "#" becomes "#[redacted]".
//   3. Key-value pairs whose key contains "password", "passwd", "secret" or
//      "token" (any case), written "key=value", "key: value" or as JSON
//      ("\"key\": \"value\""): the value becomes "[redacted]" (a quoted value
//      keeps its quotes). An unquoted value runs to white space or one of
//      & , ; ) ] } " ' < >.
// Redacting a text twice gives the same text. Over-redaction (a word that
// merely follows "token:") is accepted as the price of never leaking one.

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace bc::monitoring {

inline constexpr std::string_view redacted_text = "[redacted]";

std::string redact_secrets(std::string_view text);

// Redacts every string in a JSON value; a string member whose key would be a
// secret key under rule 3 becomes "[redacted]" whole. Keys stay as they are.
void redact_json_strings(Json& value);

}  // namespace bc::monitoring
