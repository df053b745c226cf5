/*
 * Reads a release manifest and orders the versions found in such manifests. read_manifest walks
 * the parsed JSON once, collects the known fields, passes the version text to parse_version and
 * leaves either a list of platform artefacts or a single one for all. platform_artifact then picks
 * from that result, and compare ranks two parsed versions. Nothing here keeps state between calls,
 * and failures travel back as Result values. Duplicate keys can be refused only if the JSON parser
 * kept them in the body.
 */
#include "updater/release.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "util/failure.hpp"
#include "util/json_record.hpp"

namespace bc::updater::release {

namespace {

// Empty text is no number, so callers need no separate check for it.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" passes and "01" does not. from_chars reports overflow, so 18446744073709551616, one above
// the 64-bit maximum, fails instead of wrapping.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
    if (!is_digits(s)) return fail("invalid {} version number `{}`", what, s);
    if (s.size() > 1 && s[0] == '0') return fail("invalid leading zero in {} version number", what);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return fail("value of {} version number is too large", what);
    return value;
}

// Splits at the dots and checks each part. An empty part fails, which refuses "a..b", a trailing
// dot and an empty list such as the one in "1.5.0-". Leading zeros matter only for numeric
// pre-release parts: "-01" is refused, "-0a" and "+01" are accepted.
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        if (!is_identifier(part)) return fail("invalid {} identifier `{}`", pre ? "pre-release" : "build", part);
        if (pre && part.size() > 1 && part[0] == '0' && is_digits(part)) {
            return fail("invalid leading zero in pre-release identifier");
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool an = is_digits(a[i]);
        const bool bn = is_digits(b[i]);
        if (an && bn) {
            // Numbers are compared as text, so they may exceed 64 bits. Pre-release numbers have
            // no leading zeros, hence the longer one is larger: "2" is below "11" although '2'
            // sorts after '1'.
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            if (auto c = a[i] <=> b[i]; c != 0) return c;
        } else if (an != bn) {
            // A numeric identifier ranks below an alphanumeric one, so alpha.1 comes before
            // alpha.beta.
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i] <=> b[i]; c != 0) {
            return c;
        }
    }
    // When all shared positions are equal the shorter list is lower: alpha is below alpha.1, and
    // no build metadata is below any.
    return a.size() <=> b.size();
}

bool two_digits(std::string_view s, std::size_t at) { return at + 2 <= s.size() && is_digits(s.substr(at, 2)); }

// RFC 3339 date and time: 1996-12-19T16:39:57-08:00, fractions allowed.
bool is_rfc3339(std::string_view s) {
    // Twenty characters are the 19 up to the seconds plus at least a "Z". The length test comes
    // first and keeps the fixed indexes after it in range.
    if (s.size() < 20 || !is_digits(s.substr(0, 4)) || s[4] != '-' || !two_digits(s, 5) || s[7] != '-' ||
        !two_digits(s, 8) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !two_digits(s, 11) || s[13] != ':' ||
        !two_digits(s, 14) || s[16] != ':' || !two_digits(s, 17)) {
        return false;
    }
    // stoi cannot throw here, since each pair was found to be two digits above.
    const int month = std::stoi(std::string(s.substr(5, 2)));
    const int day = std::stoi(std::string(s.substr(8, 2)));
    // Second 60 is allowed for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > 31 || std::stoi(std::string(s.substr(11, 2))) > 23 ||
        std::stoi(std::string(s.substr(14, 2))) > 59 || std::stoi(std::string(s.substr(17, 2))) > 60) {
        return false;
    }
    // Index 19 follows the seconds. In "2026-12-19T08:00:00.5+01:00" the fraction moves it to 21,
    // which leaves the six characters "+01:00" as the zone; a dot without digits fails.
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start) return false;
    }
    std::string_view zone = s.substr(at);
    if (zone == "Z" || zone == "z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && two_digits(zone, 1) && zone[3] == ':' &&
           two_digits(zone, 4);
}

Result<std::string> text_field(const Json& value, std::string_view key) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    (void)key;
    return value.get<std::string>();
}

