/*
 * Tests the parser on literal texts and the loader on real files. The parser cases are one table
 * of input, expected entries and expected malformed line. The loader tests use a fixture that
 * gives each test its own temporary folder and variable names and undoes both afterwards, because
 * loading changes the environment of the whole test process. The test of the working folder runs
 * in a forked child for the same reason.
 */
#include "lib/config/dotenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using bc::config::DotenvEntry;
using bc::config::DotenvStatus;

TEST(DotenvParse, Cases) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<DotenvEntry> entries;
        std::optional<std::size_t> malformed_line;
    };
    // Two literals need care. The byte order mark is a separate piece because the "A" after \xBF
    // would be read as another hex digit. The NUL case passes the length 10, since the string
    // would otherwise end at the NUL.
    const Case cases[] = {
        {"plain", "A=1\nB=two\n", {{"A", "1", 1}, {"B", "two", 2}}, std::nullopt},
        {"comments, blank lines, CRLF",
         "# top\r\n\r\n  A = 1 # note\r\nB=x#y\r\n",
         {{"A", "1", 3}, {"B", "x#y", 4}},
         std::nullopt},
        {"export prefix",
         "export A=1\nexport\tB=2\nexport=3\n",
         {{"A", "1", 1}, {"B", "2", 2}, {"export", "3", 3}},
         std::nullopt},
        {"empty value", "A=\nB=   \n", {{"A", "", 1}, {"B", "", 2}}, std::nullopt},
        {"inner spaces kept", "A=hello world  \n", {{"A", "hello world", 1}}, std::nullopt},
        {"single quotes are literal", "A='x \\n $B # y' # c\n", {{"A", "x \\n $B # y", 1}}, std::nullopt},
        {"double quotes decode escapes",
         "A=\"a\\tb\\n\\\"q\\\" \\\\ \\$ \\x\"\n",
         {{"A", "a\tb\n\"q\" \\ $ \\x", 1}},
         std::nullopt},
        {"quoted value over two lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo", 1}, {"B", "3", 3}}, std::nullopt},
        {"no final line break", "A=1", {{"A", "1", 1}}, std::nullopt},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "A=1\n",
         {{"A", "1", 1}},
         std::nullopt},
        {"third line malformed", "A=1\nB=2\nnot a pair\nD=4\n", {{"A", "1", 1}, {"B", "2", 2}}, 3},
        {"bad key", "A=1\n1A=2\n", {{"A", "1", 1}}, 2},
        {"key with dash", "A-B=1\n", {}, 1},
        {"unterminated quote", "A=1\nB=\"open\nC=3\n", {{"A", "1", 1}}, 2},
        {"text after closing quote", "A='x' y\n", {}, 1},
        {"invalid UTF-8", "A=1\nB=\xff\n", {{"A", "1", 1}}, 2},
        {"NUL byte", std::string("A=1\nB=a\0b\n", 10), {{"A", "1", 1}}, 2},
        {"export without pair", "export A\n", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = bc::config::parse_dotenv(c.text);
        EXPECT_EQ(parsed.entries, c.entries);
        // For the unterminated quote this is 2, where B begins, although the search for the
        // closing quote runs on to the end of the text and takes the C line with it.
        EXPECT_EQ(parsed.malformed_line, c.malformed_line);
    }
}

// SetUp must run before key(), which builds on m_prefix. TearDown also runs after a failed ASSERT
// in the test body, so the variables and the folder are cleaned up then too.
class DotenvLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test programs running at the same time, and the test name
        // separates the tests within one program.
        const std::string unique =
            std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_dir = fs::temp_directory_path() / ("bc-dotenv-" + unique);
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_prefix = "BC_DOTENV_TEST_" + std::to_string(::getpid()) + "_";
    }
    void TearDown() override {
        for (const auto& key : m_keys) ::unsetenv(key.c_str());
        fs::remove_all(m_dir);
    }

    // Makes a full variable name, registers it for removal in TearDown and unsets it, so the test
    // starts from a known state. A variable that a test loads without calling this stays set for
    // later tests.
    std::string key(const std::string& name) {
        m_keys.push_back(m_prefix + name);
        ::unsetenv(m_keys.back().c_str());
        return m_keys.back();
    }
    // The stream is a temporary that is destroyed at the end of the statement, so the text is
    // flushed and the file closed before a test loads it.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // Copies the value, so the result stays valid after the variable is changed or unset.
    static std::optional<std::string> env(const std::string& k) {
        const char* v = std::getenv(k.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    }

    fs::path m_dir;
    std::string m_prefix;
    std::vector<std::string> m_keys;
};

