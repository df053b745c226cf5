#include "plugins/auth/callback_page.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace bc::plugins::auth {

std::string callback_page(std::string_view issuer_url) {
    std::string target(issuer_url);
    while (target.ends_with('/')) target.pop_back();
    target += "/login/otp/done";
    std::string quoted;
    for (const char c : json::dump(Json(target))) {
        if (c == '<') {
            quoted += "\\u003c";
        } else if (c == '>') {
            quoted += "\\u003e";
        } else if (c == '&') {
            quoted += "\\u0026";
        } else {
            quoted += c;
        }
    }
    return fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>addEventListener(\"load\","
        "function(){{location.replace({})}})</script></body></html>",
        quoted);
}

}  // namespace bc::plugins::auth
