// A test program built from the real libraries: runs the database state's
// read ticks against a backend until every shape is live, with a signed-in
// session for USER and TOKEN, and kills itself with SIGKILL at the Nth call
// of a named point, so that a test can restart it on the same database.
// Points of the shape apply: "inside shape apply", "after shape commit".
// With MODE "write" it first drains the outbox with the state's write ticks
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "net/http/client.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/db/worker/handle.hpp"
#include "runtime/runtime.hpp"
#include "plugins/sync/read_frame.hpp"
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
    if (point == bc::plugins::db::sync::step_after_write_post) wait_for_held_reply();
    fmt::print("crash {} {}\n", point, crash_seen);
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
}

using Tick = std::function<bc::Result<bc::plugins::db::sync::DbSyncTickOutput>()>;

// Write ticks until the outbox has nothing to send; false after a tick that
// failed or sent nothing.
bool drain_outbox(const Tick& write) {
    using bc::plugins::db::sync::DbSyncTickStatus;
    for (int tick = 0; tick < 1000; ++tick) {
        auto output = write();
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

// Read ticks until one reads every level with every shape live (it then
// waits the read interval); false after 50 ticks without that, or a tick
// that failed for good.
bool read_until_live(const Tick& read, std::uint64_t read_interval_ms) {
    using bc::plugins::db::sync::DbSyncTickStatus;
    for (int tick = 0; tick < 50; ++tick) {
        auto output = read();
        if (!output) {
            fmt::print(stderr, "{}\n", output.error().to_string());
            return false;
        }
        const bool through = output->status == DbSyncTickStatus::Idle || output->status == DbSyncTickStatus::Applied;
        if (through && output->next_delay_ms == read_interval_ms) return true;
        // A must-refetch or a lost exchange is read again; anything else ends it.
        if (!through && output->status != DbSyncTickStatus::RetryableFailure) {
            fmt::print(stderr, "read tick: {} {}\n", bc::plugins::db::sync::tick_status_name(output->status),
                       output->message.value_or(""));
            return false;
        }
    }
    return false;
}

// The database state over the given server, its data under `root`.
bc::plugins::db::state::DbStateOptions driver_db_options(const std::filesystem::path& root,
                                                         const std::string& conninfo) {
    using namespace bc::plugins::db;
    state::DbStateOptions options = state::testing::write_state_options(root, conninfo);
    options.worker = [conninfo](const bc::platform::shell::AppHandle&, const std::filesystem::path&) {
        worker::DbWorkerOptions w;
        w.open = [conninfo] { return connection::EmbeddedDbConnection::connect(conninfo); };
        return w;
    };
    return options;
}

// A signed-in session with `token` for `user`, an hour long.
bc::plugins::auth::AuthState driver_session(const char* token, const std::string& user) {
    namespace auth = bc::plugins::auth;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auth::AuthState session = auth::AuthState::with_clock([now] { return now; });
    session.with_inner([&](auth::AuthInner& inner) {
        auth::replace_tokens_inner(
            inner,
            auth::TokenData{.access_token = token, .expires_at = now + 3600, .user_id = user, .id_token_sub = user},
            auth::AuthSession{user, std::nullopt, auth::AuthSessionStatus::Authenticated});
        return 0;
    });
    return session;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace bc;
    using namespace bc::plugins::db;
    namespace auth = bc::plugins::auth;
    namespace fs = std::filesystem;
    if (argc != 8 && argc != 9) {
        fmt::print(stderr, "usage: sync_crash_driver CONNINFO ORIGIN CA_FILE USER TOKEN POINT N [MODE]\n");
        return 2;
    }
    const bool write_mode = argc == 9 && std::string_view(argv[8]) == "write";
    const std::string conninfo = argv[1];
    const std::string user = argv[4];
    std::ifstream ca_file(argv[3]);
    std::stringstream ca;
    ca << ca_file.rdbuf();
    crash_point = argv[6];
    crash_at = std::atol(argv[7]);
    backend_origin = argv[2];
    backend_ca = ca.str();
    sync::sync_crash_hook = crash_hook;
    sync::state::sync_write_step_hook = crash_hook;

    auto app = platform::shell::Builder().build({});
    if (!app) {
        fmt::print(stderr, "{}\n", app.error().to_string());
        return 1;
    }
    // One data root per database, so a restart after a kill finds its own.
    const fs::path root =
        fs::temp_directory_path() / fmt::format("bc-sync-crash-driver-{:016x}", std::hash<std::string>{}(conninfo));
    std::error_code ignored;
    fs::create_directories(root, ignored);

    state::DbStateOptions options = driver_db_options(root, conninfo);
    sync::state::SyncStateOptions sync_options;
    auto effects = worker::testing::silent_write_effects();
    effects.emit_live_events = [](const platform::shell::AppHandle&, live::MutationLiveEvents events) {
        fmt::print("events {}\n", events.touched.size());
        std::fflush(stdout);
    };
    sync_options.sync_read_effects = std::make_shared<const worker::WriteEffects>(std::move(effects));
    sync_options.sync_http = {.extra_ca_pem = backend_ca};
    sync_options.backend_api_url = []() -> Result<std::string> { return backend_origin + "/"; };
    // The driver runs the ticks itself: the scheduler's own first ticks end
    // idle at once and the next ones wait on a clock that never moves.
    runtime::Runtime still{
        runtime::RuntimeOptions{.name = "crash-still", .clock = std::make_shared<runtime::ManualClock>()}};
    sync_options.sync_runtime = &still;
    sync_options.sync_tick = [](sync::SyncLane, sync::DbSyncRunInput, std::uint64_t) -> Result<sync::DbSyncTickOutput> {
        return sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, 36000000, {}};
    };

    // The session the backend accepts: the token for this user, an hour long.
    auth::AuthState session = driver_session(argv[5], user);

    state::DbState db = state::DbState::create(app->handle(), std::move(options));
    const auto ticking = sync::state::SyncState::create(app->handle(), db, std::move(sync_options));
    // A tick may apply only while the scheduler of its generation runs.
    ticking.start_sync_scheduler();
    const std::uint64_t generation = ticking.scheduler().snapshot().generation;
    const sync::SyncTickSettings settings = sync::sync_tick_settings({{}, backend_origin + "/"});
    Tick write = [&] { return ticking.sync_write_drain_once({{}, ""}, session, generation); };
    Tick read = [&] { return ticking.sync_read_once({{}, ""}, session, generation); };

    int code = 0;
    if (write_mode && !drain_outbox(write)) {
        code = 3;
    } else if (!read_until_live(read, settings.read_interval_ms)) {
        code = 1;
    } else {
        fmt::print("live\n");
    }
    std::fflush(stdout);
    db.shutdown();
    if (code == 0) fs::remove_all(root, ignored);
    return code;
}
