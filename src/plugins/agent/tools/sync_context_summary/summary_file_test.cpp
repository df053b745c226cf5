/*
 * Checks how a context's CONTEXT.md is located, read and written, using a real folder under /tmp
 * with real links, modes and signals. The fixture gives each test an empty folder and the path of
 * CONTEXT.md in it; small helpers fill, age and list that folder around the calls under test.
 * Expected errors are compared as whole strings, so a changed wording or errno text fails here.
 * One test forks a writer and kills it between its synced temporary and the rename, by way of the
 * hook the header offers.
 */
#include "plugins/agent/tools/sync_context_summary/summary_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

namespace bc::plugins::agent::tools::sync_context_summary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates what was there. The stream is a temporary, closed at the end of the statement, so the
// next call already sees the bytes.
void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// Sorted because directory_iterator promises no order. Names with a leading dot are listed too,
// which is how a leftover temporary shows up.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
// Moves a file's times `age` into the past.
void age(const fs::path& path, seconds age) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    times[1] = times[0];
    // A failed ASSERT leaves this helper only; the calling test is marked failed but runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class SummaryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
        char folder[] = "/tmp/bc-summary-file-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_root = folder;
        m_path = m_root / "CONTEXT.md";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(m_root, fs::perms::owner_all, ignored);
        fs::remove_all(m_root, ignored);
    }
    fs::path m_root;
    fs::path m_path;
};

// The instant behind each readable case below. The offset case reaches it as 13:00:00.123 minus
// three hours.
const util::rfc3339::Instant marker = sys_days(2024y / May / 1) + 10h + 123ms;

