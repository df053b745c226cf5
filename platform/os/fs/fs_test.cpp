/*
 * Checks the file-system layer against real files, links, FIFOs and folders built under the
 * fixture's m_root, using raw system calls where std::filesystem cannot set up a case. Failures
 * are compared by errno, and for a NUL in a path by the whole error value. The walk tests collect
 * what the visitor saw and compare it once the walk is over. The scoped-open test runs its file
 * and folder tables against one pinned root descriptor, which has to stay open through both.
 */
#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/testing_fs_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bc::platform::os::fs {
namespace {

namespace stdfs = std::filesystem;

using testing::FsTree;

// A NUL in a path shares EINVAL with ordinary failures, so is_nul_in_path has to tell the two
// apart by more than the code. In the quoted form the inner quote gets a backslash, and 0xFF,
// which no UTF-8 text contains, becomes \xFF.
TEST(FsErrors, CarryTheSystemTextAndErrno) {
    EXPECT_EQ(OsError::from_errno(ENOENT), (OsError{ENOENT, "No such file or directory (os error 2)"}));
    EXPECT_EQ(OsError::from_errno(EPERM).message, "Operation not permitted (os error 1)");
    EXPECT_TRUE(OsError::nul_in_path().is_nul_in_path());
    EXPECT_FALSE(OsError::from_errno(EINVAL).is_nul_in_path());
    EXPECT_EQ(quoted_path("/tmp/a\"b\xff"), "\"/tmp/a\\\"b\\xFF\"");
}

TEST_F(FsTree, APathWithANulNeverReachesTheSystem) {
    write("real", "x");
    // "<root>/real\0tail" would name <root>/real if the NUL were passed on.
    const std::string with_nul = at("real") + std::string("\0tail", 5);
    EXPECT_EQ(status(with_nul, false).error(), OsError::nul_in_path());
    // The explicit length keeps the NUL in the string: built from the literal alone, it would be
    // empty and the path would be an ordinary one.
    EXPECT_EQ(DirReader::open(at("") + std::string("\0", 1)).error(), OsError::nul_in_path());
    EXPECT_EQ(open_root(m_root.string() + std::string("\0x", 2)).error(), OsError::nul_in_path());
    // The name without its tail exists, so the refusals above come from the NUL and not from a
    // missing entry.
    EXPECT_TRUE(status(at("real"), false).has_value());
}

TEST_F(FsTree, StatusSeesLinksAsThemselvesAndHasNanoseconds) {
    write("file", "12345");
    stdfs::create_symlink("file", m_root / "link");
    // UTIME_OMIT leaves the access time alone; the second element is the modification time.
    // 999,999,999 is the largest nanosecond part there is, so a coarser or rounded reading would
    // show.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("file").c_str(), times, 0), 0);
    auto own = status(at("link"), false);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->type, EntryType::Symlink);
    // A link's size is the length of its target text, 4 for "file", while the file holds 5 bytes,
    // so the size alone tells which of the two was read.
    EXPECT_EQ(own->size, 4u);
    auto followed = status(at("link"), true);
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->type, EntryType::File);
    EXPECT_EQ(followed->size, 5u);
    EXPECT_EQ(followed->modified.seconds, 1'700'000'000);
    EXPECT_EQ(followed->modified.nanoseconds, 999'999'999u);
}

TEST_F(FsTree, WalkIsDepthFirstInListingOrderAndNeverFollowsLinks) {
    write("a/x.txt", "x");
    write("a/b/y.txt", "y");
    write("c.txt", "c");
    // If the walk followed this link, entries such as loop/x.txt would turn up in the lists below.
    stdfs::create_directory_symlink(m_root / "a", m_root / "loop");
    for (const std::optional<std::size_t> depth : {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
        SCOPED_TRACE(depth ? "depth 1" : "no limit");
        std::vector<std::string> seen;
        ASSERT_TRUE(walk(m_root.string(), {.max_depth = depth, .visit_root = false}, [&](const WalkEntry& e) {
            seen.push_back(std::string(e.relative));
            // A relative path has one slash fewer than its depth: "a" is at depth 1, "a/b" at
            // depth 2.
            if (e.type == EntryType::Directory) {
                // The folder's children follow it at once.
                EXPECT_EQ(e.depth, std::count(e.relative.begin(), e.relative.end(), '/') + 1u);
            }
            return WalkStep::Continue;
        }));
        // Siblings arrive in whatever order the file system lists them, so the set of names is
        // compared sorted and the parent-first order is checked separately on `seen`.
        std::vector<std::string> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        // With a limit of 1 the folder "a" is still visited, but nothing inside it is.
        if (depth) {
            EXPECT_EQ(sorted, (std::vector<std::string>{"a", "c.txt", "loop"}));
        } else {
            EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a/b", "a/b/y.txt", "a/x.txt", "c.txt", "loop"}));
            // Pre-order: every entry comes after its folder.
            const auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s); };
            EXPECT_LT(pos("a"), pos("a/b"));
            EXPECT_LT(pos("a/b"), pos("a/b/y.txt"));
        }
    }
}

