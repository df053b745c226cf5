// A test program built from the real libraries: runs read passes against a
// backend until every shape is live, and kills itself with SIGKILL at the
// Nth call of a named point of the shape apply ("inside shape apply", "after
// shape commit"), so that a test can restart it on the same database.
//
// Usage: sync_crash_driver CONNINFO ORIGIN CA_FILE USER TOKEN POINT N
//   POINT "none" runs to the end. Prints "events {touched}" after every
//   applied response whose effects ran, "crash {point} {n}" before the kill,
//   and "live" at the end.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/sync/read_loop/read_loop.hpp"
#include "plugins/db/worker/sync_read_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"

namespace {

std::string crash_point;
long crash_at = 0;
long crash_seen = 0;

void crash_hook(std::string_view point) {
    if (point != crash_point || ++crash_seen != crash_at) return;
    fmt::print("crash {} {}\n", point, crash_seen);
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace bc;
    using namespace bc::plugins::db;
    if (argc != 8) {
        fmt::print(stderr, "usage: sync_crash_driver CONNINFO ORIGIN CA_FILE USER TOKEN POINT N\n");
        return 2;
    }
    const std::string conninfo = argv[1];
    std::ifstream ca_file(argv[3]);
    std::stringstream ca;
    ca << ca_file.rdbuf();
    crash_point = argv[6];
    crash_at = std::atol(argv[7]);
    worker::sync_crash_hook = crash_hook;

    auto app = platform::shell::Builder().build({});
    if (!app) {
        fmt::print(stderr, "{}\n", app.error().to_string());
        return 1;
    }
    worker::DbWorkerOptions options;
    options.open = [conninfo] { return connection::EmbeddedDbConnection::connect(conninfo); };
    auto effects = worker::testing::silent_write_effects();
    effects.emit_live_events = [](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
        fmt::print("events {}\n", events.touched.size());
        std::fflush(stdout);
    };
    options.handlers.set<worker::ApplySyncShapeResponse>(
        [handle = app->handle(), effects](worker::DbWorkerContext& context, worker::ApplySyncShapeResponse& request) {
            return worker::apply_sync_shape_response_frame(handle, context.connection, request.input, effects);
        });
    options.handlers.set<worker::MarkSyncShapeState>(
        [](worker::DbWorkerContext& context, worker::MarkSyncShapeState& request) {
            return worker::mark_sync_shape_state_frame(context.connection, request.input);
        });
    auto handle = worker::DbWorkerHandle::start(std::move(options));
    auto client = sync::build_sync_http_client({.extra_ca_pem = ca.str()}, std::chrono::seconds(10));
    if (!handle || !client) {
        fmt::print(stderr, "failed to start the worker or the client\n");
        return 1;
    }
    auto transport = sync::SyncHttpTransport::authenticated(*client, argv[2], std::string(argv[5]));
    if (!transport) {
        fmt::print(stderr, "{}\n", transport.error().to_string());
        return 1;
    }
    sync::testing::TestReadLoop loop(handle->sender(), std::move(*transport), argv[4]);
    auto done = loop.until_live();
    if (!done) {
        fmt::print(stderr, "{}\n", done.error().to_string());
        return 1;
    }
    fmt::print("live\n");
    return 0;
}