TEST_F(SummaryFileTest, ReadsEveryShapeUsersLeaveTheFileIn) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> overview;  // none: no summary
    };
    // Line ends become LF and outer blank space goes, so "\r\n\r\n# Notes\r\n- a\r\n\r\n" reads as
    // "# Notes\n- a". A byte that is not UTF-8 is replaced in the overview but voids the marker
    // when it stands in the first line. The literal is split after \xff because a hex escape
    // swallows following hex digits, and b is one.
    const std::vector<Case> cases{
        {"plain", "last_sync: 2024-05-01T10:00:00.123Z\n\n# Notes\n- a\n", "# Notes\n- a"},
        {"crlf", "last_sync: 2024-05-01T10:00:00.123Z\r\n\r\n# Notes\r\n- a\r\n\r\n", "# Notes\n- a"},
        {"offset", "last_sync: 2024-05-01T13:00:00.123+03:00\n\nx", "x"},
        {"marker padded", "last_sync:   2024-05-01T10:00:00.123Z  \nx", "x"},
        {"empty overview", "last_sync: 2024-05-01T10:00:00.123Z\n\n \n", ""},
        {"marker only, no line end", "last_sync: 2024-05-01T10:00:00.123Z", ""},
        {"bad bytes below the marker",
         "last_sync: 2024-05-01T10:00:00.123Z\n\na\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"empty file", "", std::nullopt},
        {"prefix only", "last_sync: \n\nx", std::nullopt},
        {"no offset", "last_sync: 2024-05-01T10:00:00.123\n\nx", std::nullopt},
        {"not a time", "last_sync: yesterday\n\nx", std::nullopt},
        {"bad bytes in the marker", "last_sync: 2024-05-01T10:00:00.123Z\xff\n\nx", std::nullopt},
        {"another first line", "# Overview\nlast_sync: 2024-05-01T10:00:00.123Z\n", std::nullopt},
        {"no space", "last_sync:2024-05-01T10:00:00.123Z\n\nx", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(m_path, c.bytes);
        auto read = read_existing_summary(m_path);
        ASSERT_TRUE(read) << read.error();
        // Checked before the dereferences below, which need a value.
        ASSERT_EQ(read->has_value(), c.overview.has_value());
        if (!c.overview) continue;
        EXPECT_EQ((*read)->overview, *c.overview);
        EXPECT_EQ((*read)->marker, marker);
    }

    fs::remove(m_path);
    EXPECT_EQ(read_existing_summary(m_path).value(), std::nullopt) << "nothing there";
    // The link exists but its target does not; that has to count as no summary, not as a read
    // error.
    fs::create_symlink(m_root / "gone", m_path);
    EXPECT_EQ(read_existing_summary(m_path).value(), std::nullopt) << "a dangling link";
}

TEST_F(SummaryFileTest, AFileThatCannotBeReadFailsAndIsLeftAlone) {
    fs::create_directory(m_path);
    EXPECT_EQ(read_existing_summary(m_path).error(),
              "Failed to read " + m_path.string() + ": Is a directory (os error 21)");
    fs::remove(m_path);

    // One byte over the bound: refused by its size, never read whole.
    {
        std::ofstream out(m_path, std::ios::binary);
        out << "last_sync: 2024-05-01T10:00:00.123Z\n\n";
    }
    // Growing a file this way fills it with zero bytes: 16 * 1024 * 1024 + 1 = 16777217 in size,
    // without writing them from here.
    fs::resize_file(m_path, max_summary_bytes + 1);
    EXPECT_EQ(read_existing_summary(m_path).error(),
              "Failed to read " + m_path.string() + ": file is larger than 16 MiB");
    // One byte less, so the bound is inclusive. The marker line at the start is untouched by both
    // resizes.
    fs::resize_file(m_path, max_summary_bytes);
    EXPECT_TRUE(read_existing_summary(m_path).value().has_value()) << "16 MiB exactly is read";
}

TEST_F(SummaryFileTest, AWriteReadsBackAndReplacesInOneStep) {
    // The overview is trimmed at both ends and closed with a single line end, but the inner "\r\n"
    // is stored as given; it turns into "\n" only when read back.
    ASSERT_TRUE(write_summary(m_path, "2024-05-01T10:00:00.123Z", "\n  # Overview\r\n\nbody  \n"));
    EXPECT_EQ(slurp(m_path), "last_sync: 2024-05-01T10:00:00.123Z\n\n# Overview\r\n\nbody\n");
    struct stat info {};
    ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
    // The mask drops the file type bits and keeps setuid, setgid and sticky, so none of those may
    // be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    auto read = read_existing_summary(m_path).value();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->overview, "# Overview\n\nbody");
    EXPECT_EQ(util::rfc3339::format_millis(read->marker), "2024-05-01T10:00:00.123Z");
    EXPECT_EQ(names_in(m_root), std::vector<std::string>{"CONTEXT.md"});

    // A link in its place is replaced, never written through.
    const fs::path elsewhere = m_root / "elsewhere.md";
    put(elsewhere, "mine");
    fs::remove(m_path);
    // A rename replaces the link's own folder entry, so the file it points to must still say
    // "mine" afterwards.
    fs::create_symlink(elsewhere, m_path);
    ASSERT_TRUE(write_summary(m_path, "2024-05-02T00:00:00.000Z", "new"));
    EXPECT_FALSE(fs::is_symlink(m_path));
    EXPECT_EQ(slurp(m_path), "last_sync: 2024-05-02T00:00:00.000Z\n\nnew\n");
    EXPECT_EQ(slurp(elsewhere), "mine");
}

TEST_F(SummaryFileTest, AFailedWriteLeavesNoTemporaryAndTheOldFile) {
    // A folder in the file's place makes the rename itself fail, after the temporary has been
    // written, so this covers the clean-up of a finished temporary.
    fs::create_directory(m_path);
    put(m_path / "inside", "kept");
    EXPECT_EQ(write_summary(m_path, "2024-05-01T10:00:00.123Z", "x").error(),
              "Failed to replace context summary " + m_path.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(names_in(m_root), std::vector<std::string>{"CONTEXT.md"});
    EXPECT_EQ(slurp(m_path / "inside"), "kept");

    // A bare file name has an empty parent path, which leaves no folder to put the temporary in.
    EXPECT_EQ(write_summary("CONTEXT.md", "t", "x").error(), "Summary path has no parent: CONTEXT.md");

    // A folder nobody may create in (root passes permission bits, not the
    // immutable flag).
    const fs::path locked = m_root / "locked";
    fs::create_directory(locked);
    put(locked / "CONTEXT.md", "old");
    std::string expected_error;
    int folder_fd = -1;
    if (::geteuid() == 0) {
        folder_fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = FS_IMMUTABLE_FL;
        // Setting the flag needs support from the file system and a capability of its own, so it
        // can fail even for root; the test then counts as skipped.
        if (folder_fd < 0 || ::ioctl(folder_fd, FS_IOC_SETFLAGS, &flags) != 0) {
            if (folder_fd >= 0) ::close(folder_fd);
            GTEST_SKIP() << "this file system has no immutable flag";
        }
        // An immutable folder answers EPERM (1), a missing write bit EACCES (13), hence the two
        // texts.
        expected_error = "Operation not permitted (os error 1)";
    } else {
        // Read and search stay allowed: the old file can still be reached, only new entries are
        // refused.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        expected_error = "Permission denied (os error 13)";
    }
    auto written = write_summary(locked / "CONTEXT.md", "2024-05-01T10:00:00.123Z", "x");
    // The lock is lifted before any check of the result, since an immutable folder would also
    // defeat the removal in TearDown.
    if (folder_fd >= 0) {
        int flags = 0;
        ::ioctl(folder_fd, FS_IOC_SETFLAGS, &flags);
        ::close(folder_fd);
    }
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(written.error(), "Failed to create temporary context summary: " + expected_error);
    EXPECT_EQ(slurp(locked / "CONTEXT.md"), "old");
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"CONTEXT.md"});
}