TEST_F(DotenvLoadTest, MissingFileChangesNothing) {
    const std::string a = key("A");
    const auto report = bc::config::load_dotenv(m_dir);
    EXPECT_EQ(report.status, DotenvStatus::NoFile);
    EXPECT_EQ(env(a), std::nullopt);
}

// Covers both sources of an earlier value: the environment before loading, and an earlier line of
// the same file.
TEST_F(DotenvLoadTest, SetVariablesKeepTheirValues) {
    const std::string set = key("SET");
    const std::string fresh = key("FRESH");
    ::setenv(set.c_str(), "from-environment", 1);
    // BRINDLECOURT_LOG_LEVEL itself, as start-up meets it.
    const std::optional<std::string> saved_level = env("BRINDLECOURT_LOG_LEVEL");
    ::setenv("BRINDLECOURT_LOG_LEVEL", "warn", 1);
    write(m_dir / ".env",
          "BRINDLECOURT_LOG_LEVEL=trace\n" + set + "=from-file\n" + fresh + "=new\n" + fresh + "=second\n");

    const auto report = bc::config::load_dotenv(m_dir);
    // The level is read before the old value is put back, and the old value is put back before the
    // checks, so a failing check cannot leave "warn" behind for other tests.
    const std::optional<std::string> level = env("BRINDLECOURT_LOG_LEVEL");
    if (saved_level) {
        ::setenv("BRINDLECOURT_LOG_LEVEL", saved_level->c_str(), 1);
    } else {
        ::unsetenv("BRINDLECOURT_LOG_LEVEL");
    }
    EXPECT_EQ(report.status, DotenvStatus::Loaded);
    // All four lines count, including the two that met a preset variable and the second one for
    // the fresh key.
    EXPECT_EQ(report.entries_read, 4u);
    EXPECT_EQ(level, "warn");
    EXPECT_EQ(env(set), "from-environment");
    // The first line that sets a variable wins over later ones.
    EXPECT_EQ(env(fresh), "new");
}

TEST_F(DotenvLoadTest, MalformedThirdLineAppliesTheFirstTwo) {
    const std::string a = key("A");
    const std::string b = key("B");
    const std::string d = key("D");
    // The third line fails because its key "this" is followed by a letter where "=" must come. The
    // fourth line is well formed, so its absence below shows that reading really stopped.
    write(m_dir / ".env", a + "=1\n" + b + "='two'\nthis line is broken\n" + d + "=4\n");
    const auto report = bc::config::load_dotenv(m_dir);
    EXPECT_EQ(report.status, DotenvStatus::Malformed);
    EXPECT_EQ(report.malformed_line, std::optional<std::size_t>(3));
    EXPECT_EQ(env(a), "1");
    EXPECT_EQ(env(b), "two");
    EXPECT_EQ(env(d), std::nullopt);
}

TEST_F(DotenvLoadTest, ParentFolderIsNeverSearched) {
    const std::string a = key("A");
    const fs::path child = m_dir / "child";
    fs::create_directories(child);
    // The file sits one level above the folder that is loaded, so a search going upwards would
    // find it and set the variable.
    write(m_dir / ".env", a + "=parent\n");
    EXPECT_EQ(bc::config::load_dotenv(child).status, DotenvStatus::NoFile);
    EXPECT_EQ(env(a), std::nullopt);
}

TEST_F(DotenvLoadTest, FolderNamedDotenvIsUnreadable) {
    // A directory exists under the name, so the result is not NoFile; it then fails the test for a
    // regular file.
    fs::create_directories(m_dir / ".env");
    EXPECT_EQ(bc::config::load_dotenv(m_dir).status, DotenvStatus::Unreadable);
}

TEST_F(DotenvLoadTest, DefaultIsTheWorkingFolder) {
    const std::string a = key("A");
    const fs::path child = m_dir / "work";
    fs::create_directories(child);
    write(child / ".env", a + "=here\n");
    // A decoy with another value: had the loader used this folder, the child would see "parent"
    // and end with 12.
    write(m_dir / ".env", a + "=parent\n");
    // The working folder changes only in a child process.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    // The child reports through its exit code: 10 when the folder cannot be entered, 11 when
    // loading fails, 12 for a missing or wrong value and 0 for success. It leaves with _exit,
    // which skips the exit handlers and buffered output inherited from the parent.
    if (pid == 0) {
        if (::chdir(child.c_str()) != 0) ::_exit(10);
        const auto report = bc::config::load_dotenv();
        if (report.status != DotenvStatus::Loaded) ::_exit(11);
        const char* v = std::getenv(a.c_str());
        ::_exit(v != nullptr && std::string(v) == "here" ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so normal termination is required
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's environment is untouched.
    EXPECT_EQ(env(a), std::nullopt);
}

}  // namespace
