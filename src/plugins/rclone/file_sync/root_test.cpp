/*
 * Checks root.hpp against real files in the temporary folder: preparing a root, its two kinds of
 * commit, its small-file writes, and the rules for names, paths and a first bootstrap. The fixture
 * tests mostly put a state folder into a known shape by hand, call into the code and then compare
 * the phase, the exact error text and the bytes left on disk. Races are run with two threads
 * released by a barrier, and crashes with a forked child that kills itself from a file-system
 * mutation hook. The identity, path, decision and work-folder tests at the end need no fixture.
 * Since messages and JSON are compared literally, a change of wording or key order has to be made
 * here too.
 */
#include "plugins/rclone/file_sync/root.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/fs/fs.hpp"

namespace bc::plugins::rclone::file_sync::root {
namespace {

namespace fsys = std::filesystem;

// Already in lower-case hyphenated form, so the stored ids and the folder names can be compared
// with these constants directly.
constexpr std::string_view user = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view library = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view context = "33333333-3333-4333-8333-333333333333";

// Takes the text from the same OsError conversion, so the expected messages don't depend on how
// the platform words an errno.
std::string os_text(int code) { return platform::os::fs::OsError::from_errno(code).message; }

// A file that can't be opened reads as an empty string, so an empty result doesn't prove that the
// file exists; tests that care check existence separately.
std::string read_file(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates and rewrites in place, without the temporary file and rename of the code under test.
// The stream is a temporary and closes at the end of the statement, so the bytes can be read back
// on the next line.
void write_file(const fsys::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Gives each test its own base folder and one valid identity, and only computes the state folder's
// path: a test starts with no state on disk unless it creates some.
class SyncRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time apart.
        m_base = fsys::temp_directory_path() / ("bc-rclone-root-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run leaves its folder behind, and process ids are reused, so remains are
        // cleared before the folder is made.
        fsys::remove_all(m_base);
        fsys::create_directories(m_base);
        // The name is padded on purpose: it is stored trimmed, and expected_json() counts on
        // "Library" without the spaces.
        m_identity = BC_MUST(SyncRootIdentity::context(user, library, " Library ", context));
        m_state = m_identity.state_dir(m_base);
    }
    void TearDown() override { fsys::remove_all(m_base); }

    std::string expected_json() const {
        // Must match byte for byte, key order and missing white space included, because tests
        // compare it with the whole of root.json.
        return R"({"schemaVersion":1,"kind":"context","ownerUserId":"11111111-1111-4111-8111-111111111111",)"
               R"("libraryId":"22222222-2222-4222-8222-222222222222","libraryName":"Library",)"
               R"("rootKey":"context:33333333-3333-4333-8333-333333333333",)"
               R"("remoteRoot":"brindlecourt/v1/contexts/33333333-3333-4333-8333-333333333333",)"
               R"("compare":"size","bootstrapped":true})";
    }
    // A bootstrapped root: root.json and filters.txt as a commit leaves them.
    void bootstrapped(std::string_view root_json) {
        // The bisync-work folder is left out, so a test can tell from its presence whether a
        // preparation got past its checks.
        fsys::create_directories(m_state);
        write_file(m_state / "root.json", root_json);
        write_file(m_state / "filters.txt", context_filters());
    }

    // The bootstrap's commit of this test's record to `path`.
    Result<void> commit_to(const fsys::path& path) const {
        // Only the target path and the record are filled in; committing a bootstrap has to work
        // with these two fields alone.
        PreparedSyncRoot prepared;
        prepared.state_file = path;
        prepared.persisted = expected_record(m_identity);
        return prepared.commit_bootstrap();
    }

    fsys::path m_base;
    fsys::path m_state;
    SyncRootIdentity m_identity;
};

// Follows a root from nothing to Ready. Preparing creates the filters and the work folder but no
// record, so the phase stays New until commit_bootstrap() has proved the bootstrap.
TEST_F(SyncRootTest, ANewRootGetsItsStateFolderFiltersAndWorkFolderButNoRecord) {
    auto prepared = prepare_sync_root(m_base, m_identity);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->phase, Phase::New);
    EXPECT_EQ(m_state, m_base / "rclone/sync/v1" / user / library / ("context-" + std::string(context)));
    EXPECT_EQ(prepared->local_root, m_base / context);
    EXPECT_EQ(prepared->remote_root, "brindlecourt/v1/contexts/" + std::string(context));
    EXPECT_EQ(read_file(m_state / "filters.txt"),
              "- /Trash/**\n- *.crdownload\n- *.tmp\n- *.partial\n- .brindlecourt-copy-**\n"
              "- .brindlecourt-move-**\n- .brindlecourt-tmp-**\n");
    EXPECT_TRUE(fsys::is_directory(m_state / "bisync-work"));
    EXPECT_FALSE(fsys::exists(m_state / "root.json"));
    // The local folder of the library's files isn't created by the preparation; only the state
    // side is.
    EXPECT_FALSE(fsys::exists(m_base / context));

    ASSERT_TRUE(prepared->commit_bootstrap());
    EXPECT_EQ(read_file(m_state / "root.json"), expected_json());
    // A second commit over an equal record counts as done.
    ASSERT_TRUE(prepared->commit_bootstrap());
    // Ready comes from the root.json found on disk, not from the object that made the commit.
    auto again = prepare_sync_root(m_base, m_identity);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->phase, Phase::Ready);
    for (const auto& entry : fsys::directory_iterator(m_state)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
}

// Separates two refusals: "invalid" for bytes that don't decode into a record, and "incompatible"
// for a record that decodes but differs from the one expected for this identity.
TEST_F(SyncRootTest, StoredRecordsAreReadByTheirRules) {
    const std::string good = expected_json();
    // Edits the first occurrence in the good record. The searched text must be present, since
    // replace() throws std::out_of_range when find() returns npos.
    const auto with = [&](std::string_view replace, std::string_view by) {
        auto s = good;
        s.replace(s.find(replace), replace.size(), by);
        return s;
    };
    // An empty error means the record is accepted; rewritten then tells whether root.json is
    // expected in its normal form afterwards or exactly as stored.
    struct Case {
        const char* name;
        std::string stored;
        std::string error;
        bool rewritten;
    };
    // The two version cases show the border between the errors: 256 doesn't fit the 8-bit field,
    // so decoding fails as invalid, while 2 decodes and then fails the comparison as incompatible.
    // The 10 MiB case is well-formed JSON but far past the 65536 bytes read from a state file. The
    // array form is accepted and stays an array on disk; only the filterRevision key causes a
    // rewrite.
    const std::vector<Case> cases = {
        {"as written", good, "", false},
        {"the old filterRevision key", with(R"("compare")", R"("filterRevision":3,"compare")"), "", true},
        {"the array form",
         R"([1,"context","11111111-1111-4111-8111-111111111111","22222222-2222-4222-8222-222222222222","Library",)"
         R"("context:33333333-3333-4333-8333-333333333333","brindlecourt/v1/contexts/33333333-3333-4333-8333-333333333333",)"
         R"("size",true])",
         "", false},
        {"an extra key", with(R"("compare")", R"("extra":1,"compare")"), "rclone sync state is invalid", false},
        {"a repeated key", with(R"("compare")", R"("kind":"context","compare")"), "rclone sync state is invalid",
         false},
        {"a missing key", with(R"(,"compare":"size")", ""), "rclone sync state is invalid", false},
        {"a version past 255", with(R"("schemaVersion":1)", R"("schemaVersion":256)"), "rclone sync state is invalid",
         false},
        {"not JSON", "{", "rclone sync state is invalid", false},
        {"10 MiB of JSON", "[" + std::string(10 * 1024 * 1024, ' ') + "]", "rclone sync state is invalid", false},
        {"another library name", with(R"("Library")", R"("Other")"), "rclone sync state is incompatible", false},
        {"another user", with("\"ownerUserId\":\"1", "\"ownerUserId\":\"0"), "rclone sync state is incompatible",
         false},
        {"not bootstrapped", with("true}", "false}"), "rclone sync state is incompatible", false},
        {"another schema", with(R"("schemaVersion":1)", R"("schemaVersion":2)"), "rclone sync state is incompatible",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the work folder made by an accepted case would still be there and break
        // the check that a refused case creates none.
        fsys::remove_all(m_state);
        bootstrapped(c.stored);
        auto prepared = prepare_sync_root(m_base, m_identity);
        if (c.error.empty()) {
            ASSERT_TRUE(prepared) << prepared.error().to_string();
            EXPECT_EQ(prepared->phase, Phase::Ready);
            EXPECT_EQ(read_file(m_state / "root.json"), c.rewritten ? good : c.stored);
        } else {
            // A refusal must leave the root as it was: the record keeps its bytes and no work
            // folder appears, so the record has to be checked before that folder is created.
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().to_string(), c.error);
            EXPECT_EQ(read_file(m_state / "root.json"), c.stored);
            EXPECT_FALSE(fsys::exists(m_state / "bisync-work"));
        }
        EXPECT_EQ(read_file(m_state / "filters.txt"), context_filters());
    }
}

// Starts each case from a valid bootstrapped root and disturbs only the filter files, so the
// outcome can be put down to them.
TEST_F(SyncRootTest, FilterFilesOfABootstrappedRootFollowTheirRules) {
    // The phase is compared only when the error is empty, and an empty filters text skips the
    // content check, as for a filters.txt that is missing or a folder.
    struct Case {
        const char* name;
        std::function<void(const fsys::path&)> arrange;
        std::string error;
        Phase phase;
        std::string filters;
    };
    // Declared before the table because one arrange function captures it by reference and runs
    // later, in the loop.
    const std::string pending = "- *.bak\n";
    // 65537 bytes is one more than the limit of 64 * 1024. No system call fails there, so those
    // two messages carry no OS text, unlike ENOENT and EISDIR. A filters.txt holding "- a\n" is
    // kept and the root is Ready: on a bootstrapped root the file isn't compared with
    // context_filters(). A pending file is different, as its content replaces filters.txt and the
    // phase becomes FilterTransition.
    const std::vector<Case> cases = {
        {"filters.txt missing", [](const fsys::path& s) { fsys::remove(s / "filters.txt"); },
         "failed to read rclone sync filters: " + os_text(ENOENT), Phase::Ready, ""},
        {"filters.txt a folder",
         [](const fsys::path& s) {
             fsys::remove(s / "filters.txt");
             fsys::create_directory(s / "filters.txt");
         },
         "failed to read rclone sync filters: " + os_text(EISDIR), Phase::Ready, ""},
        {"filters.txt past 64 KiB", [](const fsys::path& s) { write_file(s / "filters.txt", std::string(65537, 'x')); },
         "failed to read rclone sync filters", Phase::Ready, std::string(65537, 'x')},
        {"an unchanged filters.txt of other content",
         [](const fsys::path& s) { write_file(s / "filters.txt", "- a\n"); }, "", Phase::Ready, "- a\n"},
        {"a pending change", [&](const fsys::path& s) { write_file(s / "filters.pending.txt", pending); }, "",
         Phase::FilterTransition, pending},
        {"a pending file past 64 KiB",
         [](const fsys::path& s) { write_file(s / "filters.pending.txt", std::string(65537, 'x')); },
         "failed to read pending rclone filters", Phase::Ready, std::string(context_filters())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(m_state);
        bootstrapped(expected_json());
        c.arrange(m_state);
        auto prepared = prepare_sync_root(m_base, m_identity);
        if (c.error.empty()) {
            ASSERT_TRUE(prepared) << prepared.error().to_string();
            EXPECT_EQ(prepared->phase, c.phase);
        } else {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().to_string(), c.error);
        }
        if (!c.filters.empty()) {
            EXPECT_EQ(read_file(m_state / "filters.txt"), c.filters);
        }
        // Neither a filter error nor a pending change may touch the record that proves the
        // bootstrap.
        EXPECT_EQ(read_file(m_state / "root.json"), expected_json());
    }
}

// A filter change is a step away from a bootstrapped state, so a pending file without root.json is
// an error and not a New root. Both files are left as found, and no record is made up.
TEST_F(SyncRootTest, APendingFilterWithoutABaselineIsRefused) {
    fsys::create_directories(m_state);
    write_file(m_state / "filters.pending.txt", "- *.bak\n");
    auto prepared = prepare_sync_root(m_base, m_identity);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), "rclone filter transition has no baseline");
    EXPECT_FALSE(fsys::exists(m_state / "root.json"));
    EXPECT_EQ(read_file(m_state / "filters.pending.txt"), "- *.bak\n");
}

