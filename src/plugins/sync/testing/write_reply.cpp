/*
 * Turns a write request into a reply that reports each of its mutations as applied, echoing the
 * ids so that the caller can match them.
 */
#include "plugins/sync/testing/write_reply.hpp"

namespace bc::plugins::db::sync::testing {

Json full_write_reply(const Json& request) {
    Json results = Json::array();
    // Counts from 0 in request order. A request without mutations gives an empty array and
    // accepted 0.
    std::size_t i = 0;
    for (const auto& m : request["mutations"]) {
        results.push_back({{"index", i++},
                           {"table", m["table"]},
                           {"op", m["op"]},
                           {"client_mutation_id", m["client_mutation_id"]},
                           {"pk", m["pk"]},
                           {"status", "applied"},
                           {"affected_rows", 1}});
    }
    return {{"client_batch_id", request["client_batch_id"]},
            {"results", results},
            {"accepted", results.size()},
            {"rejected", Json::array()}};
}

}  // namespace bc::plugins::db::sync::testing
