/*
 * Runs the location code on a real folder tree and compares what a descriptor or a path yields
 * with where the entry lies in its file system. The fixture reads the mount table before each test
 * and builds expected paths by locating its own folder first, so the tests hold wherever that
 * folder is mounted. The mapping test needs no files, as it feeds hand-made mounts to a pure
 * function. The bind mount test works in a child with mounts of its own and reports back through a
 * number. The last test covers a guard that steers a folder walk by marks.
 */
#include "platform/os/fs/location.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/os/fs/testing_fs_tree.hpp"
#include "platform/os/fs/testing_private_mounts.hpp"
#include "util/unique_fd.hpp"

namespace bc::platform::os::fs {
namespace {

namespace stdfs = std::filesystem;

class LocationTree : public testing::FsTree {
protected:
    void SetUp() override {
        FsTree::SetUp();
        auto table = MountTable::read();
        ASSERT_TRUE(table.has_value()) << table.error().message;
        m_table = std::move(*table);
    }
    // Where `relative` below the test's folder lies in its file system (the
    // folder may be on a mount of its own, /tmp as a tmpfs).
    std::string in_fs(const std::string& relative) const {
        util::UniqueFd fd(::open(m_root.c_str(), O_PATH | O_CLOEXEC));
        auto root = m_table.locate(fd.get());
        if (!root) return "error: " + root.error().message;
        // A root path of "/" is dropped before joining: with the folder mounted as its own file
        // system, "real" becomes "/real" and not "//real".
        return relative.empty() ? root->path : (root->path == "/" ? "" : root->path) + "/" + relative;
    }
    // O_PATH is enough to locate an entry and needs no read permission on it. errno is taken right
    // after the failed open, before another call can change it.
    FsResult<Location> locate(const std::string& path, int flags = O_PATH) const {
        util::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(OsError::from_errno(errno));
        return m_table.locate(fd.get());
    }

