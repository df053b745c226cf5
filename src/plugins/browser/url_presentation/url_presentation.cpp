/*
 * Reads a page address the way a browser does and produces its display form. read_special_url
 * cleans the text, cuts it into scheme, host with port, path, query and fragment, and escapes the
 * last three through append_encoded. format_url then hands scheme and host to the CEF formatter
 * for the origin and joins the other pieces into an encoded and a decoded tail. A refusal at
 * either stage travels up as an empty optional, which presentation_json writes as null.
 */
#include "plugins/browser/url_presentation/url_presentation.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/cef/url_display/url_display.hpp"

namespace bc::plugins::browser::url_presentation {
namespace {

// The pieces of an http or https URL as a browser's address bar reads them
// (the WHATWG reading), not as RFC 3986 does: such a reading refuses Unicode
// hosts, spaces and backslashes that every browser accepts.
struct SpecialUrl {
    std::string scheme;
    std::string host_and_port;  // host as written, ":port" only when not the default
    std::string path;           // percent-encoded, dot segments resolved, at least "/"
    // Empty optional means no "?" at all, while an empty string means a bare one: "/a" and "/a?"
    // stay distinct in the tail. The fragment follows the same rule with "#".
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

enum class EncodeSet { Path, Query, Fragment };

// "%" is in none of the sets, so escapes already present are not escaped twice: "%20" stays "%20",
// and a malformed "%zz" also passes unchanged. Bytes above 0x7E are escaped one by one, which
// turns "é" (C3 A9) into "%C3%A9".
bool must_encode(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>') return true;
    switch (set) {
        case EncodeSet::Path:
            // Chromium also escapes "|" and "^" in a path, which the URL
            // Standard leaves as they are; the tail shows what the address
            // bar would.
            return c == '#' || c == '?' || c == '`' || c == '{' || c == '}' || c == '|' || c == '^';
        case EncodeSet::Query: return c == '#' || c == '\'';
        case EncodeSet::Fragment: return c == '`';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and the shift below would
        // index before the start of hex; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        if (must_encode(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += ch;
        }
    }
}

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool is_double_dot(std::string_view segment) {
    // The four spellings accepted below are 2, 4 or 6 characters long, so other segments are
    // dismissed without building a string.
    if (segment.size() != 2 && segment.size() != 4 && segment.size() != 6) return false;
    std::string folded;
    for (const char c : segment) folded += lower(c);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The path after the host, with "\" read as "/", each segment encoded and the
// dot segments resolved.
std::string read_path(std::string_view raw) {
    std::vector<std::string> segments;
    if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
    while (true) {
        const auto end = raw.find_first_of("/\\");
        const std::string_view segment = raw.substr(0, end);
        const bool last = end == std::string_view::npos;
        if (is_double_dot(segment)) {
            // ".." at the root has nothing to remove and is ignored: "/%2e%2E/x" becomes "/x".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the very end leaves an empty segment, which keeps the trailing
            // slash: "/a/./b/." becomes "/a/b/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            append_encoded(encoded, segment, EncodeSet::Path);
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        raw.remove_prefix(end + 1);
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path.empty() ? std::string("/") : path;
}

std::optional<SpecialUrl> read_special_url(std::string_view url) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // anywhere are dropped.
    while (!url.empty() && is_c0_or_space(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
    // rest, authority, host and port below are views into this string, so it must not change once
    // they are taken; the returned pieces are copies.
    std::string text;
    text.reserve(url.size());
    for (const char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    const auto colon = text.find(':');
    // The first colon ends the scheme. In "a.test:8080" the text before it has only legal scheme
    // characters, yet it is refused further down for being neither http nor https.
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    SpecialUrl out;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        out.scheme += lower(c);
    }
    if (out.scheme != "http" && out.scheme != "https") return std::nullopt;

    // Any number of slashes of either kind, even none, may follow the colon: "http:a.test/x" and
    // "http:\\a.test\x" both lead to host "a.test" and path "/x".
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // Credentials never reach the display form.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    // Colons inside an IPv6 literal are not port separators. In "[::1]" the last colon comes
    // before the bracket, so there is no port; in "[::1]:8080" it comes after and splits the two.
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty()) return std::nullopt;
    out.host_and_port = std::string(host);
    if (!port.empty()) {
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole port must be digits and fit the range: "80x" stops early, 65536 exceeds the
        // limit, and a number too large for 32 bits sets ec. Leading zeros vanish on output,
        // "08080" giving ":8080".
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
        const std::uint32_t default_port = out.scheme == "https" ? 443 : 80;
        if (value != default_port) out.host_and_port += ":" + std::to_string(value);
    }

    // The fragment has to be cut before the query, because a "?" after the first "#" belongs to
    // it: "/a?b#c?d#e" gives path "/a", query "b" and fragment "c?d#e".
    const auto fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        out.fragment.emplace();
        append_encoded(*out.fragment, rest.substr(fragment_at + 1), EncodeSet::Fragment);
        rest = rest.substr(0, fragment_at);
    }
    const auto query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        out.query.emplace();
        append_encoded(*out.query, rest.substr(query_at + 1), EncodeSet::Query);
        rest = rest.substr(0, query_at);
    }
    out.path = read_path(rest);
    return out;
}

}  // namespace

std::string decode_component(std::string_view text) {
    return platform::cef::cef_uridecode(text, true, platform::cef::unescape_rule::kNormal);
}

std::optional<BrowserUrlPresentation> format_url(std::string_view url) {
    // Measured on the raw input, before trimming, so an oversized text is refused without being
    // copied or scanned.
    if (url.size() > platform::cef::kMaxUrlDisplayInputBytes) return std::nullopt;
    const auto parsed = read_special_url(url);
    if (!parsed) return std::nullopt;
    // The engine turns the host to its ASCII form and decides whether the
    // Unicode form is safe to show.
    const std::string origin =
        platform::cef::cef_format_url_for_security_display(parsed->scheme + "://" + parsed->host_and_port);
    if (origin.empty()) return std::nullopt;
    BrowserUrlPresentation out;
    out.origin = origin;
    out.encoded_tail = parsed->path;
    // The pieces are decoded separately and the "?" and "#" between them added afterwards, so the
    // boundaries come from the parse and not from decoded text.
    out.readable_tail = decode_component(parsed->path);
    if (parsed->query) {
        out.encoded_tail += "?" + *parsed->query;
        out.readable_tail += "?" + decode_component(*parsed->query);
    }
    if (parsed->fragment) {
        out.encoded_tail += "#" + *parsed->fragment;
        out.readable_tail += "#" + decode_component(*parsed->fragment);
    }
    return out;
}

// Every refusal by format_url, whatever its cause, comes out as the same JSON null.
Json presentation_json(std::string_view url) {
    const auto presentation = format_url(url);
    return presentation ? json::write(*presentation) : Json(nullptr);
}

}  // namespace bc::plugins::browser::url_presentation
