/*
 * Gives each test a file-sync session to drive, wired from a temporary folder tree, a fresh
 * database, a signed-in user and an rclone daemon. SetUp puts replaceable hooks into the shared
 * RcloneState and the session settings, so a test can refuse or script daemon starts, count or
 * hold inventory reads, and skip backoff. The test then calls start_session, which runs the
 * session on its own thread, and follows it through the captured log, the counters and the files
 * on both sides. TearDown ends the session thread before it takes apart the daemon and database
 * that thread uses.
 */
#pragma once

// For tests: a file-sync session on a real database (a test server of its
// own, two contexts of the user, one of them active) and a real daemon whose
// library is a local folder behind the named remote; the session's clock is
// manual.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/rclone/lifecycle.hpp"
#include "plugins/rclone/file_sync/access.hpp"
#include "plugins/rclone/file_sync/session.hpp"
#include "plugins/rclone/file_sync/testing_support.hpp"
#include "plugins/rclone/testing_files.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::rclone::file_sync::testing {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Registered during static initialization, before any test runs. Being inline, it is one server
// for all translation units of a binary; tests are kept apart by the fresh database that
// seed_database takes from it.
inline db::connection::testing::TestServer* session_test_server =
    db::migrations::testing::add_schema_test_server("rclone-sync-session");

inline const std::string session_user = "aaaaaaaa-0000-4000-8000-000000000001";
// The active context sorts after the other one, so its going first is the
// priority's doing, not the tie-break's.
inline const std::string active_context = "cccccccc-0000-4000-8000-0000000000a2";
inline const std::string other_context = "cccccccc-0000-4000-8000-0000000000a1";

