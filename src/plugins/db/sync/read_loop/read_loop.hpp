#pragma once

// For tests, until the scheduler's read tick exists: one read pass of the ten
// shapes with a fixed bearer token. Prepares the requests on the worker,
// sends each group's GETs at once through the real transport, and has every
// answer applied on the worker, one after another; a failed GET is recorded
// on its shape (must_refetch for a 409, error otherwise), as the read tick
// will do.
//
// Threads: a pass runs on the calling thread (the GETs of a group on
// threads of their own); the worker does every SQL statement.

#include <string>
#include <vector>

#include "plugins/db/sync/transport.hpp"
#include "plugins/db/worker/handle.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::sync::testing {

struct ReadPassReport {
    // The groups as prepared, by table key.
    std::vector<std::vector<std::string>> groups;
    // One line per table in the order handled: "{key} applied={} deleted={}
    // skipped={} ownEchoes={} status={}", "{key} refetch: {}", "{key} recovery
    // failed: {}", "{key} {kind}: {message}" for a failed GET, or "{key}
    // apply failed: {}".
    std::vector<std::string> lines;
    // Every answer applied and up to date.
    bool all_live = false;
};

class TestReadLoop {
public:
    TestReadLoop(worker::DbWorkerSender sender, SyncHttpTransport transport, std::string user_id)
        : m_sender(std::move(sender)), m_transport(std::move(transport)), m_user_id(std::move(user_id)) {}

    // One pass; fails only when the preparation fails.
    Result<ReadPassReport> pass();
    // Passes until one ends with every shape live; the reports of all of
    // them. Fails after `max_passes` without that.
    Result<std::vector<ReadPassReport>> until_live(int max_passes = 50);

private:
    worker::DbWorkerSender m_sender;
    SyncHttpTransport m_transport;
    std::string m_user_id;
};

}  // namespace bc::plugins::db::sync::testing
