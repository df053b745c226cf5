#pragma once

// The origin of a web address as browsers serialise it ("https://host" or
// "http://host:port"): what a tab's messenger channel is pinned to and what
// the engine reports for the document that sent a page message. Pure; any
// thread.

#include <optional>
#include <string>
#include <string_view>

namespace bc::plugins::browser::scripts::telegram {

// Scheme and host in lower case, the host of a domain in its IDNA ASCII
// ("xn--") form and of an address canonical, the scheme's default port left
// out, no user information, path, query or fragment. Nothing for an address
// that is not absolute http or https with a valid host (a page on such an
// address has an opaque origin that matches nothing).
std::optional<std::string> web_origin(std::string_view url);

}  // namespace bc::plugins::browser::scripts::telegram
