#pragma once

// Unguessable tokens for web views' bridge URLs.

#include <string>

#include "util/failure.hpp"

namespace bc::platform::shell {

// 32 bytes from the kernel's random source (getrandom), as 64 lower-case hex
// digits. Fails only when the kernel gives no randomness.
Result<std::string> random_token();

}  // namespace bc::platform::shell
