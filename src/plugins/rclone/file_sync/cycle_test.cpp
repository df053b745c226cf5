/*
 * Runs whole cycles against a real rclone process and judges them by the files left on both sides,
 * by root.json and by the log. The fixture starts the daemon and points the library's remote at a
 * folder, so a test can arrange and read both sides directly. Tests put files, take a snapshot
 * with user_files, call cycle and compare. The later ones cut a cycle short by a cancel, by
 * killing the application or by killing the storage, then run a second cycle to see that the root
 * is still usable or asks for attention.
 */
#include "plugins/rclone/file_sync/cycle.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/os/fs/fs.hpp"
#include "plugins/rclone/lifecycle.hpp"
#include "plugins/rclone/file_sync/access.hpp"
#include "plugins/rclone/file_sync/testing_storage.hpp"
#include "plugins/rclone/file_sync/testing_support.hpp"
#include "plugins/rclone/testing_files.hpp"
#include "util/log_capture.hpp"
#include "util/testing_spawn.hpp"

namespace bc::plugins::rclone::file_sync {
namespace {

namespace fsys = std::filesystem;

const std::string owner = "aaaaaaaa-0000-4000-8000-000000000001";
// The root used unless a test sets m_context; the cancel test gives each of its cases an id of its
// own.
const std::string context = "cccccccc-0000-4000-8000-00000000000c";

// A real daemon whose library is a local folder behind the named remote.
class RootCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Short: bisync names its listings and lock after both roots' paths,
        // and a file name has at most 255 bytes.
        static int serial = 0;
        // A child run as the application works on its parent's folders.
        if (const char* given = std::getenv(child_root_variable)) {
            // The child takes the folder as its parent left it: nothing is cleared here, and
            // m_child keeps TearDown from deleting files the parent still has to check.
            m_root = given;
            m_child = true;
        } else {
            // The process id keeps test processes running side by side apart, the serial the tests
            // within one process. The removal clears what an earlier process with the same id may
            // have left.
            m_root = fsys::temp_directory_path() / fmt::format("bc-cycle-{}-{}", ::getpid(), ++serial);
            fsys::remove_all(m_root);
        }
        fsys::create_directories(m_root / "library");
        fsys::create_directories(m_root / "local");
        m_log = rclone::testing::capture_log();
        // The callbacks below hold their own copy of the path, not the fixture.
        const auto root = m_root;
        m_state.file_sync_enabled = true;
        m_state.process_options = [root]() -> Result<process::ProcessOptions> {
            return process::ProcessOptions{BC_RCLONE_TEST_BINARY, root / "rclone", BC_RCLONE_TEST_VERSION};
        };
        m_state.local_data_dir = [root]() -> Result<fsys::path> { return root / "local"; };
        auto snapshot = testing::sign_in(m_auth, owner);
        ASSERT_TRUE(snapshot);
        m_snapshot = *snapshot;
        {
            // The slot is held just while the daemon is started into it, and is released before
            // the client is asked for.
            SlotGuard slot(m_state.shared->process);
            start_into(owner, m_state, *slot);
        }
        auto active = BC_MUST(current_client(m_state, owner));
        ASSERT_TRUE(active);
        m_active = std::move(*active);
        // The cycle reaches the library through this remote name. The alias turns it into a plain
        // folder, so remote() can look at the files without the daemon.
        ASSERT_TRUE(m_active->client->config_create("brindlecourt-library", "alias",
                                                    {{"remote", (m_root / "library").string()}}));
        // Part of the state folder's path, see state().
        m_connection.library_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        m_connection.library_name = "Team";
        m_cancel = make_cancel();
    }
    void TearDown() override {
        // The client goes first, then the process is moved out under the slot's guard and stopped
        // after the guard is gone, so the slot is not held while the daemon ends.
        m_active.reset();
        std::unique_ptr<process::RcloneProcess> taken;
        {
            SlotGuard slot(m_state.shared->process);
            taken = std::move(*slot);
        }
        if (taken) (void)stop_instance(std::move(taken));
        log::testing::replace_logger(nullptr, log::Level::Off);
        if (!m_child) fsys::remove_all(m_root);
    }

    // The test that kills the application passes this to its child as "name=value"; SetUp reads
    // it.
    static constexpr const char* child_root_variable = "BC_CYCLE_TEST_CHILD_ROOT";

