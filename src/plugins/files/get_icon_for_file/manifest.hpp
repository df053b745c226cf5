#pragma once

// The application icon cache on disk: the app key (a hash of the normalised
// application path), the source fingerprint, the manifest records with their
// JSON form, reading, the atomic write, and the one-time clean-up of obsolete
// files. Plain synchronous work; the locks that make it safe from several
// threads are the cache's (cache.hpp). Functions are thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"
#include "types/get_icon_and_app_from_file.hpp"
#include "util/json.hpp"

namespace bc::plugins::files::get_icon_for_file {

using types::get_icon_and_app_from_file::Icon;
using IconResult = std::expected<std::vector<Icon>, types::error::Error>;

inline constexpr std::uint32_t icon_manifest_version = 4;
// "v4_"
const std::string& app_key_version_prefix();

// The icon folder: app_icons under the data root (not created); 500 when
// the data root is unknown.
std::expected<std::filesystem::path, types::error::Error> icon_dir();

// Quotes and white space stripped, components rebuilt ("a//b/./c/" is
// "a/b/c"; ".." stays); the stripped text when that leaves nothing.
std::string normalize_app_path_for_key(std::string_view app_path);
// "v4_" and 22 characters of URL-safe Base64 of the SHA-256 of the
// normalised path.
std::string app_key_for_path(std::string_view app_path);
// URL-safe Base64 (RFC 4648), no padding.
std::string base64_url(std::string_view bytes);

struct SourceFingerprint {
    std::optional<std::uint64_t> modified_ms;
    std::uint64_t size = 0;
};
// Of a regular file (links followed); none for anything else.
std::optional<SourceFingerprint> source_metadata(std::string_view app_path);
bool fingerprint_matches(std::optional<std::uint64_t> recorded_ms, std::optional<std::uint64_t> recorded_size,
                         const std::optional<SourceFingerprint>& current);
// 503 "Invalid application path: {}" when the path has no fingerprint.
std::expected<void, types::error::Error> validate_app_path(std::string_view app_path);

std::filesystem::path icon_final_path(const std::filesystem::path& folder, std::string_view app_key,
                                      std::uint32_t width, std::uint32_t height);
// "manifest.json.tmp_{pid}_{counter}"; the counter counts from 0 per process.
std::filesystem::path manifest_temp_path(const std::filesystem::path& folder);

enum class IconManifestStatus { Ready, Failed };

struct IconManifestError {
    std::int32_t code = 0;
    std::string message;
    std::uint64_t attempted_at_ms = 0;
    friend bool operator==(const IconManifestError&, const IconManifestError&) = default;
};

struct IconManifestEntry {
    std::string app_path;
    std::string normalized_app_path;
    std::optional<std::uint64_t> source_modified_ms;
    std::optional<std::uint64_t> source_size;
    IconManifestStatus status = IconManifestStatus::Ready;
    std::vector<Icon> icons;
    std::optional<IconManifestError> last_error;
    friend bool operator==(const IconManifestEntry&, const IconManifestEntry&) = default;
};

struct IconManifest {
    std::uint32_t version = icon_manifest_version;
    std::map<std::string, IconManifestEntry> entries;
    friend bool operator==(const IconManifest&, const IconManifest&) = default;
};

std::vector<Icon> normalize_icon_list(std::vector<Icon> icons);
IconManifestEntry ready_entry(std::string_view app_path, std::vector<Icon> icons);
IconManifestEntry failed_entry(std::string_view app_path, const types::error::Error& error, std::uint64_t now_ms);
// The usable icons of a ready entry (paths rebuilt from the folder and key),
// or none.
std::optional<std::vector<Icon>> validate_ready_entry(const IconManifestEntry& entry, std::string_view app_key,
                                                      const std::filesystem::path& folder, std::string_view app_path);

Json write_manifest_json(const IconManifest& manifest);
std::expected<IconManifest, std::string> parse_manifest(std::string_view text);
std::expected<std::string, types::error::Error> serialize_manifest(const IconManifest& manifest);
// Never fails: anything unusable reads as an empty manifest (with a warning
// unless the file is missing).
IconManifest load_manifest_from_disk(const std::filesystem::path& manifest_path);
// Temporary file, write, fsync, rename over, fsync of the folder; the first
// success of the process runs the clean-up. A failure removes the temporary
// file and leaves the old manifest.
std::expected<void, types::error::Error> write_manifest_bytes(const std::filesystem::path& manifest_path,
                                                              std::string_view bytes);
// Deletes icons of other key versions and malformed icon names, temporary
// icon files and manifest temporaries of processes that no longer run.
void prune_obsolete_icon_files(const std::filesystem::path& folder);

namespace testing {
// Lets the next write run the clean-up again and restarts the counter.
void reset_write_state();
}  // namespace testing

}  // namespace bc::plugins::files::get_icon_for_file
