#pragma once

// Random identifiers.
//
// Threads: any; each thread has its own generator.

#include <string>

namespace bc::uuid {

// A random (version 4, RFC 4122 variant) UUID in its lower-case text form.
// Seeded from the system's random device; unique, not secret.
std::string new_v4();

}  // namespace bc::uuid
