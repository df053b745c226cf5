/*
 * Compiles a URL pattern string into eight per-part matchers and tests already parsed URLs against
 * them. Parsing first undoes backslash escapes into units that remember whether they were escaped,
 * then finds scheme, host and port, and last cuts path, search and hash. The escape mark has to
 * survive until the parts are built, since an escaped delimiter or star is plain text there. Each
 * part ends as literal runs split at its wildcards, and a URL matches when each of its parts
 * matches.
 */
#include "platform/shell/url_pattern/url_pattern.hpp"

#include <expected>
#include <optional>

namespace bc::platform::shell {
namespace {

// One character of the pattern; an escaped one is always literal.
struct Unit {
    char c;
    bool escaped;
    // False for an escaped character, so a syntax test made through this does not take "\*" for a
    // wildcard.
    bool is(char x) const { return !escaped && c == x; }
};

using Units = std::vector<Unit>;

// Bytes from 0x80 up count, so a name in UTF-8 is caught too. Digits do not, which lets the colon
// of ":8080" pass as a port separator.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The index of the first unescaped unit in [from, to) that is one of the characters in `any`.
// Callers that need an end position turn nullopt into one with value_or.
std::optional<std::size_t> find_unit(const Units& units, std::size_t from, std::size_t to, std::string_view any) {
    for (std::size_t i = from; i < to; ++i) {
        if (!units[i].escaped && any.find(units[i].c) != std::string_view::npos) return i;
    }
    return std::nullopt;
}

// Expects a lower-case scheme. An unknown one gives the empty text, which parse reads as "no
// default port".
std::string_view default_port_for(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

// The pattern's characters with their escapes undone, each marked whether it
// was escaped; the refusal's reason for a syntax this matcher does not take.
std::expected<Units, std::string_view> read_pattern_units(std::string_view text) {
    Units units;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 1 == text.size()) return std::unexpected("it ends with a lone backslash");
            // Steps over the backslash and takes the next byte, whatever it is, so a doubled
            // backslash becomes one literal backslash.
            units.push_back({text[++i], true});
        } else {
            units.push_back({text[i], false});
        }
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& u = units[i];
        if (u.escaped) continue;
        if (u.c == '(' || u.c == ')') return std::unexpected("regular expression groups are not supported");
        if (u.c == '{' || u.c == '}') return std::unexpected("groups are not supported");
        if (u.c == '+') return std::unexpected("modifiers are not supported");
        // Right after a star a "?" is a modifier; elsewhere it is let through for parse to split
        // on, as in "/p?q=1".
        if (u.c == '?' && i > 0 && units[i - 1].is('*')) return std::unexpected("modifiers are not supported");
        // A colon is refused only before a name. In "[::1]:80" the colons are followed by a colon,
        // a 1 and an 8, so all three pass.
        if (u.c == ':' && i + 1 < units.size() && !units[i + 1].escaped && is_name_start(units[i + 1].c)) {
            return std::unexpected("named groups are not supported");
        }
        // The cast matters where char is signed: UTF-8 bytes would be negative there and fall
        // below 0x21.
        if (static_cast<unsigned char>(u.c) < 0x21 || u.c == 0x7f)
            return std::unexpected("it holds a space or control character");
    }
    return units;
}

// Where the scheme ends and the host and port lie, in units.
struct PatternAuthority {
    std::size_t colon;
    std::size_t start;
    std::size_t end;
    std::size_t host_end;
};

