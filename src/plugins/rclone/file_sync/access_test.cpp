/*
 * Runs the daemon access functions against a real rclone binary and the marker function against a
 * temporary folder. The fixture signs a user in, points process start at the test binary and
 * replaces the backoff wait with one that records delays and returns at once. Its two switches,
 * for refused starts and cancelled waits, drive the failure paths. Each daemon test compares
 * process ids and the restart counter to tell whether a daemon was reused, replaced or left alone.
 */
#include "plugins/rclone/file_sync/access.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/rclone/file_sync/root.hpp"
#include "plugins/rclone/file_sync/testing_support.hpp"
#include "plugins/rclone/testing_files.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::rclone::file_sync {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view user = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view other_user = "aaaaaaaa-0000-4000-8000-000000000002";

class JobAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs and neighbouring tests out of each
        // other's folder.
        m_root = fsys::temp_directory_path() / ("bc-rclone-access-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::remove_all(m_root);
        fsys::create_directories(m_root);
        m_log = rclone::testing::capture_log();
        const auto root = m_root;
        m_state.file_sync_enabled = true;
        m_state.process_options = [this, root]() -> Result<process::ProcessOptions> {
            // The flag is read at each start attempt, so a test can switch refusals on and off
            // between calls.
            if (m_refuse_starts) return fail("no binary here");
            return process::ProcessOptions{BC_RCLONE_TEST_BINARY, root / "rclone", BC_RCLONE_TEST_VERSION};
        };
        m_state.backoff_wait = [this](std::chrono::seconds delay, CancelSlot& cancel) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(delay);
            // True means cancelled, which makes client_for_job answer none instead of trying
            // again.
            return m_cancel_waits || cancel.cancellation_requested();
        };
        auto snapshot = testing::sign_in(m_auth, std::string(user));
        ASSERT_TRUE(snapshot);
        m_snapshot = *snapshot;
    }
    void TearDown() override {
        Slot taken;
        {
            SlotGuard slot(m_state.shared->process);
            // Taken out under the lock and stopped after it, in the same order as the code under
            // test. The daemon goes before its folder is removed below.
            taken = std::move(*slot);
        }
        if (taken) (void)stop_instance(std::move(taken));
        log::testing::replace_logger(nullptr, log::Level::Off);
        fsys::remove_all(m_root);
    }

    using Slot = std::unique_ptr<process::RcloneProcess>;
    // Puts a daemon of the given owner straight into the slot, past the restart path, so no
    // restart is counted.
    void start_for(std::string_view owner) {
        SlotGuard slot(m_state.shared->process);
        start_into(std::string(owner), m_state, *slot);
    }
    std::uint32_t daemon_pid() {
        SlotGuard slot(m_state.shared->process);
        // Zero stands for an empty slot; a daemon that has exited but is not yet reaped still
        // shows its id.
        return *slot ? (*slot)->pid() : 0;
    }
    std::size_t logged(std::string_view text) const { return testing::logged(*m_log, text); }

    fsys::path m_root;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::mutex m_mutex;
    std::vector<std::chrono::seconds> m_waits;
    bool m_refuse_starts = false;
    bool m_cancel_waits = false;
    // Declared after the fields its callbacks read, so it is destroyed before them.
    RcloneState m_state;
    auth::AuthState m_auth = auth::AuthState::with_clock([] { return testing::now_seconds; });
    auth::AuthAccessTokenSnapshot m_snapshot;
};

// One counter runs through both halves: lending a live daemon leaves it at 0, and replacing the
// killed one raises it to 1.
TEST_F(JobAccess, ALiveDaemonIsLentAndADeadOneIsRestartedAndCounted) {
    start_for(user);
    const auto first = daemon_pid();
    auto [sender, slot] = make_cancel();
    std::uint64_t restarts = 0;
    auto active = BC_MUST(client_for_job(m_state, m_auth, std::string(user), m_snapshot, slot, restarts));
    ASSERT_TRUE(active);
    EXPECT_EQ(active->snapshot.pid, first);
    EXPECT_EQ(restarts, 0u);
    // A real request shows that the lent client reaches the daemon with its address and password.
    EXPECT_TRUE(active->client->post_json_text(client::RcEndpoint::RcNoopauth, client::Body::object()));

    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    // The exit becomes visible some time after the signal. current_client is polled for up to 30
    // seconds, and the call that sees the exit also clears the slot.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto probe = BC_MUST(current_client(m_state, std::string(user)));
        if (!probe) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(daemon_pid(), 0u);
    auto again = BC_MUST(client_for_job(m_state, m_auth, std::string(user), m_snapshot, slot, restarts));
    ASSERT_TRUE(again);
    EXPECT_NE(again->snapshot.pid, first);
    EXPECT_EQ(restarts, 1u);
}

// The other user's daemon is neither lent nor replaced: the lookup answers none and the restart
// declines without an error.
TEST_F(JobAccess, AnotherUsersDaemonIsNeverUsed) {
    start_for(other_user);
    const auto theirs = daemon_pid();
    auto [sender, slot] = make_cancel();
    std::uint64_t restarts = 0;
    EXPECT_FALSE(BC_MUST(current_client(m_state, std::string(user))));
    auto active = client_for_job(m_state, m_auth, std::string(user), m_snapshot, slot, restarts);
    ASSERT_TRUE(active);
    EXPECT_FALSE(*active);
    // The attempt is counted before its outcome is known, so it reads 1 although no daemon was
    // started.
    EXPECT_EQ(restarts, 1u);
    EXPECT_EQ(daemon_pid(), theirs);
}

