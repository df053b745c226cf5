#include "util/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("bc-atomic-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(m_dir);
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
};

TEST_F(AtomicFileTest, CreatesAndReplacesLeavingNoTemporaryFile) {
    const fs::path target = m_dir / "state.json";
    ASSERT_TRUE(bc::write_file_atomic(target, "first"));
    EXPECT_EQ(slurp(target), "first");
    ASSERT_TRUE(bc::write_file_atomic(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(slurp(target), std::string("second\0with nul", 15));
    ASSERT_TRUE(bc::write_file_atomic(target, ""));
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndNoTemporaryFile) {
    const fs::path target = m_dir / "keep.json";
    ASSERT_TRUE(bc::write_file_atomic(target, "old"));

    // Renaming over a folder fails after the temporary file was written.
    const fs::path folder_target = m_dir / "sub";
    fs::create_directories(folder_target / "child");
    auto r = bc::write_file_atomic(folder_target, "data");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("rename failed"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(entries(), (std::vector<std::string>{"keep.json", "sub"}));
    EXPECT_EQ(slurp(target), "old");

    // A folder that does not exist.
    auto missing = bc::write_file_atomic(m_dir / "nope" / "x.json", "data");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("failed to create temporary file"), std::string::npos);
}

TEST_F(AtomicFileTest, ReadOnlyFolderWritesNothing) {
    if (getuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    // A read-only folder refuses the temporary file itself: nothing is written anywhere.
    const fs::path target = m_dir / "ro.json";
    fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = bc::write_file_atomic(target, "x");
    fs::permissions(m_dir, fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(entries().empty());
}

}  // namespace