    // RootCycle holds references to the members, so it is built anew for each call. A changed
    // m_context, m_cancel or m_before_step therefore takes effect at the next cycle.
    Result<void> cycle() {
        RootCycle c{m_state,       m_auth, m_snapshot, m_connection, *m_active->client, m_active->capabilities,
                    m_cancel.slot, owner,  m_context};
        c.before_step = m_before_step;
        return run_root_cycle(c);
    }
    // Without an argument the path ends in a separator, which suits a folder but not a file to be
    // written.
    fsys::path local(std::string_view rel = "") const { return m_root / "local" / m_context / rel; }
    fsys::path remote(std::string_view rel = "") const {
        return m_root / "library" / "brindlecourt/v1/contexts" / m_context / rel;
    }
    // Lies under "local" too, so removing that folder also forgets the bootstrap and makes the
    // root new again.
    fsys::path state(std::string_view rel = "") const {
        return m_root / "local/rclone/sync/v1" / owner / m_connection.library_id / ("context-" + m_context) / rel;
    }
    // Files on both sides, distinct, so a bootstrap may take them; enough
    // that the resync lasts a moment.
    void fill_both_sides() {
        // 200 files of 64 KiB are 12.5 MiB a side. The folders l and r keep any path from being on
        // both sides, which would count as a collision.
        const std::string bytes(64 * 1024, 'z');
        for (int i = 0; i < 200; ++i) {
            put(local(fmt::format("l/{}.bin", i)), bytes);
            put(remote(fmt::format("r/{}.bin", i)), bytes);
        }
    }
    // Whether bisync holds its lock in the root's work folder.
    bool bisync_locked() const {
        std::error_code ec;
        // A work folder that does not exist yet sets ec and gives false, so this can be polled
        // from before the cycle has made it.
        for (fsys::directory_iterator it(state("bisync-work"), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".lck") return true;
        }
        return false;
    }
    // Every file of `before` is still where it was, unchanged.
    void expect_kept(const std::map<std::string, std::string>& before) const {
        // Compared one way only: markers and files copied across may have been added, but nothing
        // from before may be missing or changed.
        const auto after = user_files();
        for (const auto& [path, bytes] : before) {
            const auto found = after.find(path);
            EXPECT_TRUE(found != after.end() && found->second == bytes) << path;
        }
    }
    static void put(const fsys::path& path, std::string_view bytes) {
        fsys::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next call. An existing file is replaced.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Every file of both sides but the state folder, with its content.
    std::map<std::string, std::string> user_files() const {
        std::map<std::string, std::string> out;
        for (const auto& side : {m_root / "local", m_root / "library"}) {
            std::error_code ec;
            for (fsys::recursive_directory_iterator it(side, ec), end; !ec && it != end; it.increment(ec)) {
                // Keys are relative to m_root, such as "local/<context>/l/0.bin", so the same name
                // on the two sides gives two entries.
                const auto rel = fsys::relative(it->path(), m_root).string();
                // A cycle may write its state even when it refuses to sync, and that must not look
                // like a change to a user's file.
                if (rel.starts_with("local/rclone")) continue;
                if (it->is_regular_file()) out[rel] = rclone::testing::read_file(it->path());
            }
        }
        return out;
    }
    std::size_t logged(std::string_view text) const { return testing::logged(*m_log, text); }
    void bootstrap() {
        auto done = cycle();
        ASSERT_TRUE(done) << done.error().to_string();
        // A cancelled cycle is a success as well, so only the record proves that the bootstrap
        // went to its end.
        ASSERT_TRUE(fsys::exists(state("root.json")));
    }

    fsys::path m_root;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    RcloneState m_state;
    auth::AuthState m_auth = auth::AuthState::with_clock([] { return testing::now_seconds; });
    auth::AuthAccessTokenSnapshot m_snapshot;
    std::optional<ActiveClient> m_active;
    connection::RcloneConnection m_connection;
    CancelPair m_cancel;
    std::string m_context = context;
    std::function<void(std::string_view)> m_before_step;
    bool m_child = false;
};

// Polls every 2 ms, short enough to catch a lock that is held for a moment. The condition is
// tested before the clock, so one that already holds returns true at once.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

const std::string collision_attention = "rclone bootstrap requires user attention due to path collision";

TEST_F(RootCycleTest, EmptyAndEmptyBootstrapsThenFilesCrossInBothDirections) {
    // This release has no dry run, so the bootstraps here go straight from seeding the markers to
    // the resync.
    EXPECT_FALSE(m_active->capabilities.bisync_dry_run);
    bootstrap();
    EXPECT_EQ(logged("[rclone] root bootstrap completed: context:" + context), 1u);
    EXPECT_EQ(rclone::testing::read_file(local(".brindlecourt-sync/RCLONE_TEST")), "brindlecourt-rclone-access-v1\n");
    EXPECT_EQ(rclone::testing::read_file(remote(".brindlecourt-sync/RCLONE_TEST")), "brindlecourt-rclone-access-v1\n");
    // The same check the verification makes, repeated from outside on the files it left.
    EXPECT_TRUE(root::workdir_is_healthy(state("bisync-work"), state("filters.txt")));

    put(local("notes/local.txt"), "from here");
    put(remote("remote.txt"), "from there");
    // The root's filters leave this name out, so it has to stay on the local side and not be
    // deleted there either.
    put(local("skip.tmp"), "never");
    auto normal = cycle();
    ASSERT_TRUE(normal) << normal.error().to_string();
    // Logged only on the path where filters.txt still equals the built-in filters after the normal
    // run.
    EXPECT_EQ(logged("[rclone] root sync cycle completed: brindlecourt/v1/contexts/" + context), 1u);
    EXPECT_EQ(rclone::testing::read_file(remote("notes/local.txt")), "from here");
    EXPECT_EQ(rclone::testing::read_file(local("remote.txt")), "from there");
    EXPECT_FALSE(fsys::exists(remote("skip.tmp")));
    EXPECT_TRUE(fsys::exists(local("skip.tmp")));
}

// Here the remote root exists before the first cycle, so it is listed. In the test above it is
// absent and stands for an empty side.
TEST_F(RootCycleTest, AnEmptyLocalSideTakesAFullRemote) {
    put(remote("a/b.txt"), "b");
    put(remote("c.txt"), "c");
    bootstrap();
    EXPECT_EQ(rclone::testing::read_file(local("a/b.txt")), "b");
    EXPECT_EQ(rclone::testing::read_file(local("c.txt")), "c");
}

// Each case is a root without root.json, so the cycle takes the bootstrap path and has to refuse
// it before the markers are seeded.
TEST_F(RootCycleTest, NewRootsThatCouldContradictAskForAttentionBeforeAnyMarker) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the same file on both sides",
         [&] {
             put(local("same.txt"), "one");
             put(remote("same.txt"), "two");
         },
         "rclone bootstrap requires user attention due to path collision"},
        {"names that differ by case",
         [&] {
             // Two files on one side's file system could be one and the same on another that
             // ignores case.
             put(local("Report.txt"), "one");
             put(remote("report.txt"), "two");
         },
         "rclone bootstrap requires user attention due to path collision"},
        {"the remote root a file",
         [&] {
             // Built by hand, since remote() would end in a separator and could not be opened as a
             // file.
             const auto root = m_root / "library/brindlecourt/v1/contexts" / context;
             fsys::remove_all(root);
             put(root, "file");
         },
         "rclone remote root is not a directory"},
        {"an error listing in the work folder", [&] { put(state("bisync-work/x.path1.lst-err"), ""); },
         "rclone bootstrap state requires user attention"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears files, state and markers of the case before, so each one starts from a new root.
        fsys::remove_all(m_root / "local");
        fsys::remove_all(m_root / "library/brindlecourt");
        c.arrange();
        // Taken after arrange, so that it holds the case's own files.
        const auto before = user_files();
        auto failed = cycle();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), c.error);
        EXPECT_FALSE(fsys::exists(local(".brindlecourt-sync")));
        EXPECT_FALSE(fsys::exists(state("root.json")));
        // Full equality, stricter than expect_kept: a refused bootstrap may not add a file either.
        EXPECT_EQ(user_files(), before);
    }
}