// Walks one filter change through its order: begin, a restart in the middle, clearing the error
// listings, commit.
TEST_F(SyncRootTest, AFilterTransitionBeginsOnceCommitsAndClearsErrorListings) {
    bootstrapped(expected_json());
    auto prepared = BC_MUST(prepare_sync_root(m_base, m_identity));
    // Beginning again with the same text succeeds, so a caller may retry. Another text is refused
    // while the first change is pending, and filters.txt keeps the first one.
    ASSERT_TRUE(prepared.begin_filter_resync("- *.one\n"));
    ASSERT_TRUE(prepared.begin_filter_resync("- *.one\n"));
    EXPECT_EQ(prepared.phase, Phase::FilterTransition);
    auto other = prepared.begin_filter_resync("- *.two\n");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "rclone filter transition changed");
    EXPECT_EQ(read_file(m_state / "filters.txt"), "- *.one\n");
    // A crash here: the next preparation carries the change on.
    write_file(m_state / "filters.txt", context_filters());
    // filters.txt now has its old content beside a pending file with the new one, as if the
    // process had died between the two writes. The preparation must go by the pending file and
    // copy it over again.
    prepared = BC_MUST(prepare_sync_root(m_base, m_identity));
    EXPECT_EQ(prepared.phase, Phase::FilterTransition);
    EXPECT_EQ(read_file(m_state / "filters.txt"), "- *.one\n");

    const auto work = m_state / "bisync-work";
    // Two error listings, one of them from a dry run, next to a plain listing and an unrelated
    // file; the last two must survive the clearing.
    for (const char* name : {"a.path1.lst-err", "a.path2.lst-dry-err", "a.path1.lst", "keep.txt"}) {
        write_file(work / name, "x");
    }
    EXPECT_TRUE(workdir_has_error_listing(work));
    ASSERT_TRUE(prepared.clear_filter_resync_errors());
    EXPECT_FALSE(workdir_has_error_listing(work));
    EXPECT_TRUE(fsys::exists(work / "a.path1.lst"));
    EXPECT_TRUE(fsys::exists(work / "keep.txt"));

    // The commit takes the pending file away, and that absence is what makes the change final for
    // later preparations.
    ASSERT_TRUE(prepared.commit_filter_resync());
    EXPECT_EQ(prepared.phase, Phase::Ready);
    EXPECT_FALSE(fsys::exists(m_state / "filters.pending.txt"));
    // Unlike commit_bootstrap(), this can't be repeated: the pending file is already gone, so the
    // second call reports ENOENT.
    auto twice = prepared.commit_filter_resync();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "failed to commit rclone filters: " + os_text(ENOENT));
}

