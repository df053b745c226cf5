#pragma once

// For tests: starts a peer script under Node that prints its port as the
// first line of its standard output. Its standard error goes to a log file
// (appended, so a restarted peer keeps the earlier lines).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/failure.hpp"

namespace bc::net::http::testing {

struct NodePeerProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// Runs `node script args...`; fails when it cannot start or prints no port
// within a minute (a start that hangs is killed and tried once more).
Result<NodePeerProcess> start_node_peer(const std::string& node_program, const std::string& script,
                                        const std::vector<std::string>& args, const std::string& log_path);

// Stops the peer (SIGTERM, then waits for it) and removes its folder, which
// holds its log, unless BC_KEEP_PEER_LOG is set.
void stop_node_peer(pid_t pid, const std::string& folder);

}  // namespace bc::net::http::testing