// Each case bootstraps a fresh root, then spoils one thing a later cycle relies on. The error text
// shows which check caught it.
TEST_F(RootCycleTest, ABootstrappedRootMissingItsEvidenceAsksForAttentionWithoutAJob) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the filter checksum deleted", [&] { fsys::remove(state("filters.txt.md5")); },
         "rclone sync state requires user attention"},
        {"an error listing", [&] { put(state("bisync-work/x.path2.lst-err"), ""); },
         "rclone sync state requires user attention"},
        {"the remote marker deleted", [&] { fsys::remove(remote(".brindlecourt-sync/RCLONE_TEST")); },
         "rclone access marker is missing or is not a file"},
        {"the local marker a folder",
         [&] {
             // The path still exists, but as a folder: the probe has to look at the kind of entry
             // and not just at its presence.
             fsys::remove(local(".brindlecourt-sync/RCLONE_TEST"));
             fsys::create_directories(local(".brindlecourt-sync/RCLONE_TEST"));
         },
         "rclone access marker is missing or is not a file"},
        // 1.60 has no backup folders: a filter change is a person's call.
        {"a pending filter change", [&] { put(state("filters.pending.txt"), "- *.bak\n"); },
         std::string(bisync_attention)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(m_root / "local");
        fsys::remove_all(m_root / "library/brindlecourt");
        bootstrap();
        // Not on the remote yet. Had a job run, the file would have been copied there and the
        // comparison below would fail.
        put(local("kept.txt"), "kept");
        c.arrange();
        const auto before = user_files();
        auto failed = cycle();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), c.error);
        EXPECT_EQ(user_files(), before);
    }
}