// First the outcomes for one caller (absent, equal and different content), then the same rules
// with two writers at once.
TEST_F(SyncRootTest, WriteOnceComparesWithWhatIsThereAndRacingWritersEndWithOneFile) {
    const auto marker = m_base / "RCLONE_TEST";
    ASSERT_TRUE(validate_or_write_once(marker, access_marker_content, "marker differs"));
    EXPECT_EQ(read_file(marker), "brindlecourt-rclone-access-v1\n");
    // Pins the length, final newline included: a marker already written with other bytes would
    // count as a mismatch.
    EXPECT_EQ(access_marker_content.size(), 30u);
    // An equal inode number before and after shows that the second call left the file in place;
    // writing a temporary file and renaming it over the marker would give it a new one.
    struct stat before {};
    ASSERT_EQ(::stat(marker.c_str(), &before), 0);
    ASSERT_TRUE(validate_or_write_once(marker, access_marker_content, "marker differs"));
    struct stat after {};
    ASSERT_EQ(::stat(marker.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    write_file(marker, "something else");
    auto other = validate_or_write_once(marker, access_marker_content, "marker differs");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "marker differs");
    EXPECT_EQ(read_file(marker), "something else");

    // The winner depends on scheduling, so the race is repeated, each round on a fresh name
    // because a published file decides all later calls.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto target = m_base / ("race-" + std::to_string(round));
        std::barrier start(2);
        Result<void> first, second;
        // The barrier holds both threads until the other has arrived, which makes their writes
        // overlap more often. The results are read only after both joins, so they need no lock.
        std::thread a([&] {
            start.arrive_and_wait();
            first = validate_or_write_once(target, "one", "lost the race");
        });
        std::thread b([&] {
            start.arrive_and_wait();
            second = validate_or_write_once(target, "two", "lost the race");
        });
        a.join();
        b.join();
        const auto content = read_file(target);
        ASSERT_TRUE(content == "one" || content == "two") << content;
        // Success must mean that the caller's own bytes are in the file. With content "one", first
        // succeeds and second gets the mismatch text, even if it had seen no file when it started.
        EXPECT_EQ(static_cast<bool>(first), content == "one");
        EXPECT_EQ(static_cast<bool>(second), content == "two");
        const auto& loser = content == "one" ? second : first;
        ASSERT_FALSE(loser);
        EXPECT_EQ(loser.error().to_string(), "lost the race");
    }
    // The loser has to remove its temporary file as well.
    for (const auto& entry : fsys::directory_iterator(m_base)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".brindlecourt-tmp-")) << entry.path();
    }
}

