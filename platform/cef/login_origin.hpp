#pragma once

#include <string_view>

namespace bc::platform::cef {

// Whether logins are kept and filled for a web origin ("scheme://host[:port]"):
// https, or http on a loopback host (127.0.0.0/8, [::1], localhost).
bool is_login_origin(std::string_view origin);

}  // namespace bc::platform::cef
