#include "plugins/browser/scripts/telegram/origin.hpp"

#include "platform/cef/url_display/url_display.hpp"

namespace bc::plugins::browser::scripts::telegram {

std::optional<std::string> web_origin(std::string_view url) {
    // The engine reports a sender's origin with its host in ASCII (IDNA), so
    // the pin is read the way the engine reads the address it loads.
    std::string origin = platform::cef::http_origin_ascii(url);
    if (origin.empty()) return std::nullopt;
    return origin;
}

}  // namespace bc::plugins::browser::scripts::telegram
