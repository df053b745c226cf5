#include "platform/cef/profile_extensions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace bc::platform::cef::profile_extensions {
namespace {

namespace fs = std::filesystem;

class ProfileExtensionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bc-profile-ext-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_profile = m_root / "profile";
        fs::create_directories(m_profile);
    }
    void TearDown() override { fs::remove_all(m_root); }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    fs::path m_root, m_profile;
};

TEST_F(ProfileExtensionsTest, OnlyPublishedRealFoldersCountAsInstalled) {
    EXPECT_FALSE(has_installed(m_profile));
    const auto ext = folder(m_profile);
    fs::create_directories(ext / "Badger-0a1b2c3d");
    fs::create_directories(ext / "Alpha-ffffffff");
    fs::create_directories(ext / ".partial-Gamma-12345678");  // a copy not yet published
    write(ext / "loose-file", "x");
    fs::create_directories(m_root / "elsewhere");
    fs::create_directory_symlink(m_root / "elsewhere", ext / "Link-00000000");
    write(ext / std::string(k_state_file_name), "{}");

    const auto found = installed(m_profile);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].filename(), "Alpha-ffffffff");
    EXPECT_EQ(found[1].filename(), "Badger-0a1b2c3d");
    EXPECT_TRUE(has_installed(m_profile));
}

TEST_F(ProfileExtensionsTest, SwitchesLastInTheStateFileAndBadStateMeansAllEnabled) {
    EXPECT_TRUE(disabled(m_profile).empty());
    ASSERT_TRUE(set_disabled(m_profile, "Alpha-ffffffff", true));
    ASSERT_TRUE(set_disabled(m_profile, "Badger-0a1b2c3d", true));
    ASSERT_TRUE(set_disabled(m_profile, "Alpha-ffffffff", false));
    EXPECT_EQ(disabled(m_profile), (std::set<std::string>{"Badger-0a1b2c3d"}));

    const auto state = folder(m_profile) / std::string(k_state_file_name);
    for (const char* text : {"not json", "[1,2]", "{\"disabled\": 3}", "{\"disabled\": [\"../x\", \".h\", 4]}"}) {
        write(state, text);
        EXPECT_TRUE(disabled(m_profile).empty()) << text;
    }
    for (const char* name : {"", "../up", ".hidden", "a/b", "state.json"}) {
        EXPECT_FALSE(set_disabled(m_profile, name, true)) << name;
    }
}

}  // namespace
}  // namespace bc::platform::cef::profile_extensions
