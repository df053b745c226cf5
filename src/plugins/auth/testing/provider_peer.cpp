/*
 * Runs an OpenID provider under Node as a child process and talks to it over HTTPS. start makes a
 * certificate authority and a temporary folder, writes the certificate, key and backend client
 * there, spawns the peer and then builds a client that accepts that authority. The control calls
 * change the peer's settings, mint and revoke tokens and read its request counters, all through
 * that client. follow_login stands apart: it takes any client and plays the browser, carrying
 * cookies from hop to hop.
 */
#include "plugins/auth/testing/provider_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "net/http/testing/node_peer.hpp"

namespace bc::plugins::auth::testing {
namespace {

const std::string peers_folder = BC_TEST_PEERS_DIR;
const std::string node_program = BC_NODE_PROGRAM;

}  // namespace

bool ProviderPeer::available() {
    // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing, so that suffix
    // means there is no Node here.
    return !node_program.ends_with("NOTFOUND") && std::filesystem::exists(peers_folder + "/node_modules/oidc-provider");
}

Result<std::unique_ptr<ProviderPeer>> ProviderPeer::start() {
    // The constructor is private, so std::make_unique cannot be used. Holding the peer from here
    // on means that each early return runs the destructor.
    std::unique_ptr<ProviderPeer> peer(new ProviderPeer());
    peer->m_authority = net::http::testing::make_test_authority();
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char folder_template[] = "/tmp/bc-oidc-peer-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the peer folder: {}", std::strerror(errno));
    peer->m_folder = folder_template;
    // Each temporary stream is flushed and closed at the end of its statement, so both files are
    // complete before the peer is spawned.
    std::ofstream(peer->m_folder + "/cert.pem") << peer->m_authority.server_cert_pem;
    std::ofstream(peer->m_folder + "/key.pem") << peer->m_authority.server_key_pem;
    BC_TRY(peer->write_backend_client());
    BC_TRY(peer->spawn());
    peer->m_client = BC_TRY(
        net::http::Client::make({.extra_ca_pem = peer->m_authority.ca_pem, .total_timeout = std::chrono::seconds(10)}));
    return peer;
}

Result<void> ProviderPeer::write_backend_client() {
    unsigned char bytes[32];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        return fail("failed to make the backend client secret");
    m_backend_secret.clear();
    // Two hex digits per byte make a 64-character secret from the 32 random bytes.
    for (unsigned char b : bytes) m_backend_secret += fmt::format("{:02x}", b);
    // Only the peer reads the secret: the file is the owner's alone.
    const std::string path = m_folder + "/backend-client.json";
    // The mode is given at creation, so the file is never readable by others, not even briefly.
    // O_CLOEXEC keeps the descriptor from programs started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("failed to write {}: {}", path, std::strerror(errno));
    const std::string text = json::dump(Json{{"client_id", backend_client_id}, {"client_secret", m_backend_secret}});
    // A short write counts as a failure, since the peer would read broken JSON.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return fail("failed to write {}", path);
    return {};
}

Result<void> ProviderPeer::spawn() {
    // The peer's own log stays in its folder, for a failing test's reader.
    const std::string port = std::to_string(m_port);  // 0 at the first start
    const auto process =
        BC_TRY(net::http::testing::start_node_peer(node_program, peers_folder + "/oidc_provider.mjs",
                                                   {m_folder + "/cert.pem", m_folder + "/key.pem", port,
                                                    m_folder + "/records.json", m_folder + "/backend-client.json"},
                                                   m_folder + "/peer.log"));
    // Stored before the port check, so that a peer on the wrong port is still stopped by the
    // destructor.
    m_pid = process.pid;
    if (m_port != 0 && process.port != m_port) return fail("the provider peer came back on another port");
    m_port = process.port;
    return {};
}

Result<void> ProviderPeer::restart() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Waiting for the exit reaps the child and makes sure the old process no longer holds the
        // port when the new one asks for it.
        waitpid(m_pid, nullptr, 0);
        // If spawn fails, no later call may signal a process id that the system could have given
        // to another process.
        m_pid = -1;
    }
    return spawn();
}

ProviderPeer::~ProviderPeer() {
    m_client.reset();
    net::http::testing::stop_node_peer(m_pid, m_folder);
}

std::string ProviderPeer::issuer() const { return fmt::format("https://127.0.0.1:{}", m_port); }

