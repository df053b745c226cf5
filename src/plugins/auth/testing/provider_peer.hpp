#pragma once

// For tests: the OpenID provider peer (tests/peers/oidc_provider.mjs under
// Node) over HTTPS on 127.0.0.1 with a certificate authority made for the
// run, and a "browser" that follows an authorisation URL through the
// provider to the loopback listener, keeping the provider's cookies.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "net/http/client.hpp"
#include "net/http/testing/peer.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::auth::testing {

class ProviderPeer {
public:
    // Whether Node and the peer's packages (scripts/setup) are here.
    static bool available();
    static Result<std::unique_ptr<ProviderPeer>> start();
    ProviderPeer(const ProviderPeer&) = delete;
    ProviderPeer& operator=(const ProviderPeer&) = delete;
    ~ProviderPeer();

    // Stops the peer and starts it again on the same port with a new
    // signing key (a key rotation); grants and tokens are kept, the control
    // settings and counters start again.
    Result<void> restart();

    std::string issuer() const;
    // The sync backend's confidential client at this provider: it may
    // introspect tokens. The secret is made for each run.
    static constexpr std::string_view backend_client_id = "brindlecourt-backend";
    const std::string& backend_client_secret() const { return m_backend_secret; }
    std::string introspection_url() const { return issuer() + "/token/introspection"; }
    std::uint16_t port() const { return m_port; }
    const std::string& ca_pem() const { return m_authority.ca_pem; }

    // Merges `settings` into the peer's control record (subject, email,
    // status per path).
    Result<void> control(const Json& settings);
    // An access token of the desktop client for `subject`, with its grant,
    // as a sign-in leaves it; and its revocation.
    Result<std::string> mint_access_token(std::string_view subject, int expires_in_seconds = 3600);
    Result<void> revoke_access_token(std::string_view token);
    // Requests the peer saw per path.
    Result<Json> counters();
    // The count for one path (0 when none).
    std::uint64_t count(std::string_view path);

private:
    ProviderPeer() = default;
    Result<void> spawn();
    Result<void> write_backend_client();
    net::http::testing::TestAuthority m_authority;
    std::string m_folder;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_backend_secret;
    std::unique_ptr<net::http::Client> m_client;
};

// Follows `authorize_url` (at most 20 hops), sending the provider's cookies
// back, until a redirect leaves for `loopback_origin`; then requests that
// URL as a browser would and answers it.
Result<std::string> follow_login(net::http::Client& client, std::string authorize_url,
                                 std::string_view loopback_origin);

}  // namespace bc::plugins::auth::testing
