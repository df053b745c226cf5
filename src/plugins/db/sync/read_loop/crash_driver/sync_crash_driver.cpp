// A test program built from the real libraries: runs read passes against a
// backend until every shape is live, and kills itself with SIGKILL at the
// Nth call of a named point, so that a test can restart it on the same
// database. Points of the shape apply: "inside shape apply", "after shape
// commit". With MODE "write" it first drains the outbox with write ticks
// (then reads until live, which brings the echoes), and the points of the
// write path count too, in the write tick's order: "after write batch
// stored", "after write batch marked sending", "after write POST" (killed
// once the backend holds the applied batch's reply: the test queues a
// "holdReply" fault), "after write reply received", "inside write reply
// apply", "after write reply commit".
//
// Usage: sync_crash_driver CONNINFO ORIGIN CA_FILE USER TOKEN POINT N [MODE]
//   POINT "none" runs to the end. Prints "events {touched}" after every
//   applied response whose effects ran, "write {status} {message}" after
//   every write tick, "crash {point} {n}" before the kill, and "live" at the
//   end. A write tick that neither sends nor finds the outbox empty ends the
//   program with status 3.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "net/http/client.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/sync/read_loop/read_loop.hpp"
#include "plugins/db/sync/read_loop/write_loop.hpp"
#include "plugins/db/worker/sync_read_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"

namespace {

std::string crash_point;
long crash_at = 0;
long crash_seen = 0;
std::string backend_origin;
std::string backend_ca;

// Until the backend holds a reply it has applied, for at most 10 s.
void wait_for_held_reply() {
    auto client = bc::net::http::Client::make({.extra_ca_pem = backend_ca, .total_timeout = std::chrono::seconds(2)});
    if (!client) return;
    for (int tries = 0; tries < 200; ++tries) {
        auto url = bc::net::http::Url::parse(backend_origin + "/control/held");
        if (!url) return;
        auto answer = (*client)->fetch({.url = *url});
        if (answer && answer->body.find("\"held\":0") == std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void crash_hook(std::string_view point) {
    if (point != crash_point || ++crash_seen != crash_at) return;
    if (point == bc::plugins::db::sync::testing::step_after_write_post) wait_for_held_reply();
    fmt::print("crash {} {}\n", point, crash_seen);
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
}

// Write ticks until the outbox has nothing to send; false after a tick that
// failed or sent nothing.
bool drain_outbox(bc::plugins::db::sync::testing::TestWriteLoop& writes) {
    using bc::plugins::db::sync::DbSyncTickStatus;
    for (int tick = 0; tick < 1000; ++tick) {
        auto output = writes.once();
        if (!output) {
            fmt::print(stderr, "{}\n", output.error().to_string());
            return false;
        }
        fmt::print("write {} {}\n", bc::plugins::db::sync::tick_status_name(output->status),
                   output->message.value_or(""));
        std::fflush(stdout);
        if (output->status == DbSyncTickStatus::Idle) return true;
        if (output->status != DbSyncTickStatus::Sent) return false;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace bc;
    using namespace bc::plugins::db;
    if (argc != 8 && argc != 9) {
        fmt::print(stderr, "usage: sync_crash_driver CONNINFO ORIGIN CA_FILE USER TOKEN POINT N [MODE]\n");
        return 2;
    }
    const bool write_mode = argc == 9 && std::string_view(argv[8]) == "write";
    const std::string conninfo = argv[1];
    std::ifstream ca_file(argv[3]);
    std::stringstream ca;
    ca << ca_file.rdbuf();
    crash_point = argv[6];
    crash_at = std::atol(argv[7]);
    backend_origin = argv[2];
    backend_ca = ca.str();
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
    worker::install_sync_read_handlers(options.handlers, app->handle(), effects);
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
    if (write_mode) {
        sync::testing::TestWriteLoop writes(handle->sender(), *transport, argv[4]);
        writes.set_step_hook(crash_hook);
        if (!drain_outbox(writes)) return 3;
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
