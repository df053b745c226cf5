/*
 * Checks that the resolve flags decide which paths open_at may reach, using a real tree with links
 * that stay inside the root and links that leave it. One table runs reading and creating opens
 * from the same root descriptor and compares errno, then the outside folder is listed to show that
 * nothing was made there. A separate test covers the links under /proc, which lead straight to an
 * open file.
 */
#include "platform/os/fs/open_at.hpp"
#include "platform/os/fs/testing_fs_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace bc::platform::os::fs {
namespace {

namespace stdfs = std::filesystem;

using testing::FsTree;

// The root the opens start from is <tree>/inside; <tree>/outside holds the
// decoys a hostile path aims at.
class OpenAt : public FsTree {
protected:
    void SetUp() override {
        FsTree::SetUp();
        write("inside/file", "in");
        // The file is there only to make the folder, which the paths with "sub/.." need.
        write("inside/sub/.keep", "");
        write("outside/secret", "out");
        stdfs::create_symlink("file", m_root / "inside/link_in");
        stdfs::create_symlink("../outside/secret", m_root / "inside/link_out");
        stdfs::create_symlink("../outside", m_root / "inside/link_dir");
        // O_PATH is enough for a descriptor that only serves as the starting point of lookups.
        root = util::UniqueFd(::open(at("inside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(root.get(), 0);
    }

    util::UniqueFd root;
};

constexpr std::uint64_t read_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL makes a creating row fail if the file already exists, so an open that succeeds has made
// it.
constexpr std::uint64_t create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

TEST_F(OpenAt, ResolutionStaysWhereItsFlagsSay) {
    struct Case {
        std::string path;  // "@" stands for the tree's own absolute path
        std::uint64_t flags;
        std::uint64_t resolve;
        int error;  // 0: opens
    };
    // Rows that end in a link leave out O_NOFOLLOW, which would itself give ELOOP and hide what
    // the resolve flags do. For "link_dir/secret" it makes no difference, as the link is not the
    // last component.
    const std::vector<Case> cases = {
        {"file", read_flags, resolve_beneath_no_links, 0},
        {"sub/../file", read_flags, resolve_beneath_no_links, 0},
        {"../outside/secret", read_flags, resolve_beneath_no_links, EXDEV},
        {"@/outside/secret", read_flags, resolve_beneath_no_links, EXDEV},
        {"sub/../../outside/secret", read_flags, resolve_beneath_no_links, EXDEV},
        {"link_out", O_RDONLY | O_CLOEXEC, resolve_beneath_no_links, ELOOP},
        {"link_in", O_RDONLY | O_CLOEXEC, resolve_beneath_no_links, ELOOP},
        {"link_dir/secret", read_flags, resolve_beneath_no_links, ELOOP},
        // Beneath alone follows a link that stays inside, never one out.
        {"link_in", O_RDONLY | O_CLOEXEC, RESOLVE_BENEATH, 0},
        {"link_out", O_RDONLY | O_CLOEXEC, RESOLVE_BENEATH, EXDEV},
        {"link_dir/secret", read_flags, RESOLVE_BENEATH, EXDEV},
        {"new", create_flags, resolve_beneath_no_links, 0},
        {"../outside/planted", create_flags, resolve_beneath_no_links, EXDEV},
        {"link_dir/planted", create_flags, resolve_beneath_no_links, ELOOP},
        {"link_dir/planted", create_flags, RESOLVE_BENEATH, EXDEV},
    };
    for (const auto& c : cases) {
        // Gives an absolute path, which RESOLVE_BENEATH refuses with EXDEV wherever it points.
        const std::string path = c.path.starts_with("@") ? m_root.string() + c.path.substr(1) : c.path;
        errno = 0;
        // The mode is passed for reading rows too; openat2 would reject it there, so these rows
        // also depend on open_at dropping it.
        util::UniqueFd fd(open_at(root.get(), path.c_str(), OpenHow{c.flags, 0600, c.resolve}));
        // Saved at once, since the checks below may make calls that change errno.
        const int error = errno;
        if (c.error == 0) {
            EXPECT_GE(fd.get(), 0) << c.path << ": " << error;
        } else {
            EXPECT_LT(fd.get(), 0) << c.path;
            EXPECT_EQ(error, c.error) << c.path;
        }
    }
    // Nothing reached the decoys, and the one file made inside has its mode.
    std::vector<std::string> outside;
    for (const auto& entry : stdfs::directory_iterator(m_root / "outside")) {
        outside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(outside, std::vector<std::string>{"secret"});
    struct stat made {};
    ASSERT_EQ(::lstat(at("inside/new").c_str(), &made), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(made.st_mode & 07777, 0600u);
}

TEST_F(OpenAt, AMagicLinkIsRefusedOnlyWhenAsked) {
    util::UniqueFd file(::open(at("outside/secret").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    // The link works only while the descriptor is open, so file has to outlive both opens.
    const std::string magic = "/proc/self/fd/" + std::to_string(file.get());
    util::UniqueFd refused(open_at(AT_FDCWD, magic.c_str(), OpenHow{O_RDONLY | O_CLOEXEC, 0, RESOLVE_NO_MAGICLINKS}));
    const int error = errno;
    EXPECT_LT(refused.get(), 0);
    EXPECT_EQ(error, ELOOP);
    // The same path opens without the flag, which shows that the refusal above came from the flag
    // alone.
    util::UniqueFd followed(open_at(AT_FDCWD, magic.c_str(), OpenHow{O_RDONLY | O_CLOEXEC, 0, 0}));
    EXPECT_GE(followed.get(), 0);
}

}  // namespace
}  // namespace bc::platform::os::fs
