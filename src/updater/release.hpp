#pragma once

// The release endpoint's manifest and the versions it compares.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::updater::release {

// A Semantic Versioning 2.0 version. Precedence as the standard orders it,
// then the build metadata decides last (1.5.0+2 above 1.5.0+1).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
    std::string text;
};

Result<Version> parse_version(std::string_view text);
std::strong_ordering compare(const Version& a, const Version& b);

struct Artifact {
    std::string url;
    std::string signature;
};

struct Manifest {
    // The manifest's version text, leading "v" removed.
    std::string version_text;
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Platform key to artefact; empty when the manifest serves one for all.
    std::vector<std::pair<std::string, Artifact>> platforms;
    std::optional<Artifact> any_platform;
};

// From the parsed body (duplicates kept, see json::parse_keep_duplicates).
// Failures are the reader's texts: "missing field `version`", "duplicate
// field `{}`", "invalid value for `pub_date`: {}", "the `url` field was not
// set on the updater response", and so on.
Result<Manifest> read_manifest(const Json& body);

// This platform's keys, tried in this order.
inline constexpr std::string_view platform_keys[] = {"linux-x86_64-tar", "linux-x86_64"};

// The artefact for this platform, or none.
std::optional<Artifact> platform_artifact(const Manifest& manifest);

}  // namespace bc::updater::release