TEST_F(SummaryFileTest, OnlyStaleTemporariesOfOursAreSweptBeforeAWrite) {
    const std::vector<std::string> stale{".brindlecourt-tmp-a1B2c3", ".brindlecourt-tmp-ZZZZZZ"};
    // The first has the right shape but is young. The next three miss the pattern of six letters
    // or digits after the prefix: three characters, seven, and a hyphen among six.
    const std::vector<std::string> kept{".brindlecourt-tmp-fresh1", ".brindlecourt-tmp-abc",
                                        ".brindlecourt-tmp-abcdefg", ".brindlecourt-tmp-ab-def", "notes.md"};
    for (const auto& name : stale) {
        put(m_root / name, "left by a crash");
        age(m_root / name, seconds(120));
    }
    for (const auto& name : kept) {
        put(m_root / name, "x");
        // With their times two minutes back, the others can be spared only because of their names.
        if (name != ".brindlecourt-tmp-fresh1") age(m_root / name, seconds(120));
    }
    ASSERT_TRUE(write_summary(m_path, "2024-05-01T10:00:00.123Z", "x"));
    std::vector<std::string> expected = kept;
    expected.push_back("CONTEXT.md");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(m_root), expected);

    EXPECT_TRUE(is_temporary_name(".brindlecourt-tmp-0aZ9yB"));
    // The sixth character is a byte outside ASCII, which does not count as a letter.
    EXPECT_FALSE(is_temporary_name(".brindlecourt-tmp-0aZ9y\xc3"));
}

// The hook is a plain function pointer and can capture nothing, so the pipe's write end reaches it
// through this variable. It is set in the child only.
int stop_pipe = -1;
// Tells the parent the temporary is complete, then waits to be killed.
void stop_before_rename(const fs::path&) {
    (void)!::write(stop_pipe, "s", 1);
    // pause returns after a handled signal; the loop keeps the writer from going on to the rename.
    for (;;) ::pause();
}

