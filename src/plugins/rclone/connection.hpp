#pragma once

// The cloud library the backend names for the signed-in user: fetched with
// the user's access token, validated field by field, and turned into rclone's
// remote parameters. The library is registered in the daemon's memory under
// one name, so every `fs` names it as "brindlecourt-library:" plus a root path
// and no listing name carries the token.
//
// Threads: the fetch blocks the calling thread (20 s at most); the rest is
// pure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/rclone/cancel.hpp"
#include "util/failure.hpp"

namespace bc::plugins::rclone::connection {

inline constexpr std::string_view library_remote_name = "brindlecourt-library";
inline constexpr std::size_t max_settings_bytes = 64 * 1024;

struct RcloneConnection {
    std::string backend_type;
    std::string url;
    std::string user;
    std::string library_name;
    // Canonical lower-case text form.
    std::string library_id;

    // rclone's inline-remote parameters; keys in byte order.
    nlohmann::json fs(const std::string& auth_token, const std::string& root) const;
    // `fs` less `_root` and `type`: what "config/create" registers.
    nlohmann::json remote_parameters(const std::string& auth_token) const;
    // For a test build's SFTP storage: the URL's host and port (none: the
    // SFTP default), `user`, and the access token as the password, which
    // rclone obscures itself.
    nlohmann::json sftp_parameters(const std::string& auth_token) const;
};

// "brindlecourt-library:" followed by the root path.
std::string library_fs(std::string_view root);

Result<RcloneConnection> parse_rclone_connection(std::string_view body);
// The URL in its normalised serialised form ("{label} URL is invalid",
// "{label} URL must use HTTPS", "{label} URL is not a valid service URL").
Result<std::string> parse_secure_service_url(std::string_view text, std::string_view label);

struct FetchOutcome {
    enum class Kind : std::uint8_t { Cancelled, Ready, Disabled, Retry };
    Kind kind = Kind::Disabled;
    std::optional<RcloneConnection> connection;
    std::optional<Failure> error;
};

// Where the fetch goes: start-up installs the configured backend, read on
// every fetch; tests add the peer's certificate authority.
struct FetchSettings {
    std::function<Result<std::string>()> api_url;
    std::string extra_ca_pem;
};
FetchSettings production_fetch_settings();

// GET /api/storage/rclone-config with the bearer token; a fired `cancel`
// aborts the exchange (Cancelled). Logs the Disabled reasons.
FetchOutcome fetch_rclone_connection(const FetchSettings& settings, const std::string& access_token,
                                     CancelSlot& cancel);

}  // namespace bc::plugins::rclone::connection
