#include "plugins/browser/scripts/telegram/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace bc::plugins::browser::scripts::telegram {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower(c);
    return out;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& view = *parsed;
    const std::string scheme = lowered(view.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!view.has_authority()) return std::nullopt;
    // The host with IPv6 brackets kept, as the engine writes it.
    const auto host_and_port = view.encoded_host_and_port();
    const std::size_t port_part = view.has_port() ? view.port().size() + 1 : 0;
    const std::string host = lowered(host_and_port.substr(0, host_and_port.size() - port_part));
    if (host.empty()) return std::nullopt;
    std::string out = scheme + "://" + host;
    if (view.has_port() && !view.port().empty()) {
        const auto port = view.port_number();
        if (port == 0 && view.port().find_first_not_of('0') != std::string_view::npos) return std::nullopt;
        const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
        if (!default_port) out += ":" + std::to_string(port);
    }
    return out;
}

}  // namespace bc::plugins::browser::scripts::telegram
