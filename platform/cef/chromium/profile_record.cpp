/*
 * Stores a profile's preferences, permissions and session cookies as JSON files in its folder, and
 * shapes cookies for setting them again. Both loaders go through one bounded reader that tells a
 * missing file from a damaged one, and both savers replace their file whole. Saving session
 * cookies and copying cookies to another context share one filter for the fields of a cookie, so a
 * change to that filter affects both.
 */
#include "platform/cef/chromium/profile_record.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "util/atomic_file.hpp"

namespace bc::platform::cef::chromium {

namespace {

// Nothing when the file is missing.
Result<std::optional<Json>> read_json_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The size is asked for first, so an oversized file is refused before any of it is held in
    // memory.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::optional<Json>();
        return fail("failed to read {}: {}", path.string(), ec.message());
    }
    if (size > k_max_record_bytes) return fail("{} is larger than {} bytes", path.string(), k_max_record_bytes);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = BC_TRY(json::parse(text).context(fmt::format("damaged file {}", path.string())));
    return std::optional<Json>(std::move(json));
}

}  // namespace

Result<ProfileRecord> ProfileRecord::load(const std::filesystem::path& folder) {
    ProfileRecord record;
    auto json = BC_TRY(read_json_file(folder / k_profile_record_file));
    if (!json) return record;
    if (!json->is_object()) return fail("damaged file {}: not an object", (folder / k_profile_record_file).string());
    if (auto it = json->find("preferences"); it != json->end() && it->is_object()) {
        // A section that is missing or not an object is passed over and leaves its map empty; it
        // does not fail the load.
        for (const auto& [name, value] : it->items()) record.preferences[name] = value;
    }
    if (auto it = json->find("permissions"); it != json->end() && it->is_object()) {
        for (const auto& [origin, types] : it->items()) {
            if (!types.is_object()) continue;
            for (const auto& [type, value] : types.items()) {
                char* end = nullptr;
                // JSON keys are strings, so the type number is parsed back here. Of {"9": 2, "x":
                // 1, "10": 7} just 9 -> 2 is kept: "x" is not a number and 7 is out of range. An
                // origin gets its entry with its first valid value, so one with none stays out of
                // the record.
                const long number = std::strtol(type.c_str(), &end, 10);
                if (*end != '\0' || !value.is_number_integer()) continue;
                const int v = value.get<int>();
                if (v < 1 || v > 3) continue;
                record.permissions[origin][static_cast<int>(number)] = v;
            }
        }
    }
    return record;
}

Result<void> ProfileRecord::save(const std::filesystem::path& folder) const {
    Json prefs = Json::object();
    for (const auto& [name, value] : preferences) prefs[name] = value;
    Json perms = Json::object();
    for (const auto& [origin, types] : permissions) {
        Json entry = Json::object();
        for (const auto& [type, value] : types) entry[std::to_string(type)] = value;
        // An origin with no types left is not written, which matches what load would make of it.
        if (!entry.empty()) perms[origin] = std::move(entry);
    }
    Json out{{"preferences", std::move(prefs)}, {"permissions", std::move(perms)}};
    return write_file_atomic(folder / k_profile_record_file, json::dump(out), 0600);
}

Result<Json> load_session_cookies(const std::filesystem::path& folder) {
    auto json = BC_TRY(read_json_file(folder / k_session_cookies_file));
    // Valid JSON that is not an array counts as no cookies, while text that does not parse or a
    // file over the size bound fails in the reader above.
    if (!json || !json->is_array()) return Json::array();
    return std::move(*json);
}

Json cookie_param(const Json& cookie) {
    Json param = Json::object();
    if (!cookie.is_object()) return param;
    // Fields outside this list, such as "size" and "session", are dropped.
    for (const char* key : {"name", "value", "domain", "path", "secure", "httpOnly", "sameSite", "priority",
                            "sourceScheme", "sourcePort", "partitionKey"}) {
        if (auto it = cookie.find(key); it != cookie.end()) param[key] = *it;
    }
    // The expiry is copied just when the session flag is exactly false. A missing flag or one of
    // another type leaves it out, and a cookie set without an expiry is a session cookie.
    if (const auto session = cookie.find("session"); session != cookie.end() && *session == false) {
        if (auto it = cookie.find("expires"); it != cookie.end() && it->is_number()) param["expires"] = *it;
    }
    return param;
}

Json copied_cookies(const Json& cookies, std::size_t& left_out) {
    Json out = Json::array();
    // Reset before the type check, so a caller that reuses its counter gets 0 for input that is
    // not an array.
    left_out = 0;
    if (!cookies.is_array()) return out;
    std::size_t bytes = 0;
    for (const auto& cookie : cookies) {
        // find() gives end() on anything but an object.
        const auto name = cookie.find("name");
        const auto value = cookie.find("value");
        const auto opaque = cookie.find("partitionKeyOpaque");
        // A partitionKeyOpaque of any value but false leaves the cookie out. An empty value is
        // fine, as long as it is a string.
        if (name == cookie.end() || value == cookie.end() || !name->is_string() || !value->is_string() ||
            (opaque != cookie.end() && *opaque != false)) {
            ++left_out;
            continue;
        }
        const std::size_t size =
            name->get_ref<const std::string&>().size() + value->get_ref<const std::string&>().size();
        // A cookie that does not fit is skipped and the loop goes on, so a smaller one later may
        // still fit under the byte total. Earlier cookies win when the bounds are reached.
        if (size > k_max_cookie_bytes || out.size() >= k_max_copied_cookies || bytes + size > k_max_copied_bytes) {
            ++left_out;
            continue;
        }
        bytes += size;
        out.push_back(cookie_param(cookie));
    }
    return out;
}

Result<void> save_session_cookies(const std::filesystem::path& folder, const Json& cookies) {
    Json out = Json::array();
    // Anything but an array writes an empty list, which replaces the cookies saved before.
    if (cookies.is_array()) {
        for (const auto& c : cookies) {
            if (!c.is_object() || !c.value("session", false)) continue;
            out.push_back(cookie_param(c));
        }
    }
    return write_file_atomic(folder / k_session_cookies_file, json::dump(out), 0600);
}

}  // namespace bc::platform::cef::chromium
