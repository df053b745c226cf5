#pragma once

// What a profile keeps that Chromium does not: the preferences set on it,
// its site permissions (DevTools overrides die with the process, so they are
// set again at each start), and its session cookies across a restart. Files
// in the profile folder, mode 0600, written atomically. Any thread (one at a
// time per record).

#include <filesystem>
#include <cstddef>
#include <map>
#include <string>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::chromium {

inline constexpr std::string_view k_profile_record_file = "bc-profile.json";
inline constexpr std::string_view k_session_cookies_file = "bc-session-cookies.json";
// Bounds of what is read back from the folder.
inline constexpr std::uintmax_t k_max_record_bytes = 16 * 1024 * 1024;

struct ProfileRecord {
    std::map<std::string, Json> preferences;
    // origin -> content-setting type -> value (1 allow, 2 block, 3 ask)
    std::map<std::string, std::map<int, int>> permissions;

    // A missing file is an empty record; a damaged one fails.
    static Result<ProfileRecord> load(const std::filesystem::path& folder);
    Result<void> save(const std::filesystem::path& folder) const;
};

// A cookie of Storage.getCookies' answer as Storage.setCookies takes it
// (a session cookie stays one; a partitioned one keeps its partition).
Json cookie_param(const Json& cookie);

// What of the profile's cookies (Storage.getCookies' answer) another
// browser context is given: at most k_max_copied_cookies, none whose name
// and value pass k_max_cookie_bytes, k_max_copied_bytes of those in all, and
// none of an opaque partition (Chromium sets none such). `left_out` counts
// the others.
inline constexpr std::size_t k_max_copied_cookies = 3300;  // as Chromium's own store
inline constexpr std::size_t k_max_cookie_bytes = 4096;    // as a cookie Chromium makes
inline constexpr std::size_t k_max_copied_bytes = 4 * 1024 * 1024;
Json copied_cookies(const Json& cookies, std::size_t& left_out);

// The session cookies saved at the last stop (a JSON array of CookieParam
// objects); an empty array when none.
Result<Json> load_session_cookies(const std::filesystem::path& folder);
// Keeps the cookies of Storage.getCookies' answer that have no expiry.
Result<void> save_session_cookies(const std::filesystem::path& folder, const Json& cookies);

}  // namespace bc::platform::cef::chromium
