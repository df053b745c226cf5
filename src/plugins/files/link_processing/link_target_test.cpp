#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/files/link_processing/commands.hpp"

namespace bc::plugins::files::link_processing {
namespace {

namespace stdfs = std::filesystem;
using types::error::Error;

class LinkTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "bc-link-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Canonical from the start, so expectations are plain paths.
        m_root = stdfs::canonical(pattern);
    }
    void TearDown() override {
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
    stdfs::create_symlink("file.txt", m_root / "link2");
    stdfs::create_symlink(m_root / "link2", m_root / "link1");
    stdfs::create_symlink("../data", m_root / "a/b/up");
    stdfs::create_directory_symlink(m_root / "a", m_root / "to-folder");
    stdfs::create_symlink("nothing", m_root / "broken");
    stdfs::create_symlink("cycle-b", m_root / "cycle-a");
    stdfs::create_symlink("cycle-a", m_root / "cycle-b");
    const auto link = [](std::string path, TargetType type) {
        return LinkTargetResult{true, std::move(path), type};
    };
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
    EXPECT_EQ(json::write(*get_link_target(at("a"))).dump(), R"({"alias":false,"targetPath":null,"targetType":null})");
}

TEST_F(LinkTree, AChainOf25EndsAfter20StepsAtAnExistingLink) {
    std::ofstream(m_root / "end.txt") << "end";
    stdfs::create_symlink("end.txt", m_root / "c25");
    for (int i = 24; i >= 1; --i) {
        stdfs::create_symlink("c" + std::to_string(i + 1), m_root / ("c" + std::to_string(i)));
    }
    // The 20th target is c21, a link that still leads to the file: its
    // canonical form is the file.
    auto result = get_link_target(at("c1"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->target_path, at("end.txt"));
}

}  // namespace
}  // namespace bc::plugins::files::link_processing
