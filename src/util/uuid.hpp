#pragma once

// Random and name-based identifiers, and reading identifiers that come from
// outside.
//
// Threads: any; each thread has its own generator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::uuid {

// A random (version 4, RFC 4122 variant) UUID in its lower-case text form.
// Seeded from the system's random device; unique, not secret.
std::string new_v4();

// Reads a UUID in any of its usual text forms: hyphenated
// ("67e55044-10b1-426f-9247-bb680e5fe0c8"), simple (the 32 digits alone),
// braced ("{...}") or as a URN ("urn:uuid:..."), with digits of either case,
// and gives its canonical form: hyphenated, lower case. Fails with the reason
// ("invalid character: ...", "invalid length: ...", "invalid group count:
// ...", "invalid group length in group N: ..."), which never repeats the
// whole text.
Result<std::string> parse_canonical(std::string_view text);

// The sixteen bytes of a UUID, in network order.
using Bytes = std::array<std::uint8_t, 16>;

namespace detail {
consteval std::uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    throw "a UUID literal takes lower-case hexadecimal digits";
}
}  // namespace detail

// The bytes of a UUID written in canonical form, read while compiling: a
// malformed literal stops the build instead of failing at run time.
consteval Bytes bytes_of(std::string_view canonical) {
    if (canonical.size() != 36) throw "a UUID literal has 36 characters";
    Bytes out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (canonical[i] != '-') throw "a UUID literal has hyphens after 8, 12, 16 and 20 digits";
            continue;
        }
        const std::uint8_t digit = detail::hex_value(canonical[i]);
        out[at / 2] = static_cast<std::uint8_t>(at % 2 == 0 ? digit << 4 : out[at / 2] | digit);
        ++at;
    }
    return out;
}

// The name space of domain names (RFC 9562, appendix C).
inline constexpr Bytes dns_name_space = bytes_of("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// The name-based UUID of version 5 (SHA-1, RFC 9562) of `name`'s bytes under
// `name_space`, in its lower-case text form. The same pair always gives the
// same id. Fails only when libcrypto cannot compute the digest.
Result<std::string> new_v5(const Bytes& name_space, std::string_view name);

}  // namespace bc::uuid