TEST_F(RootCycleTest, ChangedFiltersOnThisReleaseAskForAttentionAndChangeNoFile) {
    bootstrap();
    // One new file on each side, so a sync in either direction would show up in user_files.
    put(local("a.bak"), "a");
    put(remote("b.txt"), "b");
    // Written over the filters of the bootstrap, while the checksum file beside them is left
    // alone.
    put(state("filters.txt"), "- *.bak\n");
    const auto before = user_files();
    auto failed = cycle();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), bisync_attention);
    EXPECT_EQ(rclone::testing::read_file(state("filters.txt")), "- *.bak\n");
    // No pending file means the change was not begun, so the root is not left in a filter
    // transition.
    EXPECT_FALSE(fsys::exists(state("filters.pending.txt")));
    EXPECT_EQ(user_files(), before);
}

TEST_F(RootCycleTest, ALocalNameThatIsNotUtf8StaysInTheLocalFolder) {
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text, while a Linux file system takes them
    // in a name.
    const std::string name = "bad-\xff\xfe.txt";
    put(local(name), "x");
    // The daemon names it with a replacement character: not a path to
    // bootstrap from.
    auto result = cycle();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "rclone bootstrap requires user attention due to path collision");
    EXPECT_FALSE(fsys::exists(local(".brindlecourt-sync")));
    EXPECT_EQ(rclone::testing::read_file(local(name)), "x");
}

// The stop check comes first in run_root_cycle, so neither the state folder nor the local folder
// may have been made.
TEST_F(RootCycleTest, AFiredCancelEndsTheCycleQuietlyBeforeAnything) {
    m_cancel.sender.send();
    ASSERT_TRUE(cycle());
    EXPECT_FALSE(fsys::exists(state()));
    EXPECT_FALSE(fsys::exists(local()));
}

TEST_F(RootCycleTest, ADeletedLocalMarkerIsAttentionAndABadIdStopsFirst) {
    bootstrap();
    fsys::remove(local(".brindlecourt-sync/RCLONE_TEST"));
    auto failed = cycle();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "rclone access marker is missing or is not a file");

    const std::string bad = "../../etc";
    // Built by hand because context_id is a reference and here has to name the bad id.
    RootCycle c{m_state,       m_auth, m_snapshot, m_connection, *m_active->client, m_active->capabilities,
                m_cancel.slot, owner,  bad};
    auto refused = run_root_cycle(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "rclone sync root UUID is invalid");
    // With a valid id again, the cycle gets as far as asking for the data folder, the step after
    // the identity.
    m_state.local_data_dir = []() -> Result<fsys::path> { return fail("no data folder"); };
    auto no_base = cycle();
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error().to_string(), "failed to resolve app local data directory for rclone sync");
}

