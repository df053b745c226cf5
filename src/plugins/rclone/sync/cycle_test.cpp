/*
 * Runs whole sync cycles against a real daemon whose cloud library is a temporary local folder,
 * and checks both sides on disk afterwards. The fixture starts the daemon and signs in; each test
 * then arranges files, calls cycle() and compares the error text, the log and the files. The first
 * successful cycle on new roots is the bootstrap, which leaves the access markers and root.json
 * behind, and later cycles need that evidence. Tests of a refused cycle take a picture of the
 * user's files before it and expect the same picture after it.
 */
#include "plugins/rclone/sync/cycle.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "plugins/rclone/lifecycle.hpp"
#include "plugins/rclone/sync/access.hpp"
#include "plugins/rclone/sync/testing_support.hpp"
#include "plugins/rclone/testing_files.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::rclone::sync {
namespace {

namespace fsys = std::filesystem;

const std::string owner = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string context = "cccccccc-0000-4000-8000-00000000000c";

// A real daemon whose library is a local folder behind the named remote.
class RootCycleTest : public ::testing::Test {
protected:
    // The order matters: the daemon starts with the options and folders set on m_state and with a
    // signed-in owner, and the alias can be configured only through the client of the running
    // daemon.
    void SetUp() override {
        // Short: bisync names its listings and lock after both roots' paths,
        // and a file name has at most 255 bytes.
        static int serial = 0;
        // The process id keeps parallel test programs apart and the serial keeps the tests of one
        // program apart; a leftover folder of the same name is removed before use.
        m_root = fsys::temp_directory_path() / fmt::format("bc-cycle-{}-{}", ::getpid(), ++serial);
        fsys::remove_all(m_root);
        fsys::create_directories(m_root / "library");
        fsys::create_directories(m_root / "local");
        m_log = rclone::testing::capture_log();
        // The callbacks capture this copy by value, so they do not depend on the fixture object.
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
            SlotGuard slot(m_state.shared->process);
            start_into(owner, m_state, *slot);
        }
        auto active = BC_MUST(current_client(m_state, owner));
        ASSERT_TRUE(active);
        m_active = std::move(*active);
        // The alias makes the remote's name stand for the library folder, so whatever the daemon
        // uploads can be read back as plain files through remote().
        ASSERT_TRUE(m_active->client->config_create("brindlecourt-library", "alias",
                                                     {{"remote", (m_root / "library").string()}}));
        m_connection.library_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        m_connection.library_name = "Team";
        m_cancel = make_cancel();
    }
    // The client goes first, then the process is moved out of its slot under the guard and stopped
    // after the guard is released. The folder is deleted last, when the daemon should no longer be
    // writing to it.
    void TearDown() override {
        m_active.reset();
        std::unique_ptr<process::RcloneProcess> taken;
        {
            SlotGuard slot(m_state.shared->process);
            taken = std::move(*slot);
        }
        if (taken) (void)stop_instance(std::move(taken));
        log::testing::replace_logger(nullptr, log::Level::Off);
        fsys::remove_all(m_root);
    }