// The same race one level up, through commit_bootstrap(). The records differ only in the library
// name, so the loser must get the state error instead of a bare I/O error.
TEST_F(SyncRootTest, TwoRacingFirstCommitsEndWithOneRecordOrTheMismatchText) {
    const auto renamed = BC_MUST(SyncRootIdentity::context(user, library, "Renamed", context));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto path = m_base / ("root-" + std::to_string(round) + ".json");
        PreparedSyncRoot ours, theirs;
        ours.state_file = theirs.state_file = path;
        ours.persisted = expected_record(m_identity);
        theirs.persisted = expected_record(renamed);
        std::barrier start(2);
        Result<void> first, second;
        std::thread a([&] {
            start.arrive_and_wait();
            first = ours.commit_bootstrap();
        });
        std::thread b([&] {
            start.arrive_and_wait();
            second = theirs.commit_bootstrap();
        });
        a.join();
        b.join();
        const auto stored = read_file(path);
        // The stored bytes must be one whole record, not a mixture; which one it is tells who won.
        const bool ours_won = stored == encode_record(ours.persisted);
        ASSERT_TRUE(ours_won || stored == encode_record(theirs.persisted)) << stored;
        const auto& loser = ours_won ? second : first;
        EXPECT_TRUE(ours_won ? static_cast<bool>(first) : static_cast<bool>(second));
        ASSERT_FALSE(loser);
        EXPECT_EQ(loser.error().to_string(), "rclone sync state is incompatible");
        // A commit over an equal record is a success.
        EXPECT_TRUE((ours_won ? ours : theirs).commit_bootstrap());
    }
}