// Polls every 10 ms. The condition is tried before the deadline is looked at, so it runs at least
// once even with a limit of zero. The limit cannot interrupt a condition that itself blocks.
template <class F>
bool session_eventually(F done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline platform::shell::App session_app() {
    platform::shell::Builder builder;
    return BC_MUST(builder.build({}));
}

// A session on a real database and a real daemon whose library is a local
// folder behind the named remote; the session's clock is manual.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        // The process id separates test binaries running at once and the serial separates tests
        // within one, as in bc-session-4242-3. The remove_all below clears what an earlier process
        // with the same id may have left.
        m_root = fsys::temp_directory_path() / fmt::format("bc-session-{}-{}", ::getpid(), ++serial);
        fsys::remove_all(m_root);
        fsys::create_directories(m_root / "library");
        fsys::create_directories(m_root / "local");
        m_log = rclone::testing::capture_log();
        m_app.emplace(session_app());
        seed_database();
        const auto root = m_root;
        m_state.file_sync_enabled = true;
        m_state.process_options = [this, root]() -> Result<process::ProcessOptions> {
            // A refused start returns before the count and the queue, so it neither raises
            // starts() nor uses up a scripted daemon.
            if (m_refuse_starts) return fail("no binary here");
            std::lock_guard lock(m_starts_mutex);
            ++m_starts;
            // Scripted daemons go first in, first out, one per start. With two queued, the third
            // start gets the real binary again.
            if (!m_scripted_starts.empty()) {
                auto next = std::move(m_scripted_starts.front());
                m_scripted_starts.pop_front();
                return next;
            }
            return process::ProcessOptions{BC_RCLONE_TEST_BINARY, root / "rclone", BC_RCLONE_TEST_VERSION};
        };
        m_state.local_data_dir = [root]() -> Result<fsys::path> { return root / "local"; };
        const auto library = (m_root / "library").string();
        // Both arguments are ignored: every connection and user resolves to this test's library
        // folder.
        m_state.remote_definition = [library](const connection::RcloneConnection&, const std::string&) {
            return RemoteDefinition{"alias", {{"remote", library}}, false};
        };
        // Returns at once with the cancellation state instead of waiting, so retries cost no real
        // time and a cancelled session is still told so.
        m_state.backoff_wait = [](std::chrono::seconds, CancelSlot& cancel) { return cancel.cancellation_requested(); };
        auto snapshot = testing::sign_in(m_auth, session_user);
        ASSERT_TRUE(snapshot);
        m_snapshot = *snapshot;
        // Read only here, so a test that wants no daemon must clear the flag before this SetUp
        // runs, for example in its constructor.
        if (m_start_daemon) start_daemon();
        m_connection.library_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        m_connection.library_name = "Team";
        m_settings.clock = m_clock;
        m_settings.read_inventory = [this](const platform::shell::AppHandle& app, const std::string& user) {
            // Counted before the hold, so a test that sees the number rise knows a read has begun,
            // even while m_hold_read keeps it from finishing.
            m_reads.fetch_add(1);
            if (m_hold_read) m_hold_read();
            return database_inventory(app, user);
        };
    }
    void TearDown() override {
        // Comes first because the session thread holds references to the fixture's state, auth,
        // snapshot and settings.
        stop_session();
        std::unique_ptr<process::RcloneProcess> taken;
        {
            // The process is moved out under the guard and stopped after the guard is gone, so the
            // slot is not held during the stop. It is null when no daemon was started.
            SlotGuard slot(m_state.shared->process);
            taken = std::move(*slot);
        }
        if (taken) (void)stop_instance(std::move(taken));
        if (auto* db = m_app->handle().try_state<db::state::DbState>()) db->shutdown();
        log::testing::replace_logger(nullptr, log::Level::Off);
        fsys::remove_all(m_root);
    }

    void seed_database() {
        const auto conninfo = session_test_server->fresh_database();
        m_admin.emplace(BC_MUST(db::connection::EmbeddedDbConnection::connect(conninfo)));
        std::string seed = fmt::format(
            "INSERT INTO cef_profile (id, name, user_id, is_default) VALUES (gen_random_uuid(), 'P', '{}', true);",
            session_user);
        // The profile's id is generated by the database and unknown here, so each context reads it
        // back through the user's default profile. The profile insert must therefore stay ahead of
        // these in the batch.
        for (const auto& id : {active_context, other_context}) {
            seed += fmt::format(
                "INSERT INTO context (id, title, color, cef_profile_id, user_id) SELECT '{}', 'T', '#112233', id, "
                "user_id FROM cef_profile WHERE is_default AND user_id = '{}';",
                id, session_user);
        }
        seed += fmt::format("UPDATE app_state SET active_context_id = '{}' WHERE id = 1;", active_context);
        ASSERT_EQ(db::migrations::testing::sql_outcome(*m_admin, seed), "OK");
        db::state::DbStateOptions options;
        // getenv hands out a raw pointer into this string. Shared ownership keeps that pointer
        // valid however often the lambda is copied or moved.
        auto data = std::make_shared<std::string>((m_root / "db").string());
        options.environment.getenv = [data](const char* name) -> const char* {
            return std::string_view(name) == "APP_DATA_DIR" ? data->c_str() : nullptr;
        };
        options.environment.account_home = [] { return std::optional<std::string>(); };
        options.is_root = false;
        options.worker = [conninfo](const platform::shell::AppHandle&, const fsys::path&) {
            db::worker::DbWorkerOptions w;
            // The worker opens the same database that m_admin is connected to, so rows changed
            // through sql() are the ones the application reads.
            w.open = [conninfo] { return db::connection::EmbeddedDbConnection::connect(conninfo); };
            return w;
        };
        ASSERT_TRUE(m_app->handle().manage(db::state::DbState::create(m_app->handle(), std::move(options))));
    }
    // A failed assertion in a helper returns from the helper only; the calling test runs on unless
    // it checks for the failure itself.
    void sql(const std::string& statement) {
        ASSERT_EQ(db::migrations::testing::sql_outcome(*m_admin, statement), "OK");
    }
    void start_daemon() {
        {
            // The inner scope lets go of the slot before current_client is called on the same
            // state.
            SlotGuard slot(m_state.shared->process);
            start_into(session_user, m_state, *slot);
        }
        auto active = BC_MUST(current_client(m_state, session_user));
        ASSERT_TRUE(active);
        ASSERT_TRUE(active->client->config_create("brindlecourt-library", "alias",
                                                  {{"remote", (m_root / "library").string()}}));
    }
    // The next daemon start runs the scripted daemon (tests/peers/rc_daemon.mjs)
    // with `script` (its routes, journal and release; see there) in a folder
    // of its own; the script file is returned so a test can change it.
    fsys::path script_next_start(const std::string& name, Json script) {
        const auto dir = m_root / name;
        fsys::create_directories(dir);
        // Matches the version put in the ProcessOptions below, so the scripted daemon is given the
        // same one its starter is told to expect.
        script["version"] = BC_RCLONE_TEST_VERSION;
        script["decomposed"] = {1, 60, 1};
        std::ofstream(dir / "script.json") << script.dump();
        const auto wrapper = dir / "brindlecourt-rclone";
        // With exec the shell is replaced by the Node process, so signals to the started process
        // id reach the daemon itself. The starter's own arguments follow the script path through
        // "$@".
        std::ofstream(wrapper) << fmt::format("#!/bin/sh\nexec {} {}/rc_daemon.mjs {} \"$@\"\n", BC_NODE_PROGRAM,
                                              BC_TEST_PEERS_DIR, (dir / "script.json").string());
        fsys::permissions(wrapper, fsys::perms::owner_all);
        // Queued last, once the script and the executable wrapper are written, so a start on
        // another thread cannot pick up a half-made daemon.
        std::lock_guard lock(m_starts_mutex);
        m_scripted_starts.push_back({wrapper, m_root / "rclone", BC_RCLONE_TEST_VERSION});
        return dir / "script.json";
    }
    int starts() {
        std::lock_guard lock(m_starts_mutex);
        return m_starts;
    }
    void start_session(const platform::shell::AppHandle& app) {
        // The app handle is copied, the rest is used through the fixture. Assigning to a thread
        // that is still joinable terminates the program, so a previous session must be joined
        // before another start.
        m_session = std::thread([this, app] {
            run_sync_session(app, m_state, m_auth, session_user, m_snapshot, m_connection, m_cancel.slot, m_settings);
            // Set after the session returns, which lets a test see that it ended by itself without
            // joining it.
            m_ended = true;
        });
    }
    void start_session() { start_session(m_app->handle()); }
    // May be called by a test and again by TearDown: the second call finds nothing to join.
    void stop_session() {
        m_cancel.sender.send();
        if (m_session.joinable()) m_session.join();
    }

    fsys::path local(const std::string& context, std::string_view rel = "") const {
        // An empty rel leaves the context's folder with a trailing slash, as in local/<context>/.
        return m_root / "local" / context / rel;
    }
    fsys::path remote(const std::string& context, std::string_view rel = "") const {
        return m_root / "library" / "brindlecourt/v1/contexts" / context / rel;
    }
    static void put(const fsys::path& path, std::string_view bytes) {
        fsys::create_directories(path.parent_path());
        // Replaces an existing file. The temporary stream closes at the end of the statement, so
        // the bytes are in the file when put returns.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::size_t logged(std::string_view text) const { return testing::logged(*m_log, text); }
    // The position of the first record with `text`, or the count of records.
    std::size_t position(std::string_view text) const {
        const auto records = m_log->records();
        std::size_t i = 0;
        while (i < records.size() && records[i].message != text) ++i;
        // Messages are compared whole. For records "a", "b", the text "b" gives 1 and an absent
        // one gives 2, so an order check also passes when only the later message is missing; test
        // its presence separately.
        return i;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : m_log->records()) {
            if (r.level == log::Level::Warn || r.level == log::Level::Error) out.push_back(r.message);
        }
        return out;
    }
    std::string bootstrapped(const std::string& context) const {
        return "[rclone] root bootstrap completed: context:" + context;
    }
    // The library keeps modification times to the second, and bisync compares
    // within that window: an edit in the same second as the last cycle's
    // listing is not a change to it. Edits that a test expects the next cycle
    // to carry come after that second.
    static void past_the_listings_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

    std::string synced(const std::string& context) const {
        return "[rclone] root sync cycle completed: brindlecourt/v1/contexts/" + context;
    }

    fsys::path m_root;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::optional<platform::shell::App> m_app;
    std::optional<db::connection::EmbeddedDbConnection> m_admin;
    RcloneState m_state;
    bool m_refuse_starts = false;
    // Guards m_scripted_starts and m_starts, which the test and the thread that starts a daemon
    // both touch.
    std::mutex m_starts_mutex;
    std::deque<process::ProcessOptions> m_scripted_starts;
    int m_starts = 0;
    bool m_start_daemon = true;
    // Sign-in time comes from now_seconds and not from m_clock, so advancing the session's clock
    // does not age the token.
    auth::AuthState m_auth = auth::AuthState::with_clock([] { return testing::now_seconds; });
    auth::AuthAccessTokenSnapshot m_snapshot;
    connection::RcloneConnection m_connection;
    std::shared_ptr<runtime::ManualClock> m_clock = std::make_shared<runtime::ManualClock>();
    SessionSettings m_settings;
    std::atomic<int> m_reads{0};
    // Runs on the session thread inside each inventory read; empty means no hold. Set it before
    // the session starts, and release it before stop_session, whose join would otherwise wait for
    // it.
    std::function<void()> m_hold_read;
    CancelPair m_cancel = make_cancel();
    std::thread m_session;
    std::atomic<bool> m_ended{false};
};

}  // namespace bc::plugins::rclone::file_sync::testing
