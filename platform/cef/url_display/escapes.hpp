#pragma once

// Reading percent escapes; shared by the display form and the decoder.

#include <cstddef>
#include <string_view>

namespace bc::platform::cef::escapes {

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the escape "%XX" (either hex case) at `at`, or -1 when none
// starts there.
inline int escaped_byte_at(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '%') return -1;
    const int high = hex_digit(text[at + 1]);
    const int low = hex_digit(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace bc::platform::cef::escapes
