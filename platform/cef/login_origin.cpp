/*
 * Accepts an https origin with something after the scheme, or an http origin whose host is
 * loopback once its port is cut off, and refuses a text that carries a path, query or fragment.
 */
#include "platform/cef/login_origin.hpp"

namespace bc::platform::cef {
namespace {

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    bool digit = false;
    for (const char c : host) {
        if (c == '.') {
            if (!digit) return false;
            ++dots;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    return dots == 3 && digit;
}

}  // namespace

bool is_login_origin(std::string_view origin) {
    if (origin.starts_with("https://"))
        return origin.size() > 8 && origin.find_first_of("/?#", 8) == std::string_view::npos;
    if (!origin.starts_with("http://")) return false;
    std::string_view host = origin.substr(7);
    if (host.find_first_of("/?#@") != std::string_view::npos) return false;
    // An IPv6 host has colons inside its brackets, so the port is looked for after the closing
    // one.
    if (host.starts_with('[')) {
        const auto end = host.find(']');
        if (end == std::string_view::npos) return false;
        const auto rest = host.substr(end + 1);
        return is_loopback_host(host.substr(0, end + 1)) && (rest.empty() || rest.starts_with(':'));
    }
    return is_loopback_host(host.substr(0, host.find(':')));
}

}  // namespace bc::platform::cef