// A cancel (a sign-out) at each phase of a bootstrap: the cycle ends, quietly
// or with the verification's own text, root.json is not written, every file
// of either side is still there, and the next cycle bootstraps or, where the
// cut resync already copied files across, asks for attention.
TEST_F(RootCycleTest, ACancelAtEachBootstrapPhaseWritesNoRecordAndLosesNoFile) {
    // One value for each place where the sender fires: before the local marker folder is made,
    // while bisync holds its lock, and just before the verification lists.
    enum class Cut : std::uint8_t { Seeding, Resync, Verification };
    struct Case {
        const char* name;
        Cut cut;
        // A root of its own for each case, so none starts from what the last one left and nothing
        // has to be cleared.
        std::string context;
    };
    const std::vector<Case> cases = {
        {"seeding the markers", Cut::Seeding, "cccccccc-0000-4000-8000-0000000000d1"},
        {"the resync", Cut::Resync, "cccccccc-0000-4000-8000-0000000000d2"},
        {"the verification", Cut::Verification, "cccccccc-0000-4000-8000-0000000000d3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_context = c.context;
        // A pair that has fired stays fired for its cycle, so each case needs a new one.
        m_cancel = make_cancel();
        fill_both_sides();
        // Also holds the files of the cases before this one, so a cycle that touched another root
        // would be noticed.
        const auto before = user_files();
        // Moved into a local that the hooks and the watcher refer to; it lives until the end of
        // this pass of the loop.
        auto sender = std::move(m_cancel.sender);
        std::atomic<bool> done{false};
        std::thread watcher;
        if (c.cut == Cut::Seeding) {
            const auto marker_dir = local(".brindlecourt-sync").native();
            // The cycle also announces the mkdir of the root itself, so the whole path is
            // compared. The hook runs before the folder is made, which puts the cancel inside the
            // seeding.
            platform::os::fs::set_mutation_hook([&sender, marker_dir](std::string_view call, std::string_view path) {
                if (call == "mkdir" && path == marker_dir) sender.send();
            });
        } else if (c.cut == Cut::Verification) {
            m_before_step = [&sender](std::string_view step) {
                if (step == "verification") sender.send();
            };
        } else {
            // No hook reaches into the daemon's job, so a second thread waits for the lock file.
            // It also stops waiting once the cycle is done.
            watcher = std::thread([&] {
                if (eventually([&] { return done.load() || bisync_locked(); })) sender.send();
            });
        }
        auto result = cycle();
        // Set before the join, or a watcher that never saw a lock would hold the test for its full
        // 60 seconds.
        done = true;
        if (watcher.joinable()) watcher.join();
        // The hook and the step callback refer to this pass's sender, so both are taken away
        // before the next cycle runs.
        platform::os::fs::set_mutation_hook(nullptr);
        m_before_step = nullptr;
        // The one phase in which a cancel is an error, as a quiet success there would be followed
        // by the commit.
        if (c.cut == Cut::Verification) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), "rclone bootstrap verification cancelled");
        } else {
            EXPECT_TRUE(result) << result.error().to_string();
        }
        EXPECT_FALSE(fsys::exists(state("root.json")));
        EXPECT_EQ(logged("[rclone] root bootstrap completed: context:" + c.context), 0u);
        expect_kept(before);

        // The next cycle needs a cancel that has not fired, or it would end at its first check.
        m_cancel = make_cancel();
        auto next = cycle();
        // A cut during seeding came before any user file crossed, so the sides are still distinct
        // and the bootstrap has to succeed. After the other cuts a file may be on both sides,
        // which the decision refuses as a collision.
        if (c.cut == Cut::Seeding) {
            EXPECT_TRUE(next) << next.error().to_string();
            EXPECT_TRUE(fsys::exists(state("root.json")));
            // The l files began on the local side and the r files on the remote, so each is looked
            // for where only the resync can have put it.
            EXPECT_EQ(rclone::testing::read_file(remote("l/0.bin")).size(), 64u * 1024);
            EXPECT_EQ(rclone::testing::read_file(local("r/0.bin")).size(), 64u * 1024);
        } else if (!next) {
            EXPECT_EQ(next.error().to_string(), collision_attention);
        }
        expect_kept(before);
    }
}

// Run only as the child of the test below: the application, which it
// kills during the resync.
TEST_F(RootCycleTest, DISABLED_RunsABootstrapAsTheApplication) { (void)cycle(); }

