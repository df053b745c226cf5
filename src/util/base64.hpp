#pragma once

// Base64 (RFC 4648) in its two alphabets, with one strict decoder: a text
// decodes only when it is the one encoding of its bytes (no stray
// characters, no missing or misplaced padding, no non-zero trailing bits).
// Pure functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::util::base64 {

// "+" and "/", padded with "=".
std::string encode(std::string_view bytes);
// encode() written after what `out` holds (one buffer for a prefix and the
// text, as a data URL needs).
void encode_append(std::string& out, std::string_view bytes);
// "-" and "_", without padding.
std::string encode_url(std::string_view bytes);

enum class Alphabet : std::uint8_t { Standard, UrlSafe };
enum class Padding : std::uint8_t {
    // The text is a whole number of 4-character groups, "=" filling the last.
    Required,
    // No "=" at all; the last group may be short.
    Absent,
};

// The bytes of `text`. Fails with "invalid character {} at offset {}",
// "invalid padding at offset {}", "missing padding", "invalid length" (a
// last group of one character) or "non-zero trailing bits at offset {}".
Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding);
// decode() written after what `out` holds (straight into the buffer that is
// sent on); on failure `out` is left as it was.
Result<void> decode_append(std::string& out, std::string_view text, Alphabet alphabet, Padding padding);

// The decoded size of `text_size` characters, at most (before decoding).
constexpr std::uint64_t decoded_bound(std::uint64_t text_size) { return (text_size + 3) / 4 * 3; }

}  // namespace bc::util::base64