// A writer killed just before or just after a rename leaves the old or the
// new content.
TEST_F(SyncRootTest, AWriterKilledAroundItsRenameLeavesTheOldOrTheNewContent) {
    // With after_rename set, the child dies at the first flush of the folder after a rename, not
    // at the first kill_at call. An empty old_content means that the target doesn't exist
    // beforehand.
    struct Case {
        const char* name;
        const char* kill_at;  // the mutation before which the child dies
        bool after_rename;
        std::function<Result<void>(const fsys::path&)> write;
        std::string old_content, new_content;
    };
    // new_content is read only by the cases that die after the rename, so "commit before rename"
    // can leave it empty.
    const std::vector<Case> cases = {
        {"replace before rename", "rename", false, [](const fsys::path& p) { return replace_file(p, "new"); }, "old",
         "new"},
        {"replace after rename", "fsync", true, [](const fsys::path& p) { return replace_file(p, "new"); }, "old",
         "new"},
        {"write once before rename", "rename", false,
         [](const fsys::path& p) { return validate_or_write_once(p, "new", "m"); }, "", "new"},
        {"write once after rename", "fsync", true,
         [](const fsys::path& p) { return validate_or_write_once(p, "new", "m"); }, "", "new"},
        {"commit before rename", "rename", false, [this](const fsys::path& p) { return commit_to(p); }, "", ""},
        {"commit after rename", "fsync", true, [this](const fsys::path& p) { return commit_to(p); }, "",
         expected_json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = m_base / "file.txt";
        // The previous case may have left its new content here, and the write-once cases need the
        // target to be absent.
        fsys::remove(target);
        if (!c.old_content.empty()) write_file(target, c.old_content);
        // The child has its own copy of memory, so the hook and the kill don't reach the test
        // process. If it survives, it leaves through _exit, which skips exit handlers and the
        // fixture's TearDown, and so doesn't delete the folder the parent is about to inspect.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool renamed = false;
            // Replacing a file flushes twice: the temporary file's data, then the folder. For a
            // kill at "fsync" after the rename, the first flush passes because renamed is still
            // false, the rename sets it, and the flush of m_base then matches and kills.
            platform::os::fs::set_mutation_hook([&](std::string_view call, std::string_view path) {
                if (call == "rename") renamed = true;
                const bool folder = path == m_base.native();
                if (call == c.kill_at && (!c.after_rename || (renamed && folder))) ::raise(SIGKILL);
            });
            (void)c.write(target);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that missed its kill point would exit with 0, so this keeps a case from passing
        // without any crash.
        ASSERT_TRUE(WIFSIGNALED(status));
        // SIGKILL ends the process but not the kernel, so a finished rename is visible although
        // the folder was not flushed. This covers a dying process, not a power loss.
        if (c.after_rename) {
            EXPECT_EQ(read_file(target), c.new_content);
        } else if (c.old_content.empty()) {
            EXPECT_FALSE(fsys::exists(target));
        } else {
            EXPECT_EQ(read_file(target), c.old_content);
        }
    }
}

// Ids become folder names and parts of the remote path, so anything but a UUID, such as
// "../../etc", must be refused before a path is built.
TEST(SyncRootIdentityTest, IdsAndLibraryNamesAreChecked) {
    struct Case {
        std::string user, context, name;
        std::string error;
        std::string stored;
    };
    const std::string u(user), c(context);
    // Trimming covers Unicode spaces too: U+3000 and U+00A0 at the ends are dropped. A name of
    // spaces alone is empty after that and refused. Control characters inside a name, here a tab
    // and U+0085, are refused and not replaced.
    const std::vector<Case> cases = {
        {u, c, " Library ", "", "Library"},
        {u, c, "\u3000Bibliothek\u00a0", "", "Bibliothek"},
        {u, c, "", "rclone sync library name is invalid", ""},
        {u, c, "   ", "rclone sync library name is invalid", ""},
        {u, c, "a\tb", "rclone sync library name is invalid", ""},
        {u, c, "a\u0085b", "rclone sync library name is invalid", ""},
        {u, "../../etc", "Library", "rclone sync root UUID is invalid", ""},
        {"not-a-user", c, "Library", "rclone sync root UUID is invalid", ""},
        {u, "33333333-3333-4333-8333-33333333333G", "Library", "rclone sync root UUID is invalid", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name + " " + k.context);
        auto identity = SyncRootIdentity::context(k.user, library, k.name, k.context);
        if (k.error.empty()) {
            ASSERT_TRUE(identity) << identity.error().to_string();
            EXPECT_EQ(identity->library_name, k.stored);
        } else {
            ASSERT_FALSE(identity);
            EXPECT_EQ(identity.error().to_string(), k.error);
        }
    }
    // Upper-case hex digits are accepted but stored in lower case, so both spellings lead to the
    // same folders.
    auto upper = BC_MUST(SyncRootIdentity::context(u, library, "L", "33333333-3333-4333-8333-33333333333A"));
    EXPECT_EQ(upper.context_id, "33333333-3333-4333-8333-33333333333a");
    // The byte 0xFF can't occur in UTF-8, so such a path gives an error instead of altered text.
    EXPECT_EQ(path_string(fsys::path("a/\xff")).error().to_string(), "rclone sync path is not valid UTF-8");
}

TEST(SyncRootPathsTest, RelativePathsAreValidatedByTheirRules) {
    // The refused paths have an empty, "." or ".." segment, a backslash, a control character
    // (U+0007, U+007F, U+0085) or U+FFFD. The literal with \x07 is split because a hex escape
    // takes every hex digit that follows: "\x07b" would be the single character 0x7B, an opening
    // brace.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a/b", true},
        {"a", true},
        {"é/ü.txt", true},
        {"", false},
        {"/a", false},
        {"a//b", false},
        {"a/", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {"a\\b", false},
        {"a\x07"
         "b",
         false},
        {"a\u0085b", false},
        {"a\u007f", false},
        {"bad\uFFFDname", false},
    };
    for (const auto& [path, valid] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(valid_relative_path(path), valid);
    }
}

// Fixes both the decisions and their precedence; the two Resync values are the ones that allow a
// bootstrap to go ahead.
TEST(SyncRootBootstrapTest, DecisionsFollowTheTable) {
    using D = BootstrapDecision;
    const auto file = [](std::string p) { return ListEntry{std::move(p), false}; };
    const auto dir = [](std::string p) { return ListEntry{std::move(p), true}; };
    // The marker folder and file belong to the sync itself; the table uses them to show that they
    // don't count as content.
    const ListEntry marker_dir = dir(".brindlecourt-sync");
    const ListEntry marker = file(".brindlecourt-sync/RCLONE_TEST");
    struct Case {
        const char* name;
        std::vector<ListEntry> local, remote;
        D decision;
    };
    // Path 2 is preferred only when the remote alone has user entries; both sides empty, local
    // only and disjoint names give path 1. A folder on both sides is fine, a file on both is not,
    // even with an equal name. An invalid path outranks a conflict: "a" on both sides plus "/b"
    // gives InvalidPath. Names may also collide within one side, as "A" and "a" do. Trash is
    // matched as a whole segment, so "Trashy" still counts.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, D::ResyncPreferPath1},
        {"only remote", {}, {file("a.txt")}, D::ResyncPreferPath2},
        {"only local", {file("a.txt")}, {}, D::ResyncPreferPath1},
        {"disjoint", {file("a.txt")}, {file("b.txt")}, D::ResyncPreferPath1},
        {"the same folder", {dir("docs")}, {dir("docs")}, D::ResyncPreferPath1},
        {"the same file", {file("a.txt")}, {file("a.txt")}, D::SameFileOnBothSides},
        {"a file and a folder", {file("a")}, {dir("a")}, D::FileDirectoryConflict},
        {"a folder and a file", {dir("a")}, {file("a")}, D::FileDirectoryConflict},
        {"case", {file("Report.txt")}, {file("report.txt")}, D::NameCollision},
        {"composition", {file("cafe\u0301.txt")}, {file("caf\u00e9.txt")}, D::NameCollision},
        {"dotted capital I", {file("\u0130.txt")}, {file("i.txt")}, D::NameCollision},
        {"on one side", {file("A"), file("a")}, {}, D::NameCollision},
        {"an invalid remote path", {file("a")}, {file("a//b")}, D::InvalidPath},
        {"a replacement character", {file("x\uFFFD")}, {}, D::InvalidPath},
        {"an invalid path before a conflict", {file("a")}, {file("a"), file("/b")}, D::InvalidPath},
        {"trash and markers only",
         {dir("Trash"), file("Trash/old.txt"), marker_dir, marker},
         {dir("Trash"), file("Trash/old.txt"), marker_dir, marker},
         D::ResyncPreferPath1},
        {"markers on both, a remote file", {marker_dir, marker}, {marker_dir, marker, file("a")}, D::ResyncPreferPath2},
        {"Trashy is a user entry", {}, {file("Trashy")}, D::ResyncPreferPath2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bootstrap_decision(c.local, c.remote), c.decision);
    }
    // Full lower-casing alone would turn U+0130 into "i" plus a combining dot (U+0307), which
    // wouldn't equal a plain "i"; hence the separate step before it.
    EXPECT_EQ(collision_key("\u0130STANBUL"), "istanbul");
    // Lower-casing isn't case folding: the sharp s stays and doesn't become "ss", so "Straße" and
    // "Strasse" don't collide.
    EXPECT_EQ(collision_key("Stra\u00dfe"), "stra\u00dfe");
    // A and the combining ring are first composed to U+00C5, then lowered to U+00E5.
    EXPECT_EQ(collision_key("A\u030a"), "\u00e5");
}

