#pragma once

// For the sync tests: the backend peer (tests/peers/backend.mjs under Node)
// over HTTPS on 127.0.0.1 with a certificate authority made for the run. Its
// data lives in a journal in its own folder, so it can be killed with SIGKILL
// and started again on the same port with the same data.
//
// Threads: one test thread drives it; the peer process itself serves any
// number of clients at once.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "net/http/client.hpp"
#include "net/http/testing/peer.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::sync::testing {

class BackendPeer {
public:
    // Whether Node is here.
    static bool available();
    static Result<std::unique_ptr<BackendPeer>> start();
    // The program's one peer, started on first use and reset for each caller
    // (data, faults and counters emptied); null when it cannot start.
    static BackendPeer* shared();
    BackendPeer(const BackendPeer&) = delete;
    BackendPeer& operator=(const BackendPeer&) = delete;
    ~BackendPeer();

    // "https://127.0.0.1:PORT".
    std::string origin() const;
    std::uint16_t port() const { return m_port; }
    const std::string& ca_pem() const { return m_authority.ca_pem; }

    // POST /control with `body`; the peer's answer ({"tx": n}).
    Result<Json> control(const Json& body);
    // One transaction of `ops`.
    Result<Json> apply(const Json& ops) { return control(Json{{"ops", ops}}); }
    // The peer's rows of `table`, by id.
    Result<Json> rows(std::string_view table);
    // Requests seen per path, and the count for one path (0 when none).
    Result<Json> counters();
    std::uint64_t count(std::string_view path);
    // How often the peer applied each client_mutation_id.
    Result<Json> applies();
    // Per client_mutation_id, the payload hash of each apply.
    Result<Json> apply_log();
    // The oracle of the write faults: every client_mutation_id applied at
    // most once, or (when `same_payload_repeats`, after the idempotency store
    // was lost) repeated only with the same payload. Empty when it holds,
    // otherwise what broke it.
    Result<std::string> write_oracle_breach(bool same_payload_repeats = false);
    // Write replies held by "holdReply" faults now, and their release.
    Result<std::uint64_t> held_replies();
    Result<void> release_held();
    // The faults the seeded schedule chose so far.
    Result<Json> schedule_log();
    // The targets (path and query) of recent requests, oldest first.
    Result<Json> requests();
    // The same as texts; none when they cannot be read.
    std::vector<std::string> request_targets();
    Result<void> reset();

    // Bearer tokens introspected at `url` as the confidential client
    // `client_id` (the provider's certificate authority `ca_pem`) instead of
    // the fixed token table; kept across restarts, dropped by reset().
    Result<void> use_introspection(std::string url, std::string client_id, std::string client_secret,
                                   std::string ca_pem);

    // SIGKILL, then a new process on the same port reading the same journal.
    Result<void> kill_hard();
    Result<void> restart();

    // What a restart keeps of the peer's state.
    enum class Restart {
        // (a) rows, replies and positions kept; every shape a new handle.
        KeepStateRotateHandles,
        // (b) rows kept; the stored replies (the idempotency store) lost.
        LoseIdempotencyStore,
        // (c) the last `lost_writes` write batches lost, rows and replies
        // alike (the journal truncated back); new handles.
        LoseLastWrites,
    };
    // kill_hard() and a restart in `mode`.
    Result<void> crash_and_restart(Restart mode, int lost_writes = 1);

private:
    BackendPeer() = default;
    Result<void> launch(const Json& start_options = Json::object());
    Json m_introspection;
    Result<Json> get_json(std::string_view path);

    net::http::testing::TestAuthority m_authority;
    std::string m_folder;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::unique_ptr<net::http::Client> m_client;
};

}  // namespace bc::plugins::db::sync::testing
