#include "util/atomic_file.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("bc-atomic-" + std::to_string(getpid()) + "-" +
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
    // Root ignores folder permissions: as root the write runs in a child that
    // has become the unprivileged "nobody", owning the folder.
    constexpr uid_t nobody = 65534;
    const fs::path target = m_dir / "ro.json";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::getuid() == 0 && (::chown(m_dir.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 ||
                                ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(2);
        }
        // A read-only folder refuses the temporary file itself.
        if (::chmod(m_dir.c_str(), 0500) != 0) ::_exit(3);
        auto r = bc::write_file_atomic(target, "x");
        const std::string text = r ? "written" : r.error().to_string();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "failed to create temporary file in " + m_dir.string() + ": Permission denied");
    ASSERT_EQ(::chmod(m_dir.c_str(), 0700), 0);
    // Nothing was written anywhere.
    EXPECT_TRUE(entries().empty());
}

// The process id of a child that has exited: what a writer killed midway
// leaves in its temporary file's name.
pid_t exited_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(AtomicFileTest, TheSweepRemovesWhatExitedOrOldWritersLeftAndNothingElse) {
    const std::string prefix = ".brindlecourt-tmp-";
    const std::string dead = prefix + std::to_string(exited_pid()) + "-00112233aabbccdd";
    const std::string live = prefix + std::to_string(getppid()) + "-00112233aabbccdd";
    const std::string own = prefix + std::to_string(getpid()) + "-00112233aabbccdd";
    const std::string old_live = prefix + std::to_string(getppid()) + "-ffffffffffffffff";
    const std::string unnamed = prefix + "AbC123";
    const std::string old_unnamed = prefix + "XyZ789";
    for (const auto& name : {dead, live, own, old_live, unnamed, old_unnamed, std::string("Login Data"),
                             std::string("passwords.sealed")}) {
        std::ofstream(m_dir / name) << "x";
    }
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    fs::last_write_time(m_dir / old_live, old);
    fs::last_write_time(m_dir / old_unnamed, old);
    // A link and a folder under the prefix are not a writer's file; the link's target stays.
    const fs::path outside = m_dir.string() + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside / "target") << "kept";
    fs::create_symlink(outside / "target", m_dir / (prefix + "1-link"));
    fs::create_directory(m_dir / (prefix + "1-folder"));

    bc::sweep_stale_temporaries(m_dir);
    std::vector<std::string> kept{prefix + "1-folder", prefix + "1-link", own, live, unnamed,
                                  "Login Data",        "passwords.sealed"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(), kept);
    EXPECT_EQ(slurp(outside / "target"), "kept");
    fs::remove_all(outside);
    bc::sweep_stale_temporaries(m_dir / "missing");  // a missing folder is nothing to sweep
}

}  // namespace
