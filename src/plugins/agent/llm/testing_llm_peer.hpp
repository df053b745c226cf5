#pragma once

// For tests: the LLM provider peer (tests/peers/llm.mjs under Node) on
// 127.0.0.1, started in a folder of its own and stopped with the object.
// Includers define BC_NODE_PROGRAM and BC_TEST_PEERS_DIR.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "net/http/client.hpp"
#include "net/http/testing/node_peer.hpp"
#include "util/json.hpp"

namespace bc::plugins::agent::llm::testing {

inline const std::string llm_peers_folder = BC_TEST_PEERS_DIR;
inline const std::string llm_node_program = BC_NODE_PROGRAM;

class LlmPeer {
public:
    static bool available() { return !llm_node_program.ends_with("NOTFOUND"); }
    // The provider's own client library, for the protocol check.
    static bool reference_client_available() {
        return available() && std::filesystem::exists(llm_peers_folder + "/node_modules/openai");
    }

    static Result<std::unique_ptr<LlmPeer>> start() {
        std::unique_ptr<LlmPeer> peer(new LlmPeer());
        char folder[] = "/tmp/bc-llm-peer-XXXXXX";
        if (mkdtemp(folder) == nullptr) return fail("failed to make the peer folder");
        peer->m_folder = folder;
        auto process = BC_TRY(net::http::testing::start_node_peer(llm_node_program, llm_peers_folder + "/llm.mjs", {},
                                                                  peer->m_folder + "/peer.log"));
        peer->m_pid = process.pid;
        peer->m_origin = fmt::format("http://127.0.0.1:{}", process.port);
        peer->m_client = BC_TRY(net::http::Client::make({.total_timeout = std::chrono::seconds(60)}));
        return peer;
    }
    ~LlmPeer() {
        m_client.reset();
        net::http::testing::stop_node_peer(m_pid, m_folder);
    }

    // The base URL a provider client is given: "http://127.0.0.1:PORT/v1".
    std::string base() const { return m_origin + "/v1"; }
    const std::string& origin() const { return m_origin; }
    const std::string& folder() const { return m_folder; }
    pid_t pid() const { return m_pid; }
    // Ends the peer at once (a provider dying mid-answer).
    void kill() const { ::kill(m_pid, SIGKILL); }

    // {"key","models","script","reset"}, each optional.
    Result<void> control(const Json& order) const {
        net::http::Request request{.method = "POST", .url = BC_TRY(net::http::Url::parse(m_origin + "/__control"))};
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json::dump(order);
        request.no_proxy = true;
        auto response = BC_TRY(m_client->fetch(std::move(request)));
        if (response.head.status != 200) return fail("the LLM peer refused the control request: {}", response.body);
        return {};
    }
    // A fresh script under `key`.
    Result<void> script(const Json& steps, std::string_view key = "test-key") const {
        return control({{"reset", true}, {"key", key}, {"script", steps}});
    }
    // [{"method","path","headers","body"}] since the last reset.
    Result<Json> requests() const {
        net::http::Request request{.url = BC_TRY(net::http::Url::parse(m_origin + "/__control/requests"))};
        request.no_proxy = true;
        auto response = BC_TRY(m_client->fetch(std::move(request)));
        return json::parse(response.body);
    }

private:
    LlmPeer() = default;
    std::string m_folder;
    std::string m_origin;
    pid_t m_pid = -1;
    std::unique_ptr<net::http::Client> m_client;
};

}  // namespace bc::plugins::agent::llm::testing
