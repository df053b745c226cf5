/*
 * Runs a Node process as the sync backend for tests and talks to it over HTTPS. start() makes a
 * folder with the certificate files, launches the process and then builds the client that trusts
 * its authority; the other calls are requests through that client to control paths. The folder,
 * the port and the introspection settings outlive a killed process, so launch() can bring it back
 * with the same journal and address. A kill must come before a restart, and m_pid records which of
 * the two states holds.
 */
#include "plugins/sync/testing/backend_peer.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "net/http/testing/node_peer.hpp"

namespace bc::plugins::db::sync::testing {
namespace {

const std::string backend_peers_folder = BC_TEST_PEERS_DIR;
const std::string backend_node_program = BC_NODE_PROGRAM;

}  // namespace

// The Node path comes from the build, where a failed CMake search leaves a value that ends in
// NOTFOUND.
bool BackendPeer::available() {
    return !backend_node_program.ends_with("NOTFOUND") &&
           std::filesystem::exists(backend_peers_folder + "/backend.mjs");
}

Result<std::unique_ptr<BackendPeer>> BackendPeer::start() {
    // The constructor is private, so std::make_unique cannot reach it. From here on an early
    // return destroys the peer, and its destructor does the cleaning up.
    std::unique_ptr<BackendPeer> peer(new BackendPeer());
    peer->m_authority = net::http::testing::make_test_authority();
    char folder_template[] = "/tmp/bc-backend-peer-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the peer folder: {}", std::strerror(errno));
    peer->m_folder = folder_template;
    std::ofstream(peer->m_folder + "/cert.pem") << peer->m_authority.server_cert_pem;
    std::ofstream(peer->m_folder + "/key.pem") << peer->m_authority.server_key_pem;
    // The files must be written before the launch, which passes their paths to the process. The
    // client does not exist yet; that works because the introspection settings are still null and
    // launch() then sends no request.
    BC_TRY(peer->launch());
    peer->m_client = BC_TRY(
        net::http::Client::make({.extra_ca_pem = peer->m_authority.ca_pem, .total_timeout = std::chrono::seconds(20)}));
    return peer;
}

BackendPeer* BackendPeer::shared() {
    // The start is tried once per program: a failure is printed and kept as null, so later callers
    // do not try again.
    static std::unique_ptr<BackendPeer> peer = []() -> std::unique_ptr<BackendPeer> {
        if (!available()) return nullptr;
        auto started = start();
        if (!started) {
            fmt::print(stderr, "backend peer: {}\n", started.error().to_string());
            return nullptr;
        }
        return std::move(*started);
    }();
    // Each call resets the one shared peer, so a second call wipes what the first caller set up. A
    // peer that was killed and not restarted fails the reset and gives null.
    if (peer && !peer->reset()) return nullptr;
    return peer.get();
}

Result<void> BackendPeer::launch(const Json& start_options) {
    // The port is 0 on the first start and the same port on a restart.
    const auto process = BC_TRY(
        net::http::testing::start_node_peer(backend_node_program, backend_peers_folder + "/backend.mjs",
                                            {m_folder + "/cert.pem", m_folder + "/key.pem", m_folder + "/journal.jsonl",
                                             std::to_string(m_port), json::dump(start_options)},
                                            m_folder + "/peer.log"));
    // The pid is stored before the port is checked, so that the destructor can still stop a
    // process that came back on the wrong port.
    m_pid = process.pid;
    if (m_port != 0 && process.port != m_port) return fail("the backend peer came back on another port");
    m_port = process.port;
    // The introspection client is not journaled (it holds a secret).
    if (!m_introspection.is_null()) BC_TRY(control(Json{{"introspection", m_introspection}}));
    return {};
}

// The client goes first, while the process it talks to is still there.
BackendPeer::~BackendPeer() {
    m_client.reset();
    net::http::testing::stop_node_peer(m_pid, m_folder);
}

std::string BackendPeer::origin() const { return fmt::format("https://127.0.0.1:{}", m_port); }

Result<Json> BackendPeer::control(const Json& body) {
    net::http::Request request{.method = "POST", .url = BC_TRY(net::http::Url::parse(origin() + "/control"))};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(body);
    auto response = BC_TRY(m_client->fetch(std::move(request)));
    auto answer = json::parse(response.body);
    // The status is judged before the parse result is looked at, so a refusal that is not JSON
    // still shows the start of its text.
    if (response.head.status != 200) {
        return fail("the backend peer refused the control request: {}", response.body.substr(0, 300));
    }
    return answer;
}