// The application killed (SIGKILL, its daemon with it) during a bootstrap's
// resync: no file of either side is lost, no record is written, and the next
// run's cycle of the root bootstraps or asks for attention.
TEST_F(RootCycleTest, AnApplicationKilledDuringABootstrapLosesNoFile) {
    fill_both_sides();
    const auto before = user_files();
    const std::string variable = fmt::format("{}={}", child_root_variable, m_root.string());
    const pid_t child =
        rclone::testing::spawn_test_child("RootCycleTest.DISABLED_RunsABootstrapAsTheApplication", variable);
    ASSERT_GT(child, 0);
    // Kept and asserted later, so that the child is killed and reaped even when no lock was seen.
    const bool locked = eventually([&] { return bisync_locked(); });
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(locked) << "the child's resync never began";
    // Death by the signal shows that the child was still running, not that it had finished its
    // cycle and left.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fsys::exists(state("root.json")));
    expect_kept(before);

    // Runs in this process, with the daemon that SetUp started here, on the folders the child was
    // working in.
    auto next = cycle();
    if (!next) {
        // Files that crossed before the kill give a collision; a job that does not accept what is
        // in the work folder gives the bisync text.
        EXPECT_TRUE(next.error().to_string() == collision_attention ||
                    next.error().to_string() == std::string(bisync_attention))
            << next.error().to_string();
    }
    expect_kept(before);
}

// The library on a storage server of its own (rclone's sftp server) that is
// killed during a bootstrap's resync and started again on its port: the cycle
// ends (a retry, or a text that asks for attention), no record is written
// unless the bootstrap was verified, no file of either side is lost, and the
// next cycle runs against the storage again.
TEST_F(RootCycleTest, AStorageKilledDuringAResyncAndStartedAgainLosesNoFile) {
    auto storage = testing::SftpStorage::start(BC_RCLONE_TEST_BINARY, m_root / "library", m_root / "storage");
    ASSERT_TRUE(storage);
    // Same remote name as in SetUp, now answered by the sftp server. It serves the same folder, so
    // remote() and user_files still read the files directly.
    ASSERT_TRUE(m_active->client->config_create("brindlecourt-library", "sftp", storage->remote_parameters()));
    fill_both_sides();
    const auto before = user_files();
    std::atomic<bool> done{false};
    std::atomic<bool> cut{false};
    std::atomic<bool> back{false};
    std::thread killer([&] {
        // A cycle that ends before a lock is seen leaves the storage running; cut then stays false
        // and the test fails below.
        if (!eventually([&] { return done.load() || bisync_locked(); }) || done) return;
        storage->kill();
        cut = true;
        // The outage lasts a moment of the job's retries.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        back = storage->restart();
    });
    auto result = cycle();
    done = true;
    // Joined before the assertions: one that fails returns at once, and destroying a thread that
    // is still joinable ends the whole program.
    killer.join();
    ASSERT_TRUE(cut) << "the resync never began";
    ASSERT_TRUE(back);
    // When the outage wins, the cycle may end in several ways, but none of them may leave a
    // record.
    if (!result) {
        const auto text = result.error().to_string();
        EXPECT_TRUE(client::has_marker(result.error(), client::retryable_job_marker) ||
                    client::has_marker(result.error(), client::unclean_job_marker) || text == bisync_attention ||
                    text == "rclone bootstrap verification failed")
            << text;
        EXPECT_FALSE(fsys::exists(state("root.json")));
    } else if (fsys::exists(state("root.json"))) {
        // The job's own retries outlived the outage: both sides hold the union.
        for (int i = 0; i < 200; i += 37) {
            // Samples the 200 files at 0, 37, 74, 111, 148 and 185.
            EXPECT_TRUE(fsys::exists(remote(fmt::format("l/{}.bin", i)))) << i;
            EXPECT_TRUE(fsys::exists(local(fmt::format("r/{}.bin", i)))) << i;
        }
    }
    expect_kept(before);

    auto next = cycle();
    if (!next) {
        // A cut job can also leave an error listing, which the bootstrap looks for before it lists
        // either side, hence the third text.
        const auto text = next.error().to_string();
        EXPECT_TRUE(text == collision_attention || text == bisync_attention ||
                    text == "rclone bootstrap state requires user attention")
            << text;
    }
    // Checked again because the second cycle could have run a resync of its own over what the
    // first one left.
    expect_kept(before);
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync
