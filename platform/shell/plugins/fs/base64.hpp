#pragma once

// Standard base64 (RFC 4648, with padding): how file bytes cross the JSON
// bridge. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::shell::fs {

std::string base64_encode(std::string_view bytes);

// The bytes of padded base64 text; fails with "data is not valid base64".
Result<std::string> base64_decode(std::string_view text);

// The decoded size of `text_size` characters of padded base64, at most.
constexpr std::uint64_t base64_decoded_bound(std::uint64_t text_size) { return text_size / 4 * 3; }

}  // namespace bc::platform::shell::fs