// One call makes all three attempts: failures 1 and 2 are logged and followed by a wait, and
// failure 3 is returned as the error.
TEST_F(JobAccess, FailedRestartsBackOffThenTheThirdErrorAndThenTheLimit) {
    m_refuse_starts = true;
    auto [sender, slot] = make_cancel();
    std::uint64_t restarts = 0;
    auto third = client_for_job(m_state, m_auth, std::string(user), m_snapshot, slot, restarts);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().to_string(), "no binary here");
    EXPECT_EQ(restarts, 3u);
    // Two delays for three attempts, since the last failure returns before the wait.
    EXPECT_EQ(m_waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(3)}));
    EXPECT_EQ(logged("[rclone] process restart attempt 1 failed: no binary here"), 1u);
    EXPECT_EQ(logged("[rclone] process restart attempt 2 failed: no binary here"), 1u);
    // The third failure reaches the caller as an error, so it is not logged as well.
    EXPECT_EQ(logged("[rclone] process restart attempt 3 failed: no binary here"), 0u);

    // Starts would succeed now, so the error that follows can only come from the used-up counter.
    m_refuse_starts = false;
    auto limit = client_for_job(m_state, m_auth, std::string(user), m_snapshot, slot, restarts);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().to_string(), "rclone process restart attempts exhausted");
    EXPECT_EQ(restarts, 3u);
    EXPECT_EQ(daemon_pid(), 0u);
}

// A cancel is an ok result holding none, not an error, both in the wait after a failed start and
// at the top of the loop.
TEST_F(JobAccess, ACancelDuringTheBackOffOrBeforeTheJobIsNone) {
    m_refuse_starts = true;
    m_cancel_waits = true;
    auto [sender, slot] = make_cancel();
    std::uint64_t restarts = 0;
    auto answer = client_for_job(m_state, m_auth, std::string(user), m_snapshot, slot, restarts);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_FALSE(*answer);
    EXPECT_EQ(restarts, 1u);
    EXPECT_EQ(m_waits.size(), 1u);
    sender.send();
    auto stopped = client_for_job(m_state, m_auth, std::string(user), m_snapshot, slot, restarts);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped);
    // The stop check comes before the counter is touched, so it stays at 1.
    EXPECT_EQ(restarts, 1u);
}

// The same lent client is retired twice: the first call stops its daemon, and the second finds a
// newer one and must refuse.
TEST_F(JobAccess, RetiringTakesOutOnlyTheJobsDaemon) {
    start_for(user);
    auto [sender, slot] = make_cancel();
    auto active = BC_MUST(current_client(m_state, std::string(user)));
    ASSERT_TRUE(active);
    const auto first = active->snapshot.pid;
    ASSERT_TRUE(retire_unclean_process(m_state, std::string(user), *active));
    EXPECT_EQ(daemon_pid(), 0u);
    // Signal 0 only asks whether the process exists; it fails once the daemon has been stopped and
    // reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(first), 0), 0);

    start_for(user);
    const auto newer = daemon_pid();
    // active still describes the first daemon, so its snapshot no longer matches the slot.
    auto changed = retire_unclean_process(m_state, std::string(user), *active);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().to_string(), "rclone process identity changed");
    EXPECT_EQ(daemon_pid(), newer);
    EXPECT_EQ(::kill(static_cast<pid_t>(newer), 0), 0);
}

TEST(AccessMarkerTest, TheMarkerIsWrittenOnceAndACancelWritesNothing) {
    const auto base = fsys::temp_directory_path() / ("bc-rclone-marker-" + std::to_string(::getpid()));
    fsys::remove_all(base);
    const auto marker = base / "ctx" / ".brindlecourt-sync" / "RCLONE_TEST";
    {
        auto [sender, slot] = make_cancel();
        sender.send();
        EXPECT_EQ(BC_MUST(write_local_access_marker(base / "ctx", slot)), false);
        // Checks the base and not just the marker: a cancelled call must not even create the
        // folders.
        EXPECT_FALSE(fsys::exists(base));
    }
    auto [sender, slot] = make_cancel();
    EXPECT_EQ(BC_MUST(write_local_access_marker(base / "ctx", slot)), true);
    EXPECT_EQ(rclone::testing::read_file(marker), "brindlecourt-rclone-access-v1\n");
    const auto written = fsys::last_write_time(marker);
    EXPECT_EQ(BC_MUST(write_local_access_marker(base / "ctx", slot)), true);
    // An unchanged write time shows that the second call accepted the existing content without
    // rewriting it.
    EXPECT_EQ(fsys::last_write_time(marker), written);
    // Foreign content is refused and kept, never overwritten.
    std::ofstream(marker, std::ios::trunc) << "other";
    auto other = write_local_access_marker(base / "ctx", slot);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "rclone access marker is incompatible");
    EXPECT_EQ(rclone::testing::read_file(marker), "other");
    // A file where the marker's folder should be.
    fsys::remove_all(base / "ctx");
    // A plain file takes the folder's name, so creating the directory fails before the marker is
    // looked at.
    fsys::create_directories(base / "ctx");
    std::ofstream(base / "ctx" / ".brindlecourt-sync") << "x";
    auto blocked = write_local_access_marker(base / "ctx", slot);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().contexts().front(), "failed to create rclone access marker directory");
    fsys::remove_all(base);
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync
