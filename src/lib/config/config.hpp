#pragma once

// Settings from the process environment (after .env has been loaded): the
// backend and sign-in settings and a helper that picks a non-empty text.
//
// Nothing is cached: every call reads the environment again. All functions are
// safe to call from any thread, provided nothing changes the environment at the
// same time (only start-up does, before other threads exist).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/failure.hpp"
#include "util/first_non_empty.hpp"

namespace bc::config {

// Looks a variable up: its raw bytes, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The process environment.
const EnvLookup& process_environment();

inline constexpr std::string_view api_url_key = "BRINDLECOURT_API_URL";
inline constexpr std::string_view auth_issuer_url_key = "BRINDLECOURT_AUTH_ISSUER_URL";
inline constexpr std::string_view auth_client_id_key = "BRINDLECOURT_AUTH_CLIENT_ID";

// The built-in default of one of the three keys above (used only when the
// variable is not set at all); nothing for any other key. The two origins are
// settings of the build.
std::optional<std::string_view> built_in_default(std::string_view key);

// The variable's value trimmed of white space. Set but blank: "required config
// value {key} is not set" (the default does not apply). Unset or not valid
// UTF-8: the key's built-in default, else the same error.
Result<std::string> read_config_value(std::string_view key, const EnvLookup& env = process_environment());

// read_config_value without every trailing "/". Nothing left: "required config
// URL {key} is empty". The text need not parse as a URL.
Result<std::string> read_url_config_value(std::string_view key, const EnvLookup& env = process_environment());

struct AppBackendConfig {
    std::string api_url;          // base URL of the backend
    std::string auth_issuer_url;  // OpenID Connect issuer for sign-in
    std::string auth_client_id;   // OAuth client id at that issuer

    friend bool operator==(const AppBackendConfig&, const AppBackendConfig&) = default;
};

// Reads the API URL, the issuer URL and the client id in this order; the first
// failure is returned and later keys are not read.
Result<AppBackendConfig> app_backend_config(const EnvLookup& env = process_environment());

inline constexpr std::string_view extension_store_package_host_key = "BRINDLECOURT_EXTENSION_STORE_PACKAGE_HOST";

// The host of the extension store's packages, trimmed; empty when unset,
// blank or not UTF-8 (no download is then taken for a package).
std::string extension_store_package_host(const EnvLookup& env = process_environment());

// The same function as util::first_non_empty (analytics, below this layer, uses it too).
using util::first_non_empty;

}  // namespace bc::config
