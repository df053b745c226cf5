/*
 * Turns named environment variables into checked settings. The readers take an EnvLookup and put
 * the raw text it yields through a UTF-8 check and trimming. read_url_config_value adds slash
 * removal on top of read_config_value, and app_backend_config chains these two over the three
 * backend keys, leaving at the first failure.
 */
#include "lib/config/config.hpp"

#include <cstdlib>

#include "util/text.hpp"

#ifndef BC_CONFIG_DEFAULT_API_URL
#define BC_CONFIG_DEFAULT_API_URL "https://api.test.brindlecourt.app"
#endif
#ifndef BC_CONFIG_DEFAULT_AUTH_ISSUER_URL
#define BC_CONFIG_DEFAULT_AUTH_ISSUER_URL "https://auth.test.brindlecourt.app"
#endif

namespace bc::config {

const EnvLookup& process_environment() {
    static const EnvLookup lookup = [](std::string_view key) -> std::optional<std::string> {
        // The key is copied because a string_view need not end in the NUL that getenv relies on.
        // The value is copied below because a later setenv may invalidate the pointer.
        const char* value = std::getenv(std::string(key).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    return lookup;
}

std::optional<std::string_view> built_in_default(std::string_view key) {
    if (key == api_url_key) return std::string_view(BC_CONFIG_DEFAULT_API_URL);
    if (key == auth_issuer_url_key) return std::string_view(BC_CONFIG_DEFAULT_AUTH_ISSUER_URL);
    if (key == auth_client_id_key) return std::string_view("brindlecourt-desktop");
    return std::nullopt;
}

Result<std::string> read_config_value(std::string_view key, const EnvLookup& env) {
    const std::optional<std::string> value = env(key);
    if (value && util::text::is_valid_utf8(*value)) {
        const std::string_view trimmed = util::text::trim(*value);
        // A variable that is set but blank leaves here, before the fallback is looked at; bytes
        // that are not UTF-8 skip this block and do reach the fallback.
        if (trimmed.empty()) return fail("required config value {} is not set", key);
        return std::string(trimmed);
    }
    if (const auto fallback = built_in_default(key)) {
        const std::string_view trimmed = util::text::trim(*fallback);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fail("required config value {} is not set", key);
}

Result<std::string> read_url_config_value(std::string_view key, const EnvLookup& env) {
    // White space is gone by now, so " a// " arrives as "a//" and leaves as "a"; "/" passes the
    // blank check but ends empty below.
    std::string value = BC_TRY(read_config_value(key, env));
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (value.empty()) return fail("required config URL {} is empty", key);
    return value;
}

std::string extension_store_package_host(const EnvLookup& env) {
    const std::optional<std::string> value = env(extension_store_package_host_key);
    if (!value || !util::text::is_valid_utf8(*value)) return {};
    return std::string(util::text::trim(*value));
}

Result<AppBackendConfig> app_backend_config(const EnvLookup& env) {
    AppBackendConfig config;
    config.api_url = BC_TRY(read_url_config_value(api_url_key, env));
    config.auth_issuer_url = BC_TRY(read_url_config_value(auth_issuer_url_key, env));
    config.auth_client_id = BC_TRY(read_config_value(auth_client_id_key, env));
    return config;
}

}  // namespace bc::config