Result<void> ProviderPeer::control(const Json& settings) {
    net::http::Request request{.method = "POST", .url = BC_TRY(net::http::Url::parse(issuer() + "/control"))};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(settings);
    auto response = BC_TRY(m_client->fetch(std::move(request)));
    // A change of settings is answered with 204; the mint request goes to the same path but
    // answers 200 with a body.
    if (response.head.status != 204) return fail("the provider peer refused the control request");
    return {};
}

Result<std::string> ProviderPeer::mint_access_token(std::string_view subject, int expires_in_seconds) {
    net::http::Request request{.method = "POST", .url = BC_TRY(net::http::Url::parse(issuer() + "/control"))};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(Json{{"mint", {{"subject", subject}, {"expiresIn", expires_in_seconds}}}});
    auto response = BC_TRY(m_client->fetch(std::move(request)));
    if (response.head.status != 200) return fail("the provider peer minted no token: {}", response.body.substr(0, 300));
    const Json answer = BC_TRY(json::parse(response.body));
    if (!answer.contains("access_token") || !answer["access_token"].is_string()) return fail("no access_token minted");
    return answer["access_token"].get<std::string>();
}

Result<void> ProviderPeer::revoke_access_token(std::string_view token) { return control(Json{{"revoke", token}}); }

Result<Json> ProviderPeer::counters() {
    auto response = BC_TRY(m_client->fetch({.url = BC_TRY(net::http::Url::parse(issuer() + "/control/counters"))}));
    return json::parse(response.body);
}

std::uint64_t ProviderPeer::count(std::string_view path) {
    auto all = counters();
    // A failed request also reads as 0, so a test that expects 0 should know by other means that
    // the peer is up.
    if (!all) return 0;
    auto found = all->find(std::string(path));
    return found == all->end() ? 0 : found->get<std::uint64_t>();
}

Result<std::string> follow_login(net::http::Client& client, std::string authorize_url,
                                 std::string_view loopback_origin) {
    // Keyed by name alone, so a later value replaces an earlier one. Path, expiry and other
    // attributes are not kept, and every cookie goes to each provider hop.
    std::map<std::string, std::string> cookies;
    std::string url = std::move(authorize_url);
    // Redirects are followed by hand, so the client has to hand back 3xx answers as they are. The
    // final request to the listener counts as one of the 20.
    for (int hop = 0; hop < 20; ++hop) {
        auto parsed = BC_TRY(net::http::Url::parse(url));
        net::http::Request request{.url = parsed};
        request.max_body_bytes = 1024 * 1024;
        // Checked before the Cookie header is built, so the provider's cookies never reach the
        // listener. The URL returned still has the query that the provider put on it.
        if (parsed.origin() == loopback_origin) {
            auto answer = BC_TRY(client.fetch(std::move(request)));
            if (answer.head.status != 200) return fail("the listener answered {}", answer.head.status);
            return url;
        }
        std::string cookie_header;
        for (const auto& [name, value] : cookies)
            cookie_header += (cookie_header.empty() ? "" : "; ") + name + "=" + value;
        if (!cookie_header.empty()) request.headers.emplace_back("Cookie", cookie_header);
        auto response =
            BC_TRY(client.fetch(std::move(request)).context(fmt::format("hop {} to {}", hop, parsed.path())));
        for (const auto& [name, value] : response.head.headers) {
            // strncasecmp compares ten characters at most, so the size test is what rejects longer
            // names that begin the same way.
            if (name.size() != 10 || strncasecmp(name.c_str(), "set-cookie", 10) != 0) continue;
            // "sid=abc; Path=/" is cut to "sid=abc" and stored as sid with the value abc; without
            // a semicolon the whole value is the pair.
            const std::string pair = value.substr(0, value.find(';'));
            const auto equals = pair.find('=');
            if (equals != std::string::npos) cookies[pair.substr(0, equals)] = pair.substr(equals + 1);
        }
        auto location = response.head.header("location");
        if (response.head.status < 300 || response.head.status >= 400 || !location) {
            return fail("the provider stopped at status {}: {}", response.head.status, response.body.substr(0, 300));
        }
        // Location may be relative, so it is resolved against the URL just requested.
        url = BC_TRY(parsed.resolve(*location)).text();
    }
    return fail("the login took more than 20 hops");
}

}  // namespace bc::plugins::auth::testing