// Builds the folder up one file at a time, so that each answer changes because of the file just
// added or removed.
TEST(SyncRootWorkFolderTest, HealthNeedsBothListingsTheMd5AndNoErrorListing) {
    const auto base = fsys::temp_directory_path() / ("bc-rclone-work-" + std::to_string(::getpid()));
    fsys::remove_all(base);
    const auto work = base / "bisync-work";
    const auto filters = base / "filters.txt";
    fsys::create_directories(work);
    EXPECT_FALSE(normal_run_is_allowed(work, filters));
    // The name is the filter file's name with ".md5" added. A normal run is then allowed without
    // any listing, while health also asks for one listing per side.
    write_file(base / "filters.txt.md5", "x");
    EXPECT_TRUE(normal_run_is_allowed(work, filters));
    EXPECT_FALSE(workdir_is_healthy(work, filters));
    // Empty listings are enough here: their presence counts, not their content.
    write_file(work / "x.path1.lst", "");
    write_file(work / "x.path2.lst", "");
    EXPECT_TRUE(workdir_is_healthy(work, filters));
    // One error listing overrules everything that was in order a moment before, for both
    // questions.
    write_file(work / "x.path1.lst-err", "");
    EXPECT_FALSE(workdir_is_healthy(work, filters));
    EXPECT_FALSE(normal_run_is_allowed(work, filters));
    // The error listing goes first, so that the next refusal can only come from the md5 entry: a
    // folder of that name doesn't stand in for the file.
    fsys::remove(work / "x.path1.lst-err");
    fsys::remove(base / "filters.txt.md5");
    fsys::create_directory(base / "filters.txt.md5");
    EXPECT_FALSE(normal_run_is_allowed(work, filters));
    EXPECT_FALSE(workdir_is_healthy(base / "absent", filters));
    // A work folder that doesn't exist has no entries, and so no error listing; the question is
    // answered without a failure.
    EXPECT_FALSE(workdir_has_error_listing(base / "absent"));
    // There is no fixture to clean up; the checks above are EXPECTs, which don't end the test, so
    // a failed one still gets here.
    fsys::remove_all(base);
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync::root
