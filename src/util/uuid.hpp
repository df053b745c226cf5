#pragma once

// Random identifiers, and reading identifiers that come from outside.
//
// Threads: any; each thread has its own generator.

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

}  // namespace bc::uuid
