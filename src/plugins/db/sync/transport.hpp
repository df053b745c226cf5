#pragma once

// The sync HTTP transport that the database handle keeps: the sync HTTP
// client alone, without URL or token. Server sync is not part of this build:
// the transport holds the client's settings and sends nothing. Plain value.

#include <chrono>

#include "util/failure.hpp"

namespace bc::plugins::db::sync {

// The sync client's overall request time-out.
inline constexpr std::chrono::seconds sync_request_timeout{35};

struct SyncHttpTransport {
    std::chrono::milliseconds request_timeout = sync_request_timeout;
};

// The HTTP client's defaults with the 35 s overall time-out.
Result<SyncHttpTransport> build_sync_http_transport();

}  // namespace bc::plugins::db::sync
