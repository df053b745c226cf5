/*
 * Reads addresses as a browser would take them, using Boost.URL's strict parser. Text first goes
 * through url_prepare, which escapes or drops what that parser refuses. ParsedUrl::parse then
 * copies out scheme, host and decoded query pairs for lookups, while web_address returns a
 * normalized http or https address, which web_origin cuts down to scheme, host and port. Refused
 * input and exceptions both end as an empty optional.
 */
#include "util/url/url.hpp"

#include <cstdint>
#include <exception>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/text.hpp"

namespace bc::relaunch::url {
namespace {

namespace urls = boost::urls;

char url_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool url_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte must be unsigned: a negative char would index before the table. 0xD0 becomes "%D0".
void url_append_escape(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

// Characters a browser takes unescaped in a path, query or fragment but an
// RFC 3986 parser refuses.
bool url_needs_escape_outside_authority(char c) {
    switch (c) {
        case ' ':
        case '"':
        case '<':
        case '>':
        case '`':
        case '{':
        case '}':
        case '|':
        case '^':
        case '[':
        case ']': return true;
        default: return false;
    }
}

bool url_scheme_char(char c, bool first) {
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Makes browser-style input acceptable to the RFC parser (see the header).
std::optional<std::string> url_prepare(std::string_view text) {
    // Checked first because bytes from 0x80 up are escaped one by one below, which would turn
    // broken UTF-8 into acceptable-looking escapes.
    if (!util::text::is_valid_utf8(text)) return std::nullopt;
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }

    std::size_t colon = 0;
    while (colon < input.size() && url_scheme_char(input[colon], colon == 0)) ++colon;
    // A scheme is required: "example.com/a" stops at the slash and is refused, while
    // "localhost:80" passes here with "localhost" as its scheme.
    if (colon == 0 || colon >= input.size() || input[colon] != ':') return std::nullopt;

    std::size_t authority_begin = colon + 1;
    std::size_t authority_end = authority_begin;
    // Without "//" the authority range stays empty, so everything after the colon gets the path
    // rules. The position is at most input.size(), which compare accepts.
    if (input.compare(authority_begin, 2, "//") == 0) {
        authority_begin += 2;
        authority_end = input.find_first_of("/?#", authority_begin);
        if (authority_end == std::string::npos) authority_end = input.size();
    }

    std::string out;
    out.reserve(input.size() + 16);
    bool in_fragment = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            url_append_escape(out, byte);
            continue;
        }
        const bool in_authority = i >= authority_begin && i < authority_end;
        if (i <= colon || in_authority) {
            out.push_back(c);
            continue;
        }
        if (c == '#') {
            if (in_fragment) {
                url_append_escape(out, byte);
            } else {
                in_fragment = true;
                out.push_back(c);
            }
        } else if (c == '%' && !(i + 2 < input.size() && url_is_hex(input[i + 1]) && url_is_hex(input[i + 2]))) {
            // A lone "%" stands for itself.
            url_append_escape(out, byte);
        } else if (url_needs_escape_outside_authority(c)) {
            url_append_escape(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A domain a browser would refuse once its escapes are decoded.
bool url_forbidden_host(std::string_view host) {
    // Expects the decoded host, so "a%2Fb" arrives as "a/b" and is refused. Bytes from 0x80 up
    // pass.
    for (char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
        switch (c) {
            case '#':
            case '%':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '^':
            case '|': return true;
            default: break;
        }
    }
    return false;
}

// An empty string gives 0, so callers must test for it themselves. Checking the range at each
// digit keeps the value from overflowing, however long the input.
std::optional<std::uint32_t> url_port_number(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return value;
}

}  // namespace

// Compares exactly, so the scheme must already be in lower case.
bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
    // Must outlive the parse result below, which is a view into this string; what goes into the
    // returned object is copied.
    const std::optional<std::string> prepared = url_prepare(text);
    if (!prepared) return std::nullopt;
    try {
        const auto parsed = urls::parse_uri(*prepared);
        if (!parsed) return std::nullopt;
        const urls::url_view& view = *parsed;
        ParsedUrl out;
        for (char c : view.scheme()) out.m_scheme.push_back(url_ascii_lower(c));
        if (view.has_authority()) out.m_host = std::string(view.encoded_host());
        if (view.has_query()) {
            // The option makes "+" decode to a space, so "q=a+b" gives "a b".
            for (const auto& pair : view.params(urls::encoding_opts(true))) {
                // "a&&b": the empty piece between the ampersands is no pair.
                if (pair.key.empty() && !pair.has_value) continue;
                // An escape such as %FF can decode to bytes that are not UTF-8, hence the
                // replacement.
                out.m_query.push_back({util::text::to_valid_utf8(pair.key), util::text::to_valid_utf8(pair.value)});
            }
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool ParsedUrl::host_is(std::string_view name) const {
    // Equal sizes make the indexing below valid. An unset host matches no name, not even an empty
    // one.
    if (!m_host || m_host->size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (url_ascii_lower((*m_host)[i]) != url_ascii_lower(name[i])) return false;
    }
    return true;
}

std::optional<std::string> ParsedUrl::param(std::string_view name) const {
    // Empty values are passed over: "q=&q=x" gives "x" for "q".
    for (const QueryPair& pair : m_query) {
        if (pair.name == name && !pair.value.empty()) return pair.value;
    }
    return std::nullopt;
}

std::optional<std::string> web_address(std::string_view text) {
    const std::optional<std::string> prepared = url_prepare(text);
    if (!prepared) return std::nullopt;
    try {
        const auto parsed = urls::parse_uri(*prepared);
        if (!parsed) return std::nullopt;
        urls::url address(*parsed);
        address.normalize_scheme();
        // A copy, since the edits below may change the buffer that scheme() points into.
        const std::string scheme(address.scheme());
        if (!is_web_scheme(scheme) || !address.has_authority()) return std::nullopt;
        if (address.encoded_host().empty()) return std::nullopt;
        // Only names are checked: an IPv6 host contains ":" and brackets, which the check refuses.
        if (address.host_type() == urls::host_type::name && url_forbidden_host(address.host())) {
            return std::nullopt;
        }
        address.normalize_authority();
        address.normalize_path();
        if (address.has_port()) {
            const std::optional<std::uint32_t> port = url_port_number(address.port());
            if (address.port().empty()) {
                address.remove_port();
            } else if (!port) {
                return std::nullopt;
            } else if ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443)) {
                address.remove_port();
            } else {
                // Writing the number back removes leading zeros, so 08080 becomes 8080. The cast
                // fits because url_port_number stops at 65535.
                address.set_port_number(static_cast<std::uint16_t>(*port));
            }
        }
        // set_encoded_path("/") writes "/./" here; making the empty path absolute gives "/".
        if (address.encoded_path().empty()) address.set_path_absolute(true);
        return std::string(address.buffer());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> web_origin(std::string_view text) {
    auto address = web_address(text);
    if (!address) return std::nullopt;
    const auto start = address->find("://") + 3;  // web_address always has one
    const auto path = address->find('/', start);
    if (path != std::string::npos) address->resize(path);
    // An origin has no user information.
    if (const auto at = address->rfind('@'); at != std::string::npos && at >= start)
        address->erase(start, at + 1 - start);
    return address;
}

}  // namespace bc::relaunch::url
