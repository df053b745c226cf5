/*
 * Starts a Node process that records the batches posted to it, and reads them back over its
 * control paths. The code under test sends to origin(), while the test asks for batches, events
 * and connections through a separate HTTP client that this object owns. Nothing is pushed to the
 * test, so waiting for events means asking again until enough have arrived.
 */
#pragma once

// For tests: the capture endpoint peer (tests/peers/capture_peer.mjs under
// Node), started in a folder of its own and stopped with the object.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "net/http/client.hpp"
#include "net/http/testing/node_peer.hpp"
#include "net/http/testing/peer.hpp"
#include "util/json.hpp"

namespace bc::analytics::testing {

inline const std::string capture_peers_folder = BC_TEST_PEERS_DIR;
inline const std::string capture_node_program = BC_NODE_PROGRAM;

class CapturePeer {
public:
    // Lets a test skip instead of fail where Node or its packages are absent. CMake stores a value
    // ending in NOTFOUND when its search for a program finds nothing.
    static bool available() {
        return !capture_node_program.ends_with("NOTFOUND") &&
               std::filesystem::exists(capture_peers_folder + "/node_modules/posthog-node");
    }

    // Plain HTTP, or HTTPS with a certificate of a fresh authority.
    static Result<std::unique_ptr<CapturePeer>> start(bool tls = false) {
        // The constructor is private, out of reach of make_unique. From here on each early return
        // also runs the destructor, with m_pid at -1 until a process has started.
        std::unique_ptr<CapturePeer> peer(new CapturePeer());
        char folder[] = "/tmp/bc-capture-peer-XXXXXX";
        if (mkdtemp(folder) == nullptr) return fail("failed to make the peer folder");
        peer->m_folder = folder;
        std::vector<std::string> args;
        if (tls) {
            peer->m_authority = net::http::testing::make_test_authority();
            // Each temporary stream closes at the end of its statement, so both files are complete
            // before the process is given their paths.
            std::ofstream(peer->m_folder + "/cert.pem") << peer->m_authority.server_cert_pem;
            std::ofstream(peer->m_folder + "/key.pem") << peer->m_authority.server_key_pem;
            args = {peer->m_folder + "/cert.pem", peer->m_folder + "/key.pem"};
        }
        auto process =
            BC_TRY(net::http::testing::start_node_peer(capture_node_program, capture_peers_folder + "/capture_peer.mjs",
                                                       args, peer->m_folder + "/peer.log"));
        peer->m_pid = process.pid;
        peer->m_port = process.port;
        peer->m_origin = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", process.port);
        peer->m_client = BC_TRY(net::http::Client::make(
            {.extra_ca_pem = peer->m_authority.ca_pem, .total_timeout = std::chrono::seconds(10)}));
        return peer;
    }
    ~CapturePeer() {
        // The client is released before the server it talks to is stopped.
        m_client.reset();
        net::http::testing::stop_node_peer(m_pid, m_folder);
    }

    const std::string& origin() const { return m_origin; }
    const std::string& ca_pem() const { return m_authority.ca_pem; }
    const std::string& folder() const { return m_folder; }

    Result<Json> get(std::string_view path) {
        auto response = BC_TRY(m_client->fetch({.url = BC_TRY(net::http::Url::parse(m_origin + std::string(path)))}));
        return json::parse(response.body);
    }
    Result<void> control(const Json& order) {
        net::http::Request request{.method = "POST", .url = BC_TRY(net::http::Url::parse(m_origin + "/control"))};
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json::dump(order);
        auto response = BC_TRY(m_client->fetch(std::move(request)));
        if (response.head.status != 204) return fail("the capture peer refused the control request");
        return {};
    }
    // Batches as recorded: [{"path","apiKey","events","raw"}].
    Json batches() {
        // A failed request gives an empty array, which wait_events takes as nothing arrived yet
        // and asks again.
        auto b = get("/control/batches");
        return b ? *b : Json::array();
    }
    // Every recorded event, in arrival order.
    Json events() {
        Json all = Json::array();
        for (auto& batch : batches()) {
            for (auto& e : batch["events"]) all.push_back(e);
        }
        return all;
    }
    std::size_t connections() {
        auto c = get("/control/connections");
        return c ? (*c)["count"].get<std::size_t>() : 0;
    }
    // Waits (a guard, not a timing assumption) until `count` events arrived.
    Json wait_events(std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
        // The steady clock keeps a change of the system time from shortening or stretching the
        // wait.
        const auto until = std::chrono::steady_clock::now() + guard;
        Json all = events();
        while (all.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            all = events();
        }
        // Holds whatever has arrived when the count is reached or the time is up, which can be
        // fewer or more than count, so callers check the size themselves.
        return all;
    }

private:
    CapturePeer() = default;
    std::string m_folder;
    pid_t m_pid = -1;
    unsigned m_port = 0;
    std::string m_origin;
    net::http::testing::TestAuthority m_authority;
    std::unique_ptr<net::http::Client> m_client;
};

}  // namespace bc::analytics::testing