std::expected<PatternAuthority, std::string_view> read_pattern_authority(const Units& units) {
    const auto colon = find_unit(units, 0, units.size(), ":");
    if (!colon || *colon == 0) return std::unexpected("it names no scheme");
    // The bound is tested first: "mailto:*" has 8 units and its colon at 6, so reading unit 8
    // would run past the end.
    if (*colon + 2 >= units.size() || !units[*colon + 1].is('/') || !units[*colon + 2].is('/')) {
        return std::unexpected("a pattern without \"//\" and a host is not supported");
    }
    const std::size_t authority_start = *colon + 3;
    const std::size_t authority_end = find_unit(units, authority_start, units.size(), "/?#").value_or(units.size());
    if (find_unit(units, authority_start, authority_end, "@"))
        return std::unexpected("user names and passwords are not supported");

    // The host, with an IPv6 literal in brackets, then an optional port.
    std::size_t host_end = authority_end;
    // A bracketed host is taken as a whole, since its first inner colon would otherwise be read as
    // the start of the port.
    if (authority_start < authority_end && units[authority_start].is('[')) {
        const auto close = find_unit(units, authority_start, authority_end, "]");
        if (!close) return std::unexpected("an IPv6 host is not closed by \"]\"");
        host_end = *close + 1;
        if (host_end < authority_end && !units[host_end].is(':')) return std::unexpected("text follows the IPv6 host");
    } else {
        host_end = find_unit(units, authority_start, authority_end, ":").value_or(authority_end);
    }
    if (host_end == authority_start) return std::unexpected("it names no host");
    return PatternAuthority{*colon, authority_start, authority_end, host_end};
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    auto refuse = [&text](std::string_view why) {
        const std::string_view shown = text.substr(0, 200);
        return fail("invalid url pattern {}: {}", shown, why);
    };
    // Checked before any unit is built, which bounds the work and memory a long text can cost.
    if (text.size() > max_url_pattern_length) return refuse("it is longer than 2048 bytes");
    const auto read = read_pattern_units(text);
    if (!read) return refuse(read.error());
    const Units& units = *read;
    const auto authority = read_pattern_authority(units);
    if (!authority) return refuse(authority.error());
    const std::size_t colon = authority->colon;
    const std::size_t authority_start = authority->start;
    const std::size_t authority_end = authority->end;
    const std::size_t host_end = authority->host_end;

    UrlPattern pattern;
    // Builds the runs for the units in [from, to). Each star opens a new run, so "a*" gives {"a",
    // ""}. An empty range gives one empty run, which matches only the empty text.
    auto component = [&units](std::size_t from, std::size_t to, bool lower_case) {
        Component out;
        out.runs.emplace_back();
        for (std::size_t i = from; i < to; ++i) {
            if (units[i].is('*')) {
                out.runs.emplace_back();
            } else {
                out.runs.back() += lower_case ? lower(units[i].c) : units[i].c;
            }
        }
        return out;
    };
    // Two empty runs have a star between them and so match any text.
    auto wildcard = [] { return Component{{"", ""}}; };

    // An escaped star fails here, being neither a wildcard nor a scheme character. An unescaped
    // "+" was refused earlier, so only an escaped one gets this far.
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = units[i].c;
        const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '+' || c == '-' || c == '.';
        if (!units[i].is('*') && !scheme_char) return refuse("its scheme holds a character a scheme cannot");
    }
    pattern.m_parts[size_t(Part::Protocol)] = component(0, colon, true);
    pattern.m_parts[size_t(Part::Username)] = wildcard();
    pattern.m_parts[size_t(Part::Password)] = wildcard();
    pattern.m_parts[size_t(Part::Hostname)] = component(authority_start, host_end, true);

    Component port{{""}};
    if (host_end < authority_end) {
        for (std::size_t i = host_end + 1; i < authority_end; ++i) {
            if (!units[i].is('*') && (units[i].c < '0' || units[i].c > '9')) return refuse("its port is not a number");
        }
        port = component(host_end + 1, authority_end, false);
        // The port is dropped only when neither side has a star: "http*://h:80" keeps its 80,
        // because its scheme is not settled.
        const Component& scheme = pattern.m_parts[size_t(Part::Protocol)];
        // As a URL drops its scheme's default port, so does the pattern.
        if (port.runs.size() == 1 && scheme.runs.size() == 1 && !default_port_for(scheme.runs[0]).empty() &&
            port.runs[0] == default_port_for(scheme.runs[0])) {
            port = Component{{""}};
        }
    }
    pattern.m_parts[size_t(Part::Port)] = port;

    const std::size_t hash_at = find_unit(units, authority_end, units.size(), "#").value_or(units.size());
    // A "?" after the "#" belongs to the hash.
    const std::size_t search_at = find_unit(units, authority_end, hash_at, "?").value_or(hash_at);
    const std::size_t path_end = std::min(search_at, hash_at);
    // The first test also covers a pattern that ends with its host, where units[authority_end]
    // would be out of range.
    const bool path_widened =
        path_end == authority_end || (path_end == authority_end + 1 && units[authority_end].is('/'));
    pattern.m_parts[size_t(Part::Pathname)] = path_widened ? wildcard() : component(authority_end, path_end, false);
    const bool has_search = search_at < hash_at;
    pattern.m_parts[size_t(Part::Search)] =
        has_search && search_at + 1 < hash_at ? component(search_at + 1, hash_at, false) : wildcard();
    pattern.m_parts[size_t(Part::Hash)] =
        hash_at + 1 < units.size() ? component(hash_at + 1, units.size(), false) : wildcard();
    return pattern;
}

bool UrlPattern::Component::matches(std::string_view text) const {
    if (runs.size() == 1) return text == runs[0];
    if (!text.starts_with(runs.front())) return false;
    std::size_t at = runs.front().size();
    const std::string& last = runs.back();
    // The text is known to hold the first run, so the subtraction cannot wrap. The length test
    // keeps first and last run apart: "/a*aa" on "/aa" has 1 byte left for 2.
    if (text.size() - at < last.size() || !text.ends_with(last)) return false;
    const std::size_t end = text.size() - last.size();
    // Each middle run at its first place: a leftmost match leaves the most
    // room for the rest, so no backtracking is needed.
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
        // The search stops at `end`, so a middle run cannot use bytes of the last one. For
        // "/a*c*e" on "/abcde", at is 2 and end 5; "c" is found at 3 and at becomes 4. Two stars
        // in a row give an empty run, which is found at `at` itself.
        const std::size_t found = text.substr(0, end).find(runs[i], at);
        if (found == std::string_view::npos) return false;
        at = found + runs[i].size();
    }
    return at <= end;
}

bool UrlPattern::matches(const UrlParts& url) const {
    // Listed in the order of Part, which indexes m_parts; another order would test a part against
    // the wrong text.
    const std::string_view values[] = {url.protocol, url.username, url.password, url.hostname,
                                       url.port,     url.pathname, url.search,   url.hash};
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        if (!m_parts[i].matches(values[i])) return false;
    }
    return true;
}

// An escaped star and a wildcard print alike: "/a\*b" gives "/a*b", so the result is for reading
// and does not always parse back to the same pattern.
std::string UrlPattern::part(Part which) const {
    const Component& component = m_parts[size_t(which)];
    std::string out;
    for (std::size_t i = 0; i < component.runs.size(); ++i) {
        if (i > 0) out += '*';
        out += component.runs[i];
    }
    return out;
}

}  // namespace bc::platform::shell
