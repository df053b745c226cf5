/*
 * Splits an http or https URL with Boost.URL's RFC 3986 parser, then rebuilds it as a displayable
 * origin plus a tail in two spellings, escaped and decoded. The origin passes through the CEF
 * security formatter, while path, query and fragment are joined in format_url. presentation_json
 * serializes that result and turns a refusal into JSON null.
 */
#include "plugins/browser/url_presentation.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/cef/url_display/url_display.hpp"

namespace bc::plugins::browser::url_presentation {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

}  // namespace

std::string decode_component(std::string_view text) {
    return platform::cef::cef_uridecode(text, true, platform::cef::unescape_rule::kNormal);
}

std::optional<BrowserUrlPresentation> format_url(std::string_view url) {
    if (url.size() > platform::cef::kMaxUrlDisplayInputBytes) return std::nullopt;
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& view = *parsed;
    const std::string scheme = ascii_lower(view.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!view.has_authority() || view.encoded_host().empty()) return std::nullopt;
    std::string origin_text = scheme + "://" + std::string(view.encoded_host_and_port());
    const std::string origin = platform::cef::cef_format_url_for_security_display(origin_text);
    if (origin.empty()) return std::nullopt;
    BrowserUrlPresentation out;
    out.origin = origin;
    const std::string path = view.encoded_path().empty() ? std::string("/") : std::string(view.encoded_path());
    out.encoded_tail = path;
    out.readable_tail = decode_component(path);
    // Presence is tested rather than length: "/a?" keeps its bare "?", while "/a" gets none.
    if (view.has_query()) {
        const std::string query(view.encoded_query());
        out.encoded_tail += "?" + query;
        // Each piece is decoded on its own after the split, so a decoded character cannot shift
        // where the query begins.
        out.readable_tail += "?" + decode_component(query);
    }
    if (view.has_fragment()) {
        const std::string fragment(view.encoded_fragment());
        out.encoded_tail += "#" + fragment;
        out.readable_tail += "#" + decode_component(fragment);
    }
    return out;
}

Json presentation_json(std::string_view url) {
    const auto presentation = format_url(url);
    return presentation ? json::write(*presentation) : Json(nullptr);
}

}  // namespace bc::plugins::browser::url_presentation
