#pragma once

// Page messages as JSON. A page's JSON.stringify writes a lone surrogate
// (half of a pair, as a cut string leaves it) as an escape that the reader
// refuses; such escapes become U+FFFD, so that one broken title does not
// lose a whole chat list. Repeated keys are kept for the readers that
// refuse them by name. Pure; any thread.

#include <string>
#include <string_view>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::scripts::telegram {

// The text with every "\uXXXX" escape of an unpaired surrogate written as
// "\ufffd"; escapes of a valid pair and everything else left as they are.
std::string replace_lone_surrogates(std::string_view text);

// Parsed with repeated keys kept (json::parse_keep_duplicates), after
// replace_lone_surrogates when the text has any escape.
Result<Json> parse_page_json(std::string_view text);

}  // namespace bc::plugins::browser::scripts::telegram
