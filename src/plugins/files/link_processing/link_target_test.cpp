/*
 * Runs get_link_target against real links on disk. LinkTree gives each of its tests a fresh
 * temporary folder for chains, broken links, cycles and the step limit, while the own-data test
 * builds on a prepared scene and adds links that enter or cross the application's data. Expected
 * results are compared whole, so error codes and messages are checked too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/files/link_processing/commands.hpp"
#include "plugins/files/own_data/testing_own_data_scene.hpp"

namespace bc::plugins::files::link_processing {
namespace {

namespace stdfs = std::filesystem;
using types::error::Error;

class LinkTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so afterwards the pattern holds the name of the
        // folder it created.
        std::string pattern = (stdfs::temp_directory_path() / "bc-link-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Canonical from the start, so expectations are plain paths.
        m_root = stdfs::canonical(pattern);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the teardown.
        std::error_code ec;
        stdfs::remove_all(m_root, ec);
    }
    std::string at(const std::string& relative) const { return (m_root / relative).string(); }

    stdfs::path m_root;
};

TEST_F(LinkTree, FollowsChainsToTheirCanonicalTarget) {
    stdfs::create_directories(m_root / "a/b");
    stdfs::create_directories(m_root / "a/data");
    std::ofstream(m_root / "file.txt") << "x";
    // A relative target, which must be resolved from the link's folder. With link1 in front of it,
    // the walk takes two steps and mixes an absolute target with a relative one.
    stdfs::create_symlink("file.txt", m_root / "link2");
    stdfs::create_symlink(m_root / "link2", m_root / "link1");
    // The walk joins this to "a/b/../data"; only the canonical form turns it into the expected
    // "a/data".
    stdfs::create_symlink("../data", m_root / "a/b/up");
    stdfs::create_directory_symlink(m_root / "a", m_root / "to-folder");
    stdfs::create_symlink("nothing", m_root / "broken");
    // A cycle never resolves, so the existence check answers first and the expected error is 100,
    // not the circular link error 102.
    stdfs::create_symlink("cycle-b", m_root / "cycle-a");
    stdfs::create_symlink("cycle-a", m_root / "cycle-b");
    const auto link = [](std::string path, TargetType type) { return LinkTargetResult{true, std::move(path), type}; };
    // The last case appends a NUL to a link that exists. Its length is given explicitly because a
    // plain "\0" literal would add nothing, and the path must be rejected rather than cut at the
    // NUL and followed.
    const struct {
        std::string path;
        std::expected<LinkTargetResult, Error> expected;
    } cases[] = {
        {at("file.txt"), LinkTargetResult{}},
        {at("a"), LinkTargetResult{}},
        {at("link2"), link(at("file.txt"), TargetType::File)},
        {at("link1"), link(at("file.txt"), TargetType::File)},
        {at("a/b/up"), link(at("a/data"), TargetType::Directory)},
        {at("to-folder"), link(at("a"), TargetType::Directory)},
        {at("broken"), std::unexpected(Error{100, "Path does not exist"})},
        {at("cycle-a"), std::unexpected(Error{100, "Path does not exist"})},
        {at("missing"), std::unexpected(Error{100, "Path does not exist"})},
        {at("link1") + std::string("\0", 1), std::unexpected(Error{100, "Path does not exist"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get_link_target(c.path), c.expected);
    }
    EXPECT_EQ(json::write(*get_link_target(at("to-folder"))),
              Json::parse(R"({"alias":true,"targetPath":")" + at("a") + R"(","targetType":"directory"})"));
    // Compared as text, so the absent values must appear as explicit nulls and not be left out.
    EXPECT_EQ(json::write(*get_link_target(at("a"))).dump(), R"({"alias":false,"targetPath":null,"targetType":null})");
}

TEST_F(LinkTree, AChainOf25EndsAfter20StepsAtAnExistingLink) {
    std::ofstream(m_root / "end.txt") << "end";
    stdfs::create_symlink("end.txt", m_root / "c25");
    // Links c1 to c2, c2 to c3 and so on up to c25, which leads to the file. Linux itself follows
    // up to 40 links, so the existence check passes and the walk's own limit of 20 is what ends
    // it.
    for (int i = 24; i >= 1; --i) {
        stdfs::create_symlink("c" + std::to_string(i + 1), m_root / ("c" + std::to_string(i)));
    }
    // The 20th target is c21, a link that still leads to the file: its
    // canonical form is the file.
    auto result = get_link_target(at("c1"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->target_path, at("end.txt"));
}

TEST(LinkTargetOwnData, LinksIntoOrThroughOurDataAreRefused) {
    own_data::testing::OwnDataScene scene;
    ASSERT_TRUE(scene.ready());
    // The text is spelled out instead of taken from own_data, so a change in the wording makes
    // this test fail.
    const Error refused{504,
                        "the application's own data (its database, browser profiles and logs) is out of reach of file "
                        "commands"};
    const auto& out = scene.outside;
    // A chain that passes through a link inside our data: its text is ours.
    stdfs::create_symlink(out / "readme.txt", scene.data / "db/to-readme");
    // Both ends of this chain lie outside our data, so judging only the start and the final target
    // would let it pass; the refusal has to come from the step in between.
    stdfs::create_symlink(scene.data / "db/to-readme", out / "through-data");
    // A profile keeps links of its own (a lock naming its host and process).
    stdfs::create_symlink("host-4242", scene.data / "User Data/SingletonLock");
    stdfs::create_symlink(scene.data / "User Data/SingletonLock", out / "to-lock");
    stdfs::create_symlink(out / "readme.txt", out / "plain-link");
    // The missing entry also expects the refusal instead of 100, so the answer does not reveal
    // which names exist in our data. The context folder is the counterexample: a link to it is
    // answered normally.
    const struct {
        std::string name;
        std::string path;
        std::expected<LinkTargetResult, Error> expected;
    } cases[] = {
        {"a link to the data root", (out / "to-data").string(), std::unexpected(refused)},
        {"a link to a database file", (out / "to-pg-version").string(), std::unexpected(refused)},
        {"a chain through our data", (out / "through-data").string(), std::unexpected(refused)},
        {"a link to a profile's link", (out / "to-lock").string(), std::unexpected(refused)},
        {"a profile's link itself", (scene.data / "User Data/SingletonLock").string(), std::unexpected(refused)},
        {"a database file", (scene.data / "db/data/PG_VERSION").string(), std::unexpected(refused)},
        {"a missing entry of ours", (scene.data / "db/nothing").string(), std::unexpected(refused)},
        {"a link to a context folder", (out / "to-context").string(),
         LinkTargetResult{true, scene.context.string(), TargetType::Directory}},
        {"a link of the user's", (out / "plain-link").string(),
         LinkTargetResult{true, (out / "readme.txt").string(), TargetType::File}},
        {"a file of the user's", (out / "readme.txt").string(), LinkTargetResult{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_link_target(c.path), c.expected);
    }
    // These paths come from the scene, and each one must give exactly the same refusal.
    for (const auto& hostile : scene.hostile_paths()) {
        SCOPED_TRACE(hostile.name);
        EXPECT_EQ(get_link_target(hostile.path), std::unexpected(refused));
    }
}

}  // namespace
}  // namespace bc::plugins::files::link_processing