Result<Json> BackendPeer::get_json(std::string_view path) {
    net::http::Request request{.url = BC_TRY(net::http::Url::parse(origin() + std::string(path)))};
    request.max_body_bytes = 64 * 1024 * 1024;
    auto response = BC_TRY(m_client->fetch(std::move(request)));
    if (response.head.status != 200) return fail("the backend peer answered {} for {}", response.head.status, path);
    return json::parse(response.body);
}

Result<Json> BackendPeer::rows(std::string_view table) {
    return get_json(fmt::format("/control/rows?table={}", table));
}

Result<Json> BackendPeer::counters() { return get_json("/control/counters"); }

Result<Json> BackendPeer::applies() { return get_json("/control/applies"); }

Result<Json> BackendPeer::apply_log() { return get_json("/control/apply-log"); }

// Collects the ids with more than one apply. With a logged as [h1, h1] and b as [h1, h2], the
// default gives "a applied 2 times; b applied 2 times with different payloads"; with
// same_payload_repeats a is passed over and b alone is named.
Result<std::string> BackendPeer::write_oracle_breach(bool same_payload_repeats) {
    const Json log = BC_TRY(apply_log());
    std::string breach;
    for (const auto& [id, hashes] : log.items()) {
        if (!hashes.is_array() || hashes.size() <= 1) continue;
        bool same = true;
        for (const auto& hash : hashes) same = same && hash == hashes[0];
        if (same_payload_repeats && same) continue;
        breach += fmt::format("{}{} applied {} times{}", breach.empty() ? "" : "; ", id, hashes.size(),
                              same ? "" : " with different payloads");
    }
    return breach;
}

Result<std::uint64_t> BackendPeer::held_replies() {
    const Json held = BC_TRY(get_json("/control/held"));
    return held.value("held", std::uint64_t{0});
}

Result<void> BackendPeer::release_held() {
    BC_TRY(control(Json{{"release", true}}));
    return {};
}

Result<Json> BackendPeer::schedule_log() { return get_json("/control/schedule"); }

Result<void> BackendPeer::use_introspection(std::string url, std::string client_id, std::string client_secret,
                                            std::string ca_pem) {
    Json settings = {{"url", std::move(url)},
                     {"clientId", std::move(client_id)},
                     {"clientSecret", std::move(client_secret)},
                     {"ca", std::move(ca_pem)}};
    // Stored after the peer has accepted them, so that a later launch() does not send settings
    // that were refused.
    BC_TRY(control(Json{{"introspection", settings}}));
    m_introspection = std::move(settings);
    return {};
}

// A failed request also counts as 0, so a zero alone does not prove that the path was never asked
// for.
std::uint64_t BackendPeer::count(std::string_view path) {
    auto all = counters();
    if (!all) return 0;
    auto found = all->find(std::string(path));
    return found == all->end() ? 0 : found->get<std::uint64_t>();
}

Result<Json> BackendPeer::requests() { return get_json("/control/requests"); }

std::vector<std::string> BackendPeer::request_targets() {
    std::vector<std::string> out;
    auto seen = requests();
    if (seen && seen->is_array()) {
        for (const auto& r : *seen) {
            if (r.is_string()) out.push_back(r.get<std::string>());
        }
    }
    return out;
}

Result<void> BackendPeer::reset() {
    // Forgotten even when the request below fails, so a later restart does not bring the settings
    // back.
    m_introspection = nullptr;
    BC_TRY(control(Json{{"reset", true}}));
    return {};
}

Result<void> BackendPeer::kill_hard() {
    if (m_pid <= 0) return fail("the backend peer is not running");
    kill(m_pid, SIGKILL);
    // Reaps the child, so that no zombie stays and the process is really gone before a restart
    // takes its port. m_port keeps its value for that restart.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return {};
}

Result<void> BackendPeer::restart() {
    if (m_pid > 0) return fail("the backend peer is still running");
    return launch();
}

Result<void> BackendPeer::crash_and_restart(Restart mode, int lost_writes) {
    BC_TRY(kill_hard());
    switch (mode) {
        case Restart::KeepStateRotateHandles: return launch(Json{{"rotate", true}});
        case Restart::LoseIdempotencyStore: return launch(Json{{"forgetBatches", true}});
        case Restart::LoseLastWrites: return launch(Json{{"loseWrites", lost_writes}});
    }
    // Reached only by a value outside the enum; the process has already been killed by then.
    return fail("unknown restart mode");
}

}  // namespace bc::plugins::db::sync::testing