Result<Artifact> read_artifact(const Json& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct ReleaseManifestPlatform"));
    std::optional<std::string> url;
    std::optional<std::string> signature;
    for (const auto& [key, item] : value.items()) {
        // Unknown keys are skipped without a look at their values, so a manifest may carry more
        // than this reader knows.
        if (key != "url" && key != "signature") continue;
        auto& slot = key == "url" ? url : signature;
        if (slot) return std::unexpected(json::duplicate_field(key));
        auto text = BC_TRY(text_field(item, key));
        slot = std::move(text);
    }
    if (!url) return std::unexpected(json::missing_field("url"));
    if (!signature) return std::unexpected(json::missing_field("signature"));
    return Artifact{std::move(*url), std::move(*signature)};
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    Version v;
    v.text = std::string(text);
    std::string_view rest = text;
    if (rest.empty()) return fail("empty string, expected a semver version");
    std::string_view build;
    // The build part is cut off first because it may contain a '-', as in "1.5.0+a-b", which would
    // otherwise be taken for the start of a pre-release. "1.5.0-beta.1+7" yields build {7}, then
    // pre {beta, 1}, and leaves "1.5.0" for the loop.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        auto ids = BC_TRY(parse_identifiers(build, false));
        v.build = std::move(ids);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto ids = BC_TRY(parse_identifiers(rest.substr(dash + 1), true));
        v.pre = std::move(ids);
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        // A missing dot is reported against the number that should follow it: "1.5" fails at the
        // minor number and names patch.
        if (i < 2 && dot == std::string_view::npos)
            return fail("unexpected end of input while parsing {} version number", names[i + 1]);
        if (i == 2 && dot != std::string_view::npos) return fail("unexpected character '.' after patch version number");
        auto number = BC_TRY(parse_number(rest.substr(0, dot), names[i]));
        *parts[i] = number;
        if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
    }
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release is the higher one. This has to be settled before
    // compare_identifiers, which ranks an empty list lowest.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

Result<Manifest> read_manifest(const Json& body) {
    if (!body.is_object()) return std::unexpected(json::invalid_type(body, "struct RemoteRelease"));
    Manifest m;
    std::set<std::string> seen;
    std::optional<std::string> version;
    std::optional<std::string> url;
    std::optional<std::string> signature;
    bool has_platforms = false;
    for (const auto& [raw_key, value] : body.items()) {
        // "name" stands for "version".
        const std::string key = raw_key == "name" ? "version" : raw_key;
        if (key != "version" && key != "notes" && key != "pub_date" && key != "platforms" && key != "url" &&
            key != "signature") {
            continue;
        }
        // The mapped key is recorded, so "name" beside "version" is a duplicate. This runs before
        // the null checks, so a field given once as null still counts as seen.
        if (!seen.insert(key).second) return std::unexpected(json::duplicate_field(key));
        if (key == "platforms") {
            // Null platforms count as absent and the top-level url and signature become required.
            // An empty object counts as present and gives a manifest that offers nothing.
            if (value.is_null()) continue;
            if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
            has_platforms = true;
            std::set<std::string> platform_seen;
            for (const auto& [platform, entry] : value.items()) {
                if (!platform_seen.insert(platform).second) return std::unexpected(json::duplicate_field(platform));
                // Entries for other platforms are read as strictly as this one's, so one malformed
                // entry fails the whole manifest.
                auto artifact = BC_TRY(read_artifact(entry));
                m.platforms.emplace_back(platform, std::move(artifact));
            }
            continue;
        }
        // A null optional field is treated as absent; a null version goes on to text_field and
        // fails there as a wrong type.
        if (value.is_null() && key != "version") continue;
        auto text = BC_TRY(text_field(value, key));
        if (key == "version") version = std::move(text);
        if (key == "notes") m.notes = std::move(text);
        if (key == "pub_date") {
            if (!is_rfc3339(text)) return fail("invalid value for `pub_date`: `{}` is no RFC 3339 date and time", text);
            m.pub_date = std::move(text);
        }
        if (key == "url") url = std::move(text);
        if (key == "signature") signature = std::move(text);
    }
    if (!version) return std::unexpected(json::missing_field("version"));
    // Drops each leading "v", so "vv1.5.0" becomes "1.5.0". The view points into version, which
    // must stay unchanged until the text is copied below.
    std::string_view stripped = *version;
    while (stripped.starts_with('v')) stripped.remove_prefix(1);
    auto parsed = BC_TRY(parse_version(stripped));
    m.version_text = std::string(stripped);
    m.version = std::move(parsed);
    // With platforms present, a top-level url and signature are type-checked above but not used.
    if (!has_platforms) {
        if (!url) return fail("the `url` field was not set on the updater response");
        if (!signature) return fail("the `signature` field was not set on the updater response");
        m.any_platform = Artifact{std::move(*url), std::move(*signature)};
    }
    return m;
}

std::optional<Artifact> platform_artifact(const Manifest& manifest) {
    if (manifest.any_platform) return manifest.any_platform;
    // The outer loop runs over the keys, so their order decides and not the manifest's.
    for (auto key : platform_keys) {
        for (const auto& [name, artifact] : manifest.platforms) {
            if (name == key) return artifact;
        }
    }
    return std::nullopt;
}

}  // namespace bc::updater::release
