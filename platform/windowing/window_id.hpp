#pragma once

// A window's number on the window server, for code that names windows
// without talking to the server (server.hpp is the server itself).

#include <cstdint>

namespace bc::platform::windowing {

using WindowId = std::uint64_t;

}  // namespace bc::platform::windowing