TEST_F(SummaryFileTest, AWriterKilledBeforeTheRenameLeavesTheOldFileWhole) {
    ASSERT_TRUE(write_summary(m_path, "2024-05-01T10:00:00.123Z", "old overview"));
    const std::string old = slurp(m_path);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        stop_pipe = fds[1];
        // Installed after the fork, so it exists in the child's memory alone and the parent's
        // later writes run through. Should the write return after all, _exit ends the child
        // without the fixture's TearDown, which would delete the shared folder.
        testing::set_before_rename(stop_before_rename);
        (void)write_summary(m_path, "2024-05-02T10:00:00.000Z", "new overview");
        ::_exit(3);
    }
    ::close(fds[1]);
    char byte = 0;
    // Blocks until the hook writes its byte. As the parent has closed its own write end, a child
    // that dies early gives end of file and 0 here instead of a hang.
    const ssize_t got = ::read(fds[0], &byte, 1);
    ::close(fds[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked after the kill and the wait, so a failure leaves no child behind.
    ASSERT_EQ(got, 1) << "the child never reached the rename";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_EQ(slurp(m_path), old);
    const auto left = names_in(m_root);
    ASSERT_EQ(left.size(), 2u);
    const std::string temporary = left[0] == "CONTEXT.md" ? left[1] : left[0];
    ASSERT_TRUE(is_temporary_name(temporary)) << temporary;
    // The temporary already holds the complete new file; only the rename was missing.
    EXPECT_EQ(slurp(m_root / temporary), "last_sync: 2024-05-02T10:00:00.000Z\n\nnew overview\n");

    // Under a minute old it may still be another writer's.
    ASSERT_TRUE(write_summary(m_path, "2024-05-03T10:00:00.000Z", "third"));
    // The same two names as before: CONTEXT.md was replaced, the young temporary was left.
    EXPECT_EQ(names_in(m_root), left);
    // One second past the 60 of stale_temporary_age.
    age(m_root / temporary, seconds(61));
    ASSERT_TRUE(write_summary(m_path, "2024-05-04T10:00:00.000Z", "fourth"));
    EXPECT_EQ(names_in(m_root), std::vector<std::string>{"CONTEXT.md"});
    EXPECT_EQ(slurp(m_path), "last_sync: 2024-05-04T10:00:00.000Z\n\nfourth\n");
}

TEST_F(SummaryFileTest, ThePathIsTheContextsPrivateFolderMadeWithItsParents) {
    auto vars = std::make_shared<std::map<std::string, std::string>>();
    (*vars)["XDG_DATA_HOME"] = (m_root / "data" / "share").string();
    browser::paths::Environment env;
    env.getenv = [vars](const char* name) -> const char* {
        const auto it = vars->find(name);
        return it == vars->end() ? nullptr : it->second.c_str();
    };
    // Without a home folder to fall back on, the path can only come from XDG_DATA_HOME.
    env.account_home = [] { return std::optional<std::string>(); };
    const browser::paths::PathsQuery query{env, "com.brindlecourt.desktop.core", false, true};
    const std::string id = "c1000000-0000-4000-8000-000000000001";
    auto path = summary_path(query, id);
    ASSERT_TRUE(path) << path.error();
    const fs::path folder = m_root / "data" / "share" / "com.brindlecourt.desktop.core" / id;
    EXPECT_EQ(*path, folder / "CONTEXT.md");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Asking for the path makes the folder, not the file.
    EXPECT_FALSE(fs::exists(*path));

    // A plain file where the context's folder should go, so the folder cannot be made.
    put(m_root / "data" / "share" / "com.brindlecourt.desktop.core" / "blocked", "a file");
    EXPECT_EQ(summary_path(query, "blocked").error(),
              "Failed to create active context directory " +
                  (m_root / "data" / "share" / "com.brindlecourt.desktop.core" / "blocked").string() + ": File exists");
    // Only the last flag differs from the query above, and it alone turns the call into the
    // resolve error.
    EXPECT_EQ(summary_path(browser::paths::PathsQuery{env, "com.brindlecourt.desktop.core", false, false}, id).error(),
              "Failed to resolve app data directory: app_local_data_path: APP_HANDLE is not set");
}

}  // namespace
}  // namespace bc::plugins::agent::tools::sync_context_summary
