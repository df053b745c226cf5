#pragma once

// Absolute URLs as launch links read them, parsed with WHATWG-like leniency
// over an RFC 3986 parser: leading and trailing C0 controls and spaces are
// dropped, tabs and line breaks removed, and characters that browsers accept
// unescaped (non-ASCII, space, quotes, angle brackets, braces, ...) are
// percent-encoded before parsing. The scheme comes out in lower case; the host
// is kept as written, so compare it with host_is.
//
// Plain values, no shared state: callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::relaunch::url {

// One pair of the query, form-decoded: percent escapes decoded, "+" read as a
// space, ill-formed UTF-8 replaced by U+FFFD.
struct QueryPair {
    std::string name;
    std::string value;

    friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

class ParsedUrl {
public:
    // Parses an absolute URL (one with a scheme). Text that is not valid UTF-8
    // or does not parse gives nothing.
    static std::optional<ParsedUrl> parse(std::string_view text);

    // Lower case, e.g. "https", "brindlecourt".
    const std::string& scheme() const { return m_scheme; }
    // The host as written (percent escapes kept), or nothing when the URL has
    // no authority ("brindlecourt:exit").
    const std::optional<std::string>& host() const { return m_host; }
    // Whether the host equals `name` regardless of ASCII letter case.
    bool host_is(std::string_view name) const;
    // The query's pairs in order; empty without a query.
    const std::vector<QueryPair>& query() const { return m_query; }
    // The value of the first pair whose name equals `name` exactly and whose
    // value is not empty; pairs with an empty value are skipped.
    std::optional<std::string> param(std::string_view name) const;

private:
    std::string m_scheme;
    std::optional<std::string> m_host;
    std::vector<QueryPair> m_query;
};

// The normalised serialisation of an absolute "http" or "https" URL with a
// non-empty host: scheme and host in lower case, the default port dropped, dot
// segments removed, an empty path written as "/" (a bare origin gains "/"),
// query and fragment kept. Anything else (another scheme, a relative
// reference, no host, text that does not parse) gives nothing.
std::optional<std::string> web_address(std::string_view text);

// The web origin of an "http" or "https" URL as web_address normalises it:
// "scheme://host[:port]" (lower case, the default port dropped). Nothing where
// web_address gives nothing.
std::optional<std::string> web_origin(std::string_view text);

// Whether the parsed URL's scheme is "http" or "https".
bool is_web_scheme(std::string_view scheme);

}  // namespace bc::relaunch::url
