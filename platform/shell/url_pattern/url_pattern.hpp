#pragma once

// URL patterns as the http scope writes them: the URL Pattern standard's
// constructor-string form, parsed with no base URL and case-sensitive, in the
// subset the scope uses: literal text and "*" wildcards in each part
// ("https://*", "http://127.0.0.1:*/*"). Every other form (named groups,
// regular-expression groups, "{...}" groups, modifiers, user info, patterns
// without "//") is refused, so a pattern never means more than it reads.
//
// Before compiling, three parts are widened: a search or hash that is absent
// or empty becomes "*", and a path that is absent, empty or "/" becomes "*".
// A pattern names a host, so an absent port is the empty port, which matches
// only a URL on its scheme's default port. User name and password are "*".
// A "*" matches any text, the empty text included.
//
// Immutable values; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::shell {

// A parsed URL's parts as the matcher reads them: lower-case scheme (without
// ":") and host, an empty port for the scheme's default, search without "?"
// and hash without "#".
struct UrlParts {
    std::string_view protocol;
    std::string_view username;
    std::string_view password;
    std::string_view hostname;
    std::string_view port;
    std::string_view pathname;
    std::string_view search;
    std::string_view hash;
};

inline constexpr std::size_t max_url_pattern_length = 2048;

class UrlPattern {
public:
    enum class Part : std::uint8_t { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };

    // Fails with "invalid url pattern {text}: {why}".
    static Result<UrlPattern> parse(std::string_view text);

    bool matches(const UrlParts& url) const;

    // A part's pattern after widening, "*" for a wildcard (escapes removed).
    std::string part(Part which) const;

private:
    // Literal runs around the wildcards: {"a", "b"} is "a*b"; one run alone
    // is an exact text.
    struct Component {
        std::vector<std::string> runs;
        bool matches(std::string_view text) const;
    };
    std::array<Component, 8> m_parts;
};

}  // namespace bc::platform::shell
