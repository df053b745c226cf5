/*
 * Exercises both path forms and the open that refuses links. The lexical test needs no disk; the
 * others share a fixture that builds a small tree of files and links in a temp folder for each
 * test. Expected paths are put together from the fixture's root t, so t must itself be free of
 * links for the comparisons to hold.
 */
#include "platform/shell/paths/canonical.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/shell/paths/testing_paths_folder.hpp"

namespace bc::platform::shell::paths {
namespace {

namespace fs = std::filesystem;

TEST(ShellCanonical, LexicalFormsAndRefusedTexts) {
    struct Case {
        std::string input;
        std::string expected;  // "!" and the failure text
    };
    // The NUL row passes its length, 4, because a string made from the literal alone would end at
    // "/a" and be accepted. The last row is 4097 bytes long, one over the limit. "/a/.hidden/../b"
    // shows that a leading dot does not make a name special.
    const Case cases[] = {
        {"/a/./b//c/", "/a/b/c"},
        {"/a/b/..", "/a"},
        {"/a/../..", "/"},
        {"/..", "/"},
        {"/", "/"},
        {"/a/.hidden/../b", "/a/b"},
        {"", "!path is empty"},
        {"a/b", "!path is not absolute"},
        {"./a", "!path is not absolute"},
        {std::string("/a\0b", 4), "!path contains a NUL byte"},
        {"/" + std::string(4096, 'x'), "!path is longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto form = lexical_path(c.input);
        EXPECT_EQ(form ? form->string() : "!" + form.error().to_string(), c.expected);
    }
}

class ShellCanonicalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT ends SetUp early here; with an empty t the tree would be built at the root of the
        // disk.
        ASSERT_FALSE(m_temp.path().empty());
        t = m_temp.path().string();
        fs::create_directories(t + "/real/sub");
        std::ofstream(t + "/real/sub/file.txt") << "content";
        std::ofstream(t + "/plain.txt") << "plain";
        fs::create_directory_symlink(t + "/real/sub", t + "/abs_link");
        // A relative target is read from the folder that holds the link, so this one leads to the
        // same place as abs_link.
        fs::create_directory_symlink("real/sub", t + "/rel_link");
        // Takes two hops: chain gives rel_link/file.txt, and rel_link then gives real/sub.
        fs::create_symlink("rel_link/file.txt", t + "/chain");
        // Neither nothere nor x exists, so the link can be read but its target cannot be reached.
        fs::create_symlink(t + "/nothere/x", t + "/dangling");
        // The two links name each other, so following either never ends by itself.
        fs::create_symlink("loop_b", t + "/loop_a");
        fs::create_symlink("loop_a", t + "/loop_b");
    }

    testing::PathsFolder m_temp;
    std::string t;
};

TEST_F(ShellCanonicalFiles, ResolvesLinksDotsAndMissingTails) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    // In the fifth row rel_link leads to real/sub, ".." goes up to real, and sub/file.txt follows
    // from there; taking ".." by text would have given t/sub/file.txt. The row with /missing/..
    // shows that links are followed again once the path has left the missing part.
    const std::vector<Case> cases = {
        {"a plain file", t + "/plain.txt", t + "/plain.txt"},
        {"an absolute link", t + "/abs_link/file.txt", t + "/real/sub/file.txt"},
        {"a relative link", t + "/rel_link/file.txt", t + "/real/sub/file.txt"},
        {"a link to a link", t + "/chain", t + "/real/sub/file.txt"},
        {"\"..\" after a link leaves its target", t + "/rel_link/../sub/./file.txt", t + "/real/sub/file.txt"},
        {"\"..\" after a link is not the text's parent", t + "/abs_link/..", t + "/real"},
        {"a missing tail joins by text", t + "/real/new/deeper/x.txt", t + "/real/new/deeper/x.txt"},
        {"a missing tail drops its own dots", t + "/real/new/./a/../b", t + "/real/new/b"},
        {"\"..\" back out of a missing part resolves again", t + "/missing/../abs_link/file.txt",
         t + "/real/sub/file.txt"},
        {"a dangling link is its target", t + "/dangling", t + "/nothere/x"},
        {"below a plain file", t + "/plain.txt/x", t + "/plain.txt/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto form = canonical_path(c.input);
        ASSERT_TRUE(form) << form.error().to_string();
        EXPECT_EQ(form->string(), c.expected);
    }
    // The hop limit ends the walk, and the message carries the path as given, not the link it
    // stopped at.
    const auto loop = canonical_path(t + "/loop_a/x");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().to_string(), "failed to resolve " + t + "/loop_a/x: Too many levels of symbolic links");
    // The length 3 keeps the NUL in the string. The text is refused before any resolving, hence no
    // "failed to resolve" prefix.
    const auto nul = canonical_path(std::string("/a\0", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().to_string(), "path contains a NUL byte");
}

TEST_F(ShellCanonicalFiles, UnreadableFolderFailsTheResolution) {
    // Permission bits do not stop root from searching a folder, so the expected failure would not
    // come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::create_directories(t + "/closed/inner");
    fs::permissions(t + "/closed", fs::perms::none);
    const auto form = canonical_path(t + "/closed/inner/x");
    // Access is given back before the assertions, since a failing ASSERT leaves the test at once
    // and the folder would stay closed.
    fs::permissions(t + "/closed", fs::perms::owner_all);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().to_string(), "failed to resolve " + t + "/closed/inner/x: Permission denied");
}

TEST_F(ShellCanonicalFiles, OpenRefusesALinkAtTheEndAndOnTheWay) {
    auto file = open_no_follow(t + "/real/sub/file.txt", O_RDONLY);
    ASSERT_TRUE(file) << file.error().to_string();
    char buffer[16] = {};
    // "content" has 7 bytes; the zeroed buffer of 16 leaves a terminator after them for the string
    // below.
    EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer), "content");
    // The caller passed only O_RDONLY, so the flag seen here was added by open_no_follow.
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);

    // O_EXCL makes the open fail if the file already exists, so success proves that it was created
    // here.
    auto made = open_no_follow(t + "/real/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(fs::is_regular_file(t + "/real/new.txt"));

    // The root is the one canonical path without a last name and takes its own branch.
    auto root = open_no_follow("/", O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(root) << root.error().to_string();

    // Here the last component is the link, refused by O_NOFOLLOW; in the next case the link is the
    // parent, refused while the parent is opened. Both give the same system error.
    const auto last = open_no_follow(t + "/chain", O_RDONLY);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().to_string(), "failed to open " + t + "/chain: Too many levels of symbolic links");
    const auto on_the_way = open_no_follow(t + "/abs_link/file.txt", O_RDONLY);
    ASSERT_FALSE(on_the_way);
    EXPECT_EQ(on_the_way.error().to_string(),
              "failed to open " + t + "/abs_link/file.txt: Too many levels of symbolic links");
    const auto missing = open_no_follow(t + "/real/none.txt", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "failed to open " + t + "/real/none.txt: No such file or directory");
    // The text check runs before any open, so its reason stands where a system error otherwise
    // would.
    const auto relative = open_no_follow("real/sub/file.txt", O_RDONLY);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().to_string(), "failed to open real/sub/file.txt: path is not absolute");
}

}  // namespace
}  // namespace bc::platform::shell::paths