    // The RootCycle is built anew on each call from the fixture's members, so a test may change
    // m_state or fire m_cancel between two cycles.
    Result<void> cycle() {
        RootCycle c{m_state, m_auth, m_snapshot, m_connection, *m_active->client, m_active->capabilities,
                    m_cancel.slot, owner, context};
        return run_root_cycle(c);
    }
    // With an empty `rel` the path ends in a separator, which suits a folder but not a plain file;
    // the same holds for remote() and state().
    fsys::path local(std::string_view rel = "") const { return m_root / "local" / context / rel; }
    fsys::path remote(std::string_view rel = "") const {
        return m_root / "library" / "brindlecourt/v1/contexts" / context / rel;
    }
    // The sync state lives below the local data folder, so removing m_root / "local" also makes
    // the root a new one.
    fsys::path state(std::string_view rel = "") const {
        return m_root / "local/rclone/sync/v1" / owner / m_connection.library_id / ("context-" + context) / rel;
    }
    // Creates missing parent folders and replaces an existing file. The stream is a temporary, so
    // the bytes are written out and the file closed before the next statement runs.
    static void put(const fsys::path& path, std::string_view bytes) {
        fsys::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Every file of both sides but the state folder, with its content.
    std::map<std::string, std::string> user_files() const {
        std::map<std::string, std::string> out;
        for (const auto& side : {m_root / "local", m_root / "library"}) {
            // A side that does not exist sets the error code and adds no entries instead of
            // throwing.
            std::error_code ec;
            for (fsys::recursive_directory_iterator it(side, ec), end; !ec && it != end; it.increment(ec)) {
                // Keys are relative to m_root and so name their side, as in
                // "local/<context>/a.txt"; the same file on both sides gives two entries.
                const auto rel = fsys::relative(it->path(), m_root).string();
                // A refused cycle may still write its own state, which is no change to the user's
                // files.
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
        ASSERT_TRUE(fsys::exists(state("root.json")));
    }

    fsys::path m_root;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    RcloneState m_state;
    // The clock reads testing::now_seconds instead of the system time, so the run's duration does
    // not age the signed-in session.
    auth::AuthState m_auth = auth::AuthState::with_clock([] { return testing::now_seconds; });
    auth::AuthAccessTokenSnapshot m_snapshot;
    std::optional<ActiveClient> m_active;
    connection::RcloneConnection m_connection;
    CancelPair m_cancel;
};

TEST_F(RootCycleTest, EmptyAndEmptyBootstrapsThenFilesCrossInBothDirections) {
    EXPECT_FALSE(m_active->capabilities.bisync_dry_run);
    bootstrap();
    EXPECT_EQ(logged("[rclone] root bootstrap completed: context:" + context), 1u);
    EXPECT_EQ(rclone::testing::read_file(local(".brindlecourt-sync/RCLONE_TEST")), "brindlecourt-rclone-access-v1\n");
    EXPECT_EQ(rclone::testing::read_file(remote(".brindlecourt-sync/RCLONE_TEST")), "brindlecourt-rclone-access-v1\n");
    EXPECT_TRUE(root::workdir_is_healthy(state("bisync-work"), state("filters.txt")));

    // One file on each side has to cross to the other, while skip.tmp matches a filter: it must
    // not reach the remote, and it must not be deleted locally either.
    put(local("notes/local.txt"), "from here");
    put(remote("remote.txt"), "from there");
    put(local("skip.tmp"), "never");
    auto normal = cycle();
    ASSERT_TRUE(normal) << normal.error().to_string();
    EXPECT_EQ(logged("[rclone] root sync cycle completed: brindlecourt/v1/contexts/" + context), 1u);
    EXPECT_EQ(rclone::testing::read_file(remote("notes/local.txt")), "from here");
    EXPECT_EQ(rclone::testing::read_file(local("remote.txt")), "from there");
    EXPECT_FALSE(fsys::exists(remote("skip.tmp")));
    EXPECT_TRUE(fsys::exists(local("skip.tmp")));
}

TEST_F(RootCycleTest, AnEmptyLocalSideTakesAFullRemote) {
    // An empty local folder must not be read as if the user had deleted everything: the bootstrap
    // copies the remote files down.
    put(remote("a/b.txt"), "b");
    put(remote("c.txt"), "c");
    bootstrap();
    EXPECT_EQ(rclone::testing::read_file(local("a/b.txt")), "b");
    EXPECT_EQ(rclone::testing::read_file(local("c.txt")), "c");
}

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
             // The two names can coexist on a case-sensitive file system, yet they count as a
             // collision, since elsewhere they would be one file.
             put(local("Report.txt"), "one");
             put(remote("report.txt"), "two");
         },
         "rclone bootstrap requires user attention due to path collision"},
        {"the remote root a file",
         [&] {
             // Spelled out because remote() would end in a separator, and a file cannot be created
             // under such a name.
             const auto root = m_root / "library/brindlecourt/v1/contexts" / context;
             fsys::remove_all(root);
             put(root, "file");
         },
         "rclone remote root is not a directory"},
        {"an error listing in the work folder",
         [&] { put(state("bisync-work/x.path1.lst-err"), ""); },
         "rclone bootstrap state requires user attention"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from new roots: the first removal takes the sync state with it, the
        // second the remote context. The daemon and its alias stay in place.
        fsys::remove_all(m_root / "local");
        fsys::remove_all(m_root / "library/brindlecourt");
        c.arrange();
        // Taken after the arrangement, so the comparison covers what the cycle did and nothing
        // else.
        const auto before = user_files();
        auto failed = cycle();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), c.error);
        // The refusal comes before the marker and root.json are written, so a failed attempt
        // leaves no sign of a finished bootstrap.
        EXPECT_FALSE(fsys::exists(local(".brindlecourt-sync")));
        EXPECT_FALSE(fsys::exists(state("root.json")));
        EXPECT_EQ(user_files(), before);
    }
}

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
             fsys::remove(local(".brindlecourt-sync/RCLONE_TEST"));
             // Something exists at the marker's path, but it is a folder, so a check for mere
             // existence would not be enough.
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
        // A local file the remote does not have yet: if a sync ran in spite of the damage, it
        // would appear on the remote and the comparison below would fail.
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
    put(local("a.bak"), "a");
    put(remote("b.txt"), "b");
    // Replaces the filters after the bootstrap, so they no longer match the checksum kept beside
    // them in filters.txt.md5.
    put(state("filters.txt"), "- *.bak\n");
    const auto before = user_files();
    auto failed = cycle();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), bisync_attention);
    // The cycle neither puts the old filters back nor parks the new ones as pending; the edited
    // file stays as it was.
    EXPECT_EQ(rclone::testing::read_file(state("filters.txt")), "- *.bak\n");
    EXPECT_FALSE(fsys::exists(state("filters.pending.txt")));
    EXPECT_EQ(user_files(), before);
}

TEST_F(RootCycleTest, ALocalNameThatIsNotUtf8StaysInTheLocalFolder) {
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text, but a Linux file name may hold them.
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

TEST_F(RootCycleTest, AFiredCancelEndsTheCycleQuietlyBeforeAnything) {
    // The cancel is fired before the cycle starts. That counts as success, and neither the state
    // folder nor the local root may have been created.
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

    // Joined into a path, this id would climb out of the context folder. The local marker is still
    // missing here, so getting the UUID error shows that the id is checked before the marker.
    const std::string bad = "../../etc";
    RootCycle c{m_state, m_auth, m_snapshot, m_connection, *m_active->client, m_active->capabilities,
                m_cancel.slot, owner, bad};
    auto refused = run_root_cycle(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "rclone sync root UUID is invalid");
    // The marker is missing here too, so this error shows that the data folder is resolved before
    // the marker is looked at.
    m_state.local_data_dir = []() -> Result<fsys::path> { return fail("no data folder"); };
    auto no_base = cycle();
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error().to_string(), "failed to resolve app local data directory for rclone sync");
}

}  // namespace
}  // namespace bc::plugins::rclone::sync
