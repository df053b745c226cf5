/*
 * Turns an application path into a stable key, records icons or a failure under it in a JSON
 * manifest, and decides later whether a record still holds. A path is normalised and hashed into
 * the key; entries carry the application file's time and size, which are compared with the disk
 * before stored icons are reused. Writes go to a temporary file that is flushed and renamed over
 * the manifest, while a manifest that cannot be read loads as an empty one. Two process-wide
 * atomics number the temporary files and limit the folder clean-up to the first successful write.
 */
#include "plugins/files/get_icon_for_file/manifest.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "platform/os/fs/fs.hpp"
#include "plugins/data_root/paths.hpp"
#include "types/file_metadata.hpp"
#include "util/base64.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::files::get_icon_for_file {

namespace fs = platform::os::fs;
namespace stdfs = std::filesystem;
using types::error::IconCommonError;
using Kind = types::error::IconCommonError::Kind;

namespace {

constexpr std::string_view manifest_log_target = "bc::plugins::files::get_icon_for_file::icon_cache::manifest";
constexpr std::string_view manifest_file_name = "manifest.json";
// 22 characters of 6 bits keep 132 of the hash's 256 bits. The clean-up checks the same length, so
// changing it makes existing icon files obsolete.
constexpr std::size_t app_key_hash_chars = 22;

// Separates the temporary names of one process; the process id in the name separates processes.
std::atomic<std::uint64_t> g_manifest_temp_counter{0};
std::atomic<bool> g_manifest_prune_done{false};

// The Unicode white-space characters, not just ASCII ones. The set is part of the key's
// definition: adding or removing one changes the key of paths that begin or end with it.
bool manifest_is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view manifest_trim_spaces(std::string_view text) {
    // Leading.
    while (!text.empty()) {
        std::size_t pos = 0;
        // Moves pos past the character, so a three-byte space such as E2 80 83 is removed whole.
        const char32_t c = util::text::next_code_point(text, pos);
        if (!manifest_is_space(c)) break;
        text.remove_prefix(pos);
    }
    // Trailing: step back over continuation bytes to a character start.
    while (!text.empty()) {
        // From the last byte back to the start of its character: for E2 80 83, from 83 over 80 to
        // E2.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        const char32_t c = util::text::next_code_point(text, pos);
        // If the character read from start does not end exactly at the end of the text, the bytes
        // are malformed, and they are kept.
        if (pos != text.size() || !manifest_is_space(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Trims, drops the quotes at both ends whether or not they pair up, then trims what stood inside
// them. It is a single pass: in `" "/a"` the quote uncovered by the second trim stays.
std::string_view manifest_strip(std::string_view path) {
    path = manifest_trim_spaces(path);
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    return manifest_trim_spaces(path);
}

// The URL-safe base64 alphabet, which is what the hash part of a key is made of.
bool manifest_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An unsigned 32-bit decimal, one leading "+" allowed.
std::optional<std::uint32_t> manifest_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts what icon_final_path produces for a current key, for example "v4_", 22 characters, then
// "_32x32.png". The clean-up deletes PNG files that fail here, so the two must change together.
bool manifest_icon_name_valid(std::string_view name) {
    // The caller has checked the ".png" ending, so the name has at least these four characters.
    name.remove_suffix(4);  // ".png"
    // The last underscore, because the key contains one after its version and may contain more in
    // its hash.
    const auto cut = name.rfind('_');
    if (cut == std::string_view::npos) return false;
    const std::string_view stem = name.substr(0, cut);
    const std::string_view size = name.substr(cut + 1);
    const std::string& prefix = app_key_version_prefix();
    if (!stem.starts_with(prefix) || stem.size() != prefix.size() + app_key_hash_chars) return false;
    for (char c : stem.substr(prefix.size())) {
        if (!manifest_key_char(c)) return false;
    }
    // A second "x" ends up in the height and fails as a number.
    const auto x = size.find('x');
    if (x == std::string_view::npos) return false;
    const auto w = manifest_u32(size.substr(0, x));
    const auto h = manifest_u32(size.substr(x + 1));
    return w && h && *w != 0 && *h != 0;
}

// The writer's process id in ".tmp_icon_{...}_{pid}_{...}.tmp".
std::optional<std::uint32_t> manifest_temp_icon_pid(std::string_view name) {
    // 10 is the length of ".tmp_icon_" and 14 adds ".tmp"; a shorter name must not get here.
    // "x_123_y" remains of ".tmp_icon_x_123_y.tmp".
    std::string_view middle = name.substr(10, name.size() - 14);
    const auto last = middle.rfind('_');
    if (last == std::string_view::npos) return std::nullopt;
    // The fields are counted from the end, so underscores in the leading part do not shift the
    // process id: "x_123_y" becomes "x_123", then "123".
    const std::string_view before = middle.substr(0, last);
    const auto second = before.rfind('_');
    if (second == std::string_view::npos) return std::nullopt;
    return manifest_u32(before.substr(second + 1));
}

// The writer's process id in "manifest.json.tmp_{pid}_{n}".
std::optional<std::uint32_t> manifest_temp_pid(std::string_view name) {
    constexpr std::string_view prefix = "manifest.json.tmp_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const auto cut = rest.find('_');
    // The counter has to be a number too, so "manifest.json.tmp_12_a" is not taken for one of
    // these files and stays.
    if (cut == std::string_view::npos || !manifest_u32(rest.substr(cut + 1))) return std::nullopt;
    return manifest_u32(rest.substr(0, cut));
}

// Signal 0 delivers nothing and just asks whether the process exists. Only ESRCH means it is gone:
// a process of another user answers EPERM and counts as running, and so does a new process that
// has been given the old id.
bool manifest_process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Absent values are written as null instead of being left out; manifest_read_entry takes both
// forms.
Json manifest_entry_json(const IconManifestEntry& e) {
    Json out = Json::object();
    out["app_path"] = e.app_path;
    out["normalized_app_path"] = e.normalized_app_path;
    out["source_modified_ms"] = e.source_modified_ms ? Json(*e.source_modified_ms) : Json(nullptr);
    out["source_size"] = e.source_size ? Json(*e.source_size) : Json(nullptr);
    out["status"] = e.status == IconManifestStatus::Ready ? "ready" : "failed";
    Json icons = Json::array();
    for (const auto& icon : e.icons) icons.push_back(json::write(icon));
    out["icons"] = std::move(icons);
    if (e.last_error) {
        out["last_error"] = Json{{"code", e.last_error->code},
                                 {"message", e.last_error->message},
                                 {"attempted_at_ms", e.last_error->attempted_at_ms}};
    } else {
        out["last_error"] = nullptr;
    }
    return out;
}

// Tells three outcomes apart: an error for a value of the wrong type, an empty optional for a
// missing or null field, and the number. Negative and fractional numbers are errors.
std::expected<std::optional<std::uint64_t>, std::string> manifest_opt_u64(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>{};
    if (!it->is_number_unsigned()) return std::unexpected(std::string(key) + ": expected an unsigned integer");
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

// Stops at the first bad field and returns its description, which makes parse_manifest refuse the
// whole manifest. Unknown fields are ignored.
std::expected<IconManifestEntry, std::string> manifest_read_entry(const Json& j) {
    if (!j.is_object()) return std::unexpected(std::string("entry: expected an object"));
    IconManifestEntry e;
    // Writes to out only after the type check, and names the field in its error.
    const auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::unexpected(std::string(key) + ": expected a string");
        out = it->get<std::string>();
        return {};
    };
    BC_TRY(text("app_path", e.app_path));
    BC_TRY(text("normalized_app_path", e.normalized_app_path));
    auto modified = BC_TRY(manifest_opt_u64(j, "source_modified_ms"));
    e.source_modified_ms = modified;
    auto size = BC_TRY(manifest_opt_u64(j, "source_size"));
    e.source_size = size;
    std::string status;
    BC_TRY(text("status", status));
    if (status == "ready") {
        e.status = IconManifestStatus::Ready;
    } else if (status == "failed") {
        e.status = IconManifestStatus::Failed;
    } else {
        return std::unexpected("status: unknown variant " + status);
    }
    auto icons = j.find("icons");
    if (icons == j.end() || !icons->is_array()) return std::unexpected(std::string("icons: expected an array"));
    for (const auto& icon : *icons) {
        auto read = json::read<Icon>(icon);
        if (!read) return std::unexpected("icons: " + read.error().to_string());
        e.icons.push_back(std::move(*read));
    }
    auto error = j.find("last_error");
    if (error != j.end() && !error->is_null()) {
        const Json& le = *error;
        // The contains checks come before the lookups, since operator[] on a const object requires
        // the key to exist.
        if (!le.is_object() || !le.contains("code") || !le["code"].is_number_integer() || !le.contains("message") ||
            !le["message"].is_string() || !le.contains("attempted_at_ms") ||
            !le["attempted_at_ms"].is_number_unsigned()) {
            return std::unexpected(std::string("last_error: expected code, message and attempted_at_ms"));
        }
        // Read as 64 bits and range-checked before narrowing, so 2147483648 is refused instead of
        // turning negative.
        const auto code = le["code"].get<std::int64_t>();
        if (code < INT32_MIN || code > INT32_MAX) return std::unexpected(std::string("last_error: code out of range"));
        e.last_error = IconManifestError{static_cast<std::int32_t>(code), le["message"].get<std::string>(),
                                         le["attempted_at_ms"].get<std::uint64_t>()};
    }
    return e;
}

// Call it directly after the failed system call, before another call can overwrite errno.
fs::OsError manifest_errno() { return fs::OsError::from_errno(errno); }

}  // namespace

// Built once from the manifest version, "v4_" for version 4. Raising the version changes every
// key, and the next clean-up then deletes the icon files named with the former prefix.
const std::string& app_key_version_prefix() {
    static const std::string prefix = "v" + std::to_string(icon_manifest_version) + "_";
    return prefix;
}

// Only computes the path; the folder is created by the first manifest write.
std::expected<stdfs::path, types::error::Error> icon_dir() {
    auto root = browser::paths::root_path();
    if (!root) return std::unexpected(IconCommonError(Kind::AppDataDir, root.error().to_string()).to_error());
    return *root / "app_icons";
}

// Works on the text without touching the disk, so links, ".." and letter case stay as given.
// "/Applications//./Foo.app/" gives the parts "Applications" and "Foo.app" and comes out as
// "/Applications/Foo.app".
std::string normalize_app_path_for_key(std::string_view app_path) {
    const std::string_view stripped = manifest_strip(app_path);
    std::vector<std::string_view> parts;
    bool rooted = false;
    std::string_view rest = stripped;
    if (rest.starts_with('/')) {
        rooted = true;
        while (rest.starts_with('/')) rest.remove_prefix(1);
    }
    bool first = true;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        // Without a further slash, find returns npos and substr takes everything that is left.
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty()) continue;
        // A "." is dropped except as the very first part of a relative path: "./a/./b" becomes
        // "./a/b", while "/./a" becomes "/a".
        if (part == "." && !(first && !rooted)) {
            first = false;
            continue;
        }
        first = false;
        parts.push_back(part);
    }
    // A path of slashes alone has no parts and ends as this single "/".
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('/');
        out += parts[i];
    }
    if (out.empty()) return std::string(stripped);
    return out;
}

std::string base64_url(std::string_view bytes) { return util::base64::encode_url(bytes); }

// Equal keys follow from equal normalised text. The key names both the manifest entry and the icon
// files, so any change here cuts off what is already stored.
std::string app_key_for_path(std::string_view app_path) {
    const std::string normalized = normalize_app_path_for_key(app_path);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(normalized.data()), normalized.size(), digest);
    // The length is passed explicitly because a digest may contain zero bytes. Its 32 bytes encode
    // to 43 characters, of which the first 22 are kept.
    const std::string encoded = base64_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return app_key_version_prefix() + encoded.substr(0, app_key_hash_chars);
}

// Strips outer spaces and quotes as the key does, so a quoted path finds its file. Links are
// followed.
std::optional<SourceFingerprint> source_metadata(std::string_view app_path) {
    auto st = fs::status(manifest_strip(app_path), true);
    // Anything but a regular file has no fingerprint, and validate_app_path therefore refuses
    // folders as well as missing files.
    if (!st || st->type != fs::EntryType::File) return std::nullopt;
    return SourceFingerprint{types::file_metadata::millis_since_epoch(
                                 types::file_metadata::FileTime{st->modified.seconds, st->modified.nanoseconds}),
                             st->size};
}

bool fingerprint_matches(std::optional<std::uint64_t> recorded_ms, std::optional<std::uint64_t> recorded_size,
                         const std::optional<SourceFingerprint>& current) {
    // Tests for equality, not for newer: a file replaced by one with an older date also counts as
    // changed. A missing file or an unrecorded size never matches.
    return current && recorded_ms == current->modified_ms && recorded_size && *recorded_size == current->size;
}

// Accepts exactly the paths that have a fingerprint. The error carries the path as the caller gave
// it, with any quotes and spaces.
std::expected<void, types::error::Error> validate_app_path(std::string_view app_path) {
    if (source_metadata(app_path)) return {};
    return std::unexpected(IconCommonError(Kind::InvalidAppPath, std::string(app_path)).to_error());
}

// The single place where an icon's file name is formed. Generation and validation must both use
// it, or a finished icon is not found again.
stdfs::path icon_final_path(const stdfs::path& folder, std::string_view app_key, std::uint32_t width,
                            std::uint32_t height) {
    return folder / (std::string(app_key) + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png");
}

// Each call uses up a number, even if no file is created. The name lies in the manifest's own
// folder because rename cannot cross file systems, and manifest_temp_pid must be able to read it
// back.
stdfs::path manifest_temp_path(const stdfs::path& folder) {
    const std::uint64_t n = g_manifest_temp_counter.fetch_add(1);
    return folder /
           ("manifest.json.tmp_" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "_" + std::to_string(n));
}

std::vector<Icon> normalize_icon_list(std::vector<Icon> icons) {
    return types::get_icon_and_app_from_file::normalize_icons(std::move(icons));
}

// Takes the fingerprint at the moment of the call. If the application file has gone by then, both
// fields stay empty and the entry can never validate, which leads to a new generation.
IconManifestEntry ready_entry(std::string_view app_path, std::vector<Icon> icons) {
    const auto fingerprint = source_metadata(app_path);
    IconManifestEntry e;
    e.app_path = std::string(app_path);
    e.normalized_app_path = normalize_app_path_for_key(app_path);
    if (fingerprint) {
        e.source_modified_ms = fingerprint->modified_ms;
        e.source_size = fingerprint->size;
    }
    e.status = IconManifestStatus::Ready;
    e.icons = normalize_icon_list(std::move(icons));
    return e;
}

IconManifestEntry failed_entry(std::string_view app_path, const types::error::Error& error, std::uint64_t now_ms) {
    // Reuses the ready entry with no icons so that a failure carries the fingerprint as well; a
    // changed application file can then end the stored failure early.
    IconManifestEntry e = ready_entry(app_path, {});
    e.status = IconManifestStatus::Failed;
    e.last_error = IconManifestError{error.code, error.message, now_ms};
    return e;
}

// Decides whether a stored success can be reused. Any doubt gives nullopt, which leaves the caller
// to generate again; it changes nothing on disk.
std::optional<std::vector<Icon>> validate_ready_entry(const IconManifestEntry& entry, std::string_view app_key,
                                                      const stdfs::path& folder, std::string_view app_path) {
    log::debug(manifest_log_target, "[manifest_validate] app_key={}", app_key);
    if (entry.status != IconManifestStatus::Ready || entry.icons.empty()) return std::nullopt;
    // Compares the full normalised path, so an entry is not accepted on the shortened hash alone.
    if (normalize_app_path_for_key(app_path) != entry.normalized_app_path) return std::nullopt;
    if (!fingerprint_matches(entry.source_modified_ms, entry.source_size, source_metadata(app_path))) {
        return std::nullopt;
    }
    std::vector<Icon> icons;
    for (const auto& icon : entry.icons) {
        if (icon.width == 0 || icon.height == 0) return std::nullopt;
        // The path is rebuilt from folder, key and size, and the one stored in the entry is not
        // used. Entries therefore survive a move of the data folder.
        const stdfs::path file = icon_final_path(folder, app_key, icon.width, icon.height);
        auto st = fs::status(file.native(), true);
        // One missing or empty icon file rejects the whole entry, so a partial set is not
        // returned.
        if (!st || st->type != fs::EntryType::File || st->size == 0) return std::nullopt;
        icons.push_back(Icon{file.string(), icon.width, icon.height});
    }
    icons = normalize_icon_list(std::move(icons));
    if (icons.empty()) return std::nullopt;
    return icons;
}

Json write_manifest_json(const IconManifest& manifest) {
    Json entries = Json::object();
    for (const auto& [key, entry] : manifest.entries) entries[key] = manifest_entry_json(entry);
    Json out = Json::object();
    out["version"] = manifest.version;
    out["entries"] = std::move(entries);
    return out;
}

// Checks the structure but not which version it is; load_manifest_from_disk does that. The first
// bad entry fails the whole text.
std::expected<IconManifest, std::string> parse_manifest(std::string_view text) {
    // The last argument turns exceptions off: bad syntax, including text after the closing brace,
    // comes back as a discarded value.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::unexpected(std::string("not valid JSON"));
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    auto version = j.find("version");
    // The limit makes the later cast to 32 bits lossless. A negative, fractional or oversized
    // version is reported like a missing one.
    if (version == j.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX) {
        return std::unexpected(std::string("missing field `version`"));
    }
    auto entries = j.find("entries");
    if (entries == j.end() || !entries->is_object()) return std::unexpected(std::string("missing field `entries`"));
    IconManifest out;
    out.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
    for (const auto& [key, value] : entries->items()) {
        auto entry = BC_TRY(manifest_read_entry(value));
        out.entries.emplace(key, std::move(entry));
    }
    return out;
}

std::expected<std::string, types::error::Error> serialize_manifest(const IconManifest& manifest) {
    try {
        // dump throws when a string is not valid UTF-8, which a file path may be; the handler
        // turns that into an error value.
        return write_manifest_json(manifest).dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(IconCommonError(Kind::SerializeManifest, e.what()).to_error());
    }
}

// Every failure ends in a default, empty manifest, so the caller has no error to handle. The file
// itself is left as it was.
IconManifest load_manifest_from_disk(const stdfs::path& manifest_path) {
    // O_NONBLOCK keeps the open from hanging if a named pipe stands at this path.
    util::UniqueFd fd(::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // No manifest yet is the normal state of a first start, so it is not logged.
        if (errno != ENOENT) {
            log::warn(manifest_log_target, "[ensure_manifest_loaded] failed to read manifest: {}",
                      manifest_errno().message);
        }
        return {};
    }
    // A manifest is a few kilobytes per application; 64 MiB is far past any real one.
    auto text = fs::read_up_to(fd.get(), 64u << 20);
    if (!text || !util::text::is_valid_utf8(*text)) {
        log::warn(manifest_log_target, "[ensure_manifest_loaded] failed to read manifest: {}",
                  text ? std::string("stream did not contain valid UTF-8") : text.error().message);
        return {};
    }
    auto parsed = parse_manifest(*text);
    if (!parsed) {
        log::warn(manifest_log_target, "[ensure_manifest_loaded] failed to parse manifest: {}", parsed.error());
        return {};
    }
    // Checked after parsing, because an older layout may still parse. Its keys carry another
    // prefix and would not be found anyway.
    if (parsed->version != icon_manifest_version) {
        log::warn(manifest_log_target, "[ensure_manifest_loaded] unsupported manifest version: {}", parsed->version);
        return {};
    }
    return std::move(*parsed);
}

// Builds the new content beside the manifest and renames it into place, so a reader or a crash
// sees the old file or the new one, never a part. A failure before the rename leaves the old
// manifest untouched.
std::expected<void, types::error::Error> write_manifest_bytes(const stdfs::path& manifest_path,
                                                              std::string_view bytes) {
    log::debug(manifest_log_target, "[manifest_commit] writing {}", fs::quoted_path(manifest_path.native()));
    const stdfs::path folder = manifest_path.parent_path();
    if (folder.empty()) return std::unexpected(IconCommonError(Kind::ManifestNoParent).to_error());
    // Each announcement must stand directly before its system call: the crash test counts them and
    // kills the process there.
    fs::before_mutation("mkdir", folder.native());
    std::error_code ec;
    // Succeeds without change when the folder already exists.
    stdfs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(
            IconCommonError(Kind::CreateIconDir, fs::OsError::from_errno(ec.value()).message).to_error());
    const stdfs::path temp = manifest_temp_path(folder);
    // Used once the temporary file exists. The caller's error is built before the unlink runs, so
    // the unlink cannot replace the errno being reported.
    const auto fail = [&](Kind kind, const fs::OsError& error) -> std::expected<void, types::error::Error> {
        fs::before_mutation("unlink", temp.native());
        (void)::unlink(temp.c_str());  // a failed clean-up leaves the file for the next start's prune
        return std::unexpected(IconCommonError(kind, error.message).to_error());
    };
    fs::before_mutation("create", temp.native());
    // O_TRUNC empties a file left under the same name by an earlier process that had the same id.
    util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return std::unexpected(IconCommonError(Kind::CreateManifestTemp, manifest_errno().message).to_error());
    fs::before_mutation("write", temp.native());
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from the count reached. An
    // interrupted call is repeated; empty input skips the loop and gives an empty file.
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(Kind::WriteManifestTemp, manifest_errno());
        }
        done += static_cast<std::size_t>(wrote);
    }
    fs::before_mutation("fsync", temp.native());
    // The flush has to come before the rename. Otherwise a power cut could leave the manifest's
    // name on a file whose content never reached the disk.
    if (::fsync(fd.get()) != 0) return fail(Kind::FlushManifestTemp, manifest_errno());
    fd.reset();
    fs::before_mutation("rename", manifest_path.native());
    // Replaces an existing manifest in one atomic step, and the temporary name disappears with it.
    if (::rename(temp.c_str(), manifest_path.c_str()) != 0) return fail(Kind::ReplaceManifest, manifest_errno());
    // The rename itself is durable only once the folder is flushed.
    fs::before_mutation("fsync", folder.native());
    if (util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
        (void)::fsync(dir.get());  // the manifest is in place; a failed flush only weakens durability
    }
    // exchange lets a single caller through per process. Failed writes return earlier, so the
    // clean-up stays pending until a write succeeds. By now this write's temporary file has been
    // renamed and cannot be swept.
    if (!g_manifest_prune_done.exchange(true)) prune_obsolete_icon_files(folder);
    return {};
}

// Judges files by name and, for temporary ones, by process id; the manifest is not consulted. An
// icon with a valid name stays even if no entry refers to it.
void prune_obsolete_icon_files(const stdfs::path& folder) {
    auto reader = fs::DirReader::open(folder.native());
    if (!reader) return;
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    while (true) {
        auto next = reader->next();
        if (!next) break;  // the listing failed: the rest waits for the next process
        // An empty result marks the end of the folder.
        if (!next->has_value()) break;
        const std::string& name = (**next).name;
        if (!util::text::is_valid_utf8(name)) continue;
        // Looked up relative to the open folder, as is the unlink below, so both act on the folder
        // being listed. Subfolders are skipped whatever their name.
        auto st = fs::status_at(reader->fd(), name, true);
        if (!st || st->type != fs::EntryType::File) continue;
        bool remove = false;
        if (name.ends_with(".png")) {
            // Removes icons with another version's prefix, a wrong key length or a zero size.
            remove = !manifest_icon_name_valid(name);
        } else if (name.size() >= 14 && name.starts_with(".tmp_icon_") && name.ends_with(".tmp")) {
            auto pid = manifest_temp_icon_pid(name);
            // A name without a readable process id stays, as do this process's own files.
            remove = pid && *pid != own_pid;
        } else if (auto pid = manifest_temp_pid(name)) {
            // A crashed write's temporary file; a live writer's stays.
            remove = *pid != own_pid && manifest_process_gone(*pid);
        }
        if (remove) {
            fs::before_mutation("unlink", name);
            (void)::unlinkat(reader->fd(), name.c_str(), 0);  // failures are ignored
        }
    }
}

namespace testing {

// Lets a test act as a new process: the next successful write cleans up again and temporary names
// restart at 0.
void reset_write_state() {
    g_manifest_prune_done.store(false);
    g_manifest_temp_counter.store(0);
}

}  // namespace testing

}  // namespace bc::plugins::files::get_icon_for_file
