#pragma once

// Full Unicode lower-casing from ICU's tables, shared by the database search
// and the folder search. Pure functions; any thread.

#include <string>
#include <string_view>

namespace bc::util::text {

// The full lower-case mapping of one character (one or two characters).
std::u32string lower_char(char32_t c);

// `text` lower-cased character by character; invalid UTF-8 sequences become
// U+FFFD first.
std::string to_lower_utf8(std::string_view text);

}  // namespace bc::util::text