    MountTable m_table;
};

TEST(LocationMapping, AKernelPathBecomesAPathInItsFileSystem) {
    const MountTable::Mount whole{1, 5, "/", "/"};
    // The mount point is cut off and the mount's root put in its place: "/mnt/x/c/d" leaves
    // "/c/d", which gives "/srv/data/c/d". The mount point itself leaves nothing and gives the
    // bare root.
    const MountTable::Mount bound{2, 5, "/srv/data", "/mnt/x"};
    const struct {
        const MountTable::Mount* mount;
        std::string kernel_path;
        FsResult<Location> expected;
    } cases[] = {
        {&whole, "/a/b", Location{5, "/a/b"}},
        {&whole, "/", Location{5, "/"}},
        {&bound, "/mnt/x", Location{5, "/srv/data"}},
        {&bound, "/mnt/x/c/d", Location{5, "/srv/data/c/d"}},
        // Not below the mount point: no location from this mount.
        {&bound, "/mnt/xy", std::unexpected(OsError::from_errno(ENOENT))},
        {&bound, "/mnt", std::unexpected(OsError::from_errno(ENOENT))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel_path);
        EXPECT_EQ(location_in(*c.mount, c.kernel_path), c.expected);
    }
    EXPECT_TRUE(path_within("/a/b", "/a"));
    EXPECT_TRUE(path_within("/a", "/a"));
    EXPECT_TRUE(path_within("/a", "/"));
    // "/a" is a prefix of "/ab" as text, but not a whole component of it.
    EXPECT_FALSE(path_within("/ab", "/a"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
}

TEST_F(LocationTree, LinksDotDotAndMissingTailsLeadToTheFoldersLocation) {
    write("real/inner/file.txt", "x");
    stdfs::create_directory_symlink(m_root / "real", m_root / "link");
    const auto real = locate(at("real"));
    ASSERT_TRUE(real.has_value()) << real.error().message;
    EXPECT_EQ(real->path, in_fs("real"));
    // The cases mix links, dots and tails that don't exist. A tail below a regular file counts as
    // missing too and is added as written, and ".." after a missing component simply takes that
    // component back.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {at("link"), in_fs("real")},
        {at("link/inner/file.txt"), in_fs("real/inner/file.txt")},
        {at("real/inner/../inner/./file.txt"), in_fs("real/inner/file.txt")},
        {at("link/missing/deeper"), in_fs("real/missing/deeper")},
        {at("real/inner/file.txt/below"), in_fs("real/inner/file.txt/below")},
        {at("real/missing/../other"), in_fs("real/other")},
        {at("link/"), in_fs("real")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto located = m_table.locate_path(c.path);
        ASSERT_TRUE(located.has_value()) << located.error().message;
        EXPECT_EQ(*located, (Location{real->device, c.expected}));
    }
    // The explicit length 6 keeps the NUL and the "x" in the string; without it the string would
    // end at "/tmp" and be a valid path.
    EXPECT_EQ(m_table.locate_path(std::string("/tmp\0x", 6)).error(), OsError::nul_in_path());
    // 5000 bytes lie above Linux's PATH_MAX of 4096.
    EXPECT_EQ(m_table.locate_path(std::string(5000, 'a')).error(), OsError::from_errno(ENAMETOOLONG));
}

TEST_F(LocationTree, ADescriptorFollowsItsEntryThroughRenamesAndRemovals) {
    write("first/file.txt", "x");
    stdfs::create_directory(m_root / "second");
    // Opened before the rename, so the old name is gone when the descriptor is located. The answer
    // has to come from the entry and not from the path that was opened.
    util::UniqueFd fd(::open(at("first").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    stdfs::rename(m_root / "first", m_root / "second/moved");
    EXPECT_EQ(m_table.locate(fd.get())->path, in_fs("second/moved"));
    util::UniqueFd file(::open(at("second/moved/file.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    stdfs::remove(m_root / "second/moved/file.txt");
    // The kernel marks the name "(deleted)"; the location is where it was.
    EXPECT_EQ(m_table.locate(file.get())->path, in_fs("second/moved/file.txt"));
    // A name that really ends so keeps it.
    write("kept (deleted)", "x");
    // This entry still exists, so its ending belongs to the name. Cutting every " (deleted)" off
    // would give the location of a different file, "kept".
    EXPECT_EQ(locate(at("kept (deleted)"))->path, in_fs("kept (deleted)"));
}

// Bind mounts need a private mount namespace: the child's mounts end with it.
TEST_F(LocationTree, ABindMountHasTheLocationOfWhatItShows) {
    write("data/db/file", "x");
    stdfs::create_directories(m_root / "view");
    stdfs::create_directories(m_root / "with space");
    const int result = testing::run_with_private_mounts([&] {
        if (::mount(at("data").c_str(), at("view").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(at("data/db").c_str(), at("with space").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return testing::mounts_refused;
        }
        // Read after both mounts are made, so that the table holds them; the fixture's table is
        // older.
        auto table = MountTable::read();
        if (!table) return 10;
        // Each failed check adds its own power of two, so 5 would mean that the first and the
        // third failed. A number is used because gtest failures recorded in a child process don't
        // reach the parent.
        int failures = 0;
        const auto located = [&](const std::string& path) -> std::string {
            util::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
            auto location = fd.get() < 0 ? FsResult<Location>(std::unexpected(OsError::from_errno(errno)))
                                         : table->locate(fd.get());
            return location ? location->path : "error: " + location.error().message;
        };
        if (located(at("view/db/file")) != in_fs("data/db/file")) failures += 1;
        if (located(at("view")) != in_fs("data")) failures += 2;
        // The mount table writes a space as \040.
        if (located(at("with space/file")) != in_fs("data/db/file")) failures += 4;
        if (table->locate_path(at("view/db/missing"))->path != in_fs("data/db/missing")) failures += 8;
        // Another mount: statx tells it apart, which is what walks look at.
        auto outer = status(at("data"), false);
        auto inner = status(at("view"), false);
        if (!outer || !inner || outer->mount_id == 0 || outer->mount_id == inner->mount_id) failures += 16;
        // Both names show the same folder, so inode and device agree and only the mount id
        // differs. Comparing devices would not notice that a bind mount was crossed.
        if (outer && inner && (outer->inode != inner->inode || outer->device != inner->device)) failures += 32;
        return failures;
    });
    if (result == testing::mounts_refused) GTEST_SKIP() << "bind mounts are refused here";
    EXPECT_EQ(result, 0);
}

TEST_F(LocationTree, AWalkGuardDecidesWhatIsEnteredAndSeen) {
    write("plain/a.txt", "a");
    write("skipped/b.txt", "b");
    write("marked/hidden.txt", "h");
    write("marked/shown.txt", "s");
    write("marked/deeper/c.txt", "c");
    std::map<std::string, std::uint32_t> entered;
    WalkGuard guard;
    guard.root_mark = 1;
    // The mark returned for a folder is the one its entries are judged by: "marked" answers 7, so
    // "deeper" is entered with parent 7, while folders directly below the root get the root mark
    // 1. Returning nullopt keeps the walk out of a folder.
    guard.enter = [&](std::uint32_t parent, std::string_view name, int fd, const Status& st,
                      bool crosses) -> std::optional<std::uint32_t> {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(st.type, EntryType::Directory);
        EXPECT_FALSE(crosses);
        entered[std::string(name)] = parent;
        if (name == "skipped") return std::nullopt;
        return name == "marked" ? 7u : parent;
    };
    // Only the pair of mark 7 and this name is hidden, so the test shows that keep receives the
    // mark of the folder holding the entry.
    guard.keep = [](std::uint32_t mark, std::string_view name, EntryType) {
        return !(mark == 7 && name == "hidden.txt");
    };
    std::vector<std::string> seen;
    auto walked = walk(m_root.string(), {.max_depth = std::nullopt, .visit_root = false, .guard = &guard},
                       [&](const WalkEntry& e) {
                           seen.emplace_back(e.relative);
                           return WalkStep::Continue;
                       });
    ASSERT_TRUE(walked.has_value());
    std::sort(seen.begin(), seen.end());
    // "skipped" itself is seen although it is not entered, and only its content is missing. The
    // list is sorted first, so the test doesn't depend on the order in which the walk visits
    // entries.
    EXPECT_EQ(seen, (std::vector<std::string>{"marked", "marked/deeper", "marked/deeper/c.txt", "marked/shown.txt",
                                              "plain", "plain/a.txt", "skipped"}));
    EXPECT_EQ(entered,
              (std::map<std::string, std::uint32_t>{{"deeper", 7}, {"marked", 1}, {"plain", 1}, {"skipped", 1}}));
}

}  // namespace
}  // namespace bc::platform::os::fs