TEST_F(FsTree, AWalkOfARootLinkIsPinnedAtItsTarget) {
    write("real/inside.txt", "x");
    stdfs::create_directory_symlink(m_root / "real", m_root / "root-link");
    std::vector<std::string> seen;
    ASSERT_TRUE(walk(at("root-link"), {.max_depth = std::nullopt, .visit_root = true}, [&](const WalkEntry& e) {
        seen.push_back(std::string(e.path));
        return WalkStep::Continue;
    }));
    // The paths keep the root's text as the caller gave it, "root-link", although the entries come
    // from "real".
    EXPECT_EQ(seen, (std::vector<std::string>{at("root-link"), at("root-link") + "/inside.txt"}));
}

TEST_F(FsTree, TheScopedOpenRefusesLinksEscapesAndNonRegularFiles) {
    write("tree/ok.txt", "inside");
    write("outside.txt", "marker");
    stdfs::create_symlink(m_root / "outside.txt", m_root / "tree/abs-link");
    stdfs::create_symlink("../outside.txt", m_root / "tree/rel-link");
    stdfs::create_directory_symlink(m_root, m_root / "tree/dir-link");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing.
    ASSERT_EQ(::mkfifo(at("tree/fifo").c_str(), 0600), 0);
    stdfs::create_directory(m_root / "tree/sub");
    auto root = open_root(at("tree"));
    ASSERT_TRUE(root.has_value());
    auto ok = open_file_beneath(root->get(), "ok.txt");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(read_up_to(ok->get(), 100).value_or(""), "inside");
    EXPECT_EQ(read_up_to(open_file_beneath(root->get(), "ok.txt")->get(), 3).value_or(""), "ins");
    // Links are refused with ELOOP before their targets matter, which is why even the absolute
    // link to a file outside does not give EXDEV. That code is left for paths that climb out with
    // "..", directly or by way of "sub".
    const struct {
        const char* relative;
        int code;
    } refused[] = {
        {"abs-link", ELOOP},
        {"rel-link", ELOOP},
        {"dir-link/outside.txt", ELOOP},
        {"../outside.txt", EXDEV},
        {"sub/../../outside.txt", EXDEV},
        {"fifo", EINVAL},
        {"sub", EINVAL},
        {"missing", ENOENT},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.relative);
        auto opened = open_file_beneath(root->get(), c.relative);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, c.code) << opened.error().message;
    }
    // Folders beneath the root, under the same rules ("" is the root).
    const struct {
        const char* relative;
        int code;  // 0: opens
    } folders[] = {
        // A final link is refused by O_DIRECTORY before O_NOFOLLOW looks at it.
        {"", 0},       {"sub", 0},          {"dir-link", ENOTDIR}, {"dir-link/tree", ELOOP},
        {"..", EXDEV}, {"ok.txt", ENOTDIR}, {"fifo", ENOTDIR},     {"missing", ENOENT},
    };
    for (const auto& c : folders) {
        SCOPED_TRACE(c.relative);
        auto opened = open_folder_beneath(root->get(), c.relative);
        if (c.code == 0) {
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            // The descriptor is given away to a reader on the next line. If "" returned the root's
            // own number, closing the reader would pull the root out from under the rows that
            // follow.
            EXPECT_NE(opened->get(), root->get());
            EXPECT_TRUE(DirReader::adopt(std::move(*opened)).has_value());
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().code, c.code) << opened.error().message;
        }
    }
}

TEST_F(FsTree, ADeepTreePastPathMaxIsWalkedWithDescriptorsPerLevel) {
    // 40 levels of 120-byte names: full paths pass 4096 bytes.
    const std::string name(120, 'd');
    int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Each level is made relative to its parent's descriptor, because a path longer than PATH_MAX
    // would be refused with ENAMETOOLONG. The child is opened before the parent is closed, so only
    // one level stays open between rounds.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = child;
        ASSERT_GE(fd, 0);
    }
    const int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "leaf", 4), 4);
    ::close(file);
    ::close(fd);
    std::size_t longest = 0;
    bool leaf = false;
    ASSERT_TRUE(walk(m_root.string(), {}, [&](const WalkEntry& e) {
        longest = std::max(longest, e.path.size());
        if (e.name == "leaf.txt") {
            leaf = true;
            // The root is at depth 0 and the 40 folders at 1 to 40, which puts the leaf at 41.
            EXPECT_EQ(e.depth, 41u);
            // The full path is too long for open, so a visitor has to go through parent_fd, which
            // must be open during the visit.
            auto opened = ::openat(e.parent_fd, "leaf.txt", O_RDONLY);
            EXPECT_GE(opened, 0);
            if (opened >= 0) ::close(opened);
        }
        return WalkStep::Continue;
    }));
    EXPECT_TRUE(leaf);
    // The folders alone add 40 * (120 + 1) = 4840 bytes to the root's text.
    EXPECT_GT(longest, 4096u);
    // The tree is removed by descriptor as well: rm -r copes with long paths.
    ASSERT_EQ(std::system(("rm -rf '" + m_root.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace bc::platform::os::fs
