/*
 * Checks which folder each environment leads to, what creating it does to the disk, and the exact
 * failure texts. The environments are built from maps, so the results don't depend on the
 * variables of the machine running the tests, while the folders are really created below a
 * temporary folder and their modes read back with stat. Most tests are tables of named cases run
 * in a loop, with SCOPED_TRACE putting the case's name into a failure. The data root choices are
 * compared as paths only and create nothing.
 */
#include "plugins/browser/paths/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/shell/paths/testing_paths_folder.hpp"
#include "plugins/browser/paths/testing_temp_folder.hpp"

namespace bc::plugins::browser::paths {
namespace {

using PathsVars = std::map<std::string, std::string>;

Environment paths_env(PathsVars vars, std::optional<std::string> account_home = std::nullopt) {
    return platform::shell::paths::testing::paths_environment(std::move(vars), std::move(account_home));
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// path that can't be read gives 0, which differs from the modes expected below, so a missing
// folder shows up as a failed comparison.
unsigned paths_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Spelled out here instead of taken from context::app_identifier, so a changed identifier, which
// would move the users' folders, makes these tests fail.
const std::string paths_id = "com.brindlecourt.desktop.core";

TEST(BrowserPathsLogsPath, ResolvesAndCreatesPrivateFolders) {
    testing::TempFolder temp;
    // With an empty path the cases below would work on folders directly under "/", such as
    // /a/state.
    ASSERT_FALSE(temp.path().empty());
    const std::string t = temp.path().string();
    struct Case {
        std::string name;
        PathsVars vars;
        std::optional<std::string> account;
        std::string expected;
        std::string first_created;  // the outermost folder that did not exist before
    };
    // Each case has its own letter under the temporary folder. Sharing one would let an earlier
    // case create the outermost folder that a later case expects to be new.
    const std::vector<Case> cases = {
        {"XDG_STATE_HOME decides", {{"XDG_STATE_HOME", t + "/a/state"}, {"HOME", t + "/a/home"}}, std::nullopt,
         t + "/a/state/" + paths_id + "/logs", t + "/a"},
        {"empty XDG_STATE_HOME falls back to HOME", {{"XDG_STATE_HOME", ""}, {"HOME", t + "/b"}}, std::nullopt,
         t + "/b/.local/state/" + paths_id + "/logs", t + "/b"},
        {"relative XDG_STATE_HOME is ignored", {{"XDG_STATE_HOME", "rel/state"}, {"HOME", t + "/c"}},
         std::nullopt, t + "/c/.local/state/" + paths_id + "/logs", t + "/c"},
        {"unset HOME uses the account's home", {}, t + "/d", t + "/d/.local/state/" + paths_id + "/logs",
         t + "/d"},
        {"relative HOME uses the account's home", {{"HOME", "home"}}, t + "/e",
         t + "/e/.local/state/" + paths_id + "/logs", t + "/e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = logs_path(paths_env(c.vars, c.account));
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->string(), c.expected);
        EXPECT_EQ(paths_mode(*result), 0700u);
        // Missing parents must be private as well, not just the last folder: the first case makes
        // /a, /a/state, the identifier's folder and logs, and this looks at /a.
        EXPECT_EQ(paths_mode(c.first_created), 0700u);
        // A second call finds the folder and succeeds alike.
        const auto again = logs_path(paths_env(c.vars, c.account));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *result);
    }
}

TEST(BrowserPathsLogsPath, FailureTexts) {
    testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string t = temp.path().string();
    { std::ofstream(t + "/file") << "x"; }
    // Here the parent is a real folder and only "logs" is a file, so mkdir reports EEXIST. Below t
    // + "/file" the obstacle is a parent, which gives ENOTDIR. Neither is ENOENT, so no parents
    // are tried and the first error reaches the text.
    std::filesystem::create_directories(t + "/taken/" + paths_id);
    { std::ofstream(t + "/taken/" + paths_id + "/logs") << "x"; }

    struct Case {
        std::string name;
        PathsVars vars;
        std::optional<std::string> account;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no home at all", {}, std::nullopt, "logs_path: failed to resolve home directory"},
        {"empty HOME and no account home", {{"HOME", ""}}, std::string(),
         "logs_path: failed to resolve home directory"},
        {"a file where a parent should be", {{"XDG_STATE_HOME", t + "/file"}}, std::nullopt,
         "logs_path: failed to create \"" + t + "/file/" + paths_id + "/logs\": Not a directory"},
        {"a file where the folder should be", {{"XDG_STATE_HOME", t + "/taken"}}, std::nullopt,
         "logs_path: failed to create \"" + t + "/taken/" + paths_id + "/logs\": File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = logs_path(paths_env(c.vars, c.account));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.expected);
    }
}

TEST(BrowserPathsLogsPath, ExistingFolderIsKeptAsItIs) {
    testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto folder = temp.path() / "s" / paths_id / "logs";
    // The mode set next, 0750, differs from the 0700 used for new folders, so a chmod applied to
    // an existing folder would be noticed.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0750);
    { std::ofstream(folder / "kept.log") << "x"; }
    const auto result = logs_path(paths_env({{"XDG_STATE_HOME", (temp.path() / "s").string()}}));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, folder);
    EXPECT_EQ(paths_mode(folder), 0750u);
    EXPECT_TRUE(std::filesystem::exists(folder / "kept.log"));
}

TEST(BrowserPathsSessionTimestamp, FixedLocalTimeInTheFileNameForm) {
    // The addresses are compared rather than the texts: two strings made within the same second
    // would be equal, but only one shared object has one address.
    std::vector<const std::string*> seen(8, nullptr);
    {
        // The jthreads join when this block ends, so the slots are all written before they are
        // read. Each thread writes its own element, and the vector is not resized meanwhile.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = &session_log_timestamp(); });
        }
    }
    const std::string& timestamp = session_log_timestamp();
    for (const auto* s : seen) EXPECT_EQ(s, &timestamp);

    ASSERT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})"))) << timestamp;
    std::tm parsed{};
    ASSERT_NE(::strptime(timestamp.c_str(), "%Y-%m-%d_%H-%M-%S", &parsed), nullptr);
    // The text doesn't say whether summer time applies; -1 makes mktime work it out. A leftover 0
    // could shift the result by an hour.
    parsed.tm_isdst = -1;
    const std::time_t then = std::mktime(&parsed);
    const std::time_t now = std::time(nullptr);
    EXPECT_LE(then, now);
    // The timestamp dates from its first use in this process, which may be earlier than this test,
    // so an hour of delay is allowed.
    EXPECT_GE(then, now - 3600);
}

TEST(BrowserPathsQuotedPath, EscapesLikeADebugLiteral) {
    struct Case {
        std::string name;
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "/tmp/logs", "\"/tmp/logs\""},
        {"quote and backslash", "/tmp/a\"b\\c", "\"/tmp/a\\\"b\\\\c\""},
        {"controls", std::string("/a\nb\tc\rd\x01\0", 10) + "e", "\"/a\\nb\\tc\\rd\\u{1}\\0e\""},
        {"non-ASCII kept", "/home/пользователь", "\"/home/пользователь\""},
        {"invalid bytes", "/a\xff\xc3(", "\"/a\\xFF\\xC3(\""},
        {"delete and C1 controls", "/a\x7f\xc2\x85", "\"/a\\u{7f}\\u{85}\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted_path(c.path), c.expected);
    }
}

TEST(BrowserPathsDataRoot, IsCreatedPrivateOrPassableWhateverTheUmask) {
    testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    struct Case {
        const char* name;
        DataRootAccess access;
        mode_t umask;
        unsigned mode;
    };
    // Only the last case depends on the chmod after mkdir: umask 022 leaves 0711 untouched, while
    // 077 would reduce it to 0700.
    const Case cases[] = {
        {"private", DataRootAccess::Private, 022, 0700},
        {"private, strict umask", DataRootAccess::Private, 077, 0700},
        {"pass-through for the postgres account", DataRootAccess::PassThrough, 022, 0711},
        {"pass-through, strict umask", DataRootAccess::PassThrough, 077, 0711},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parent = temp.path() / std::to_string(index++);
        const auto root = parent / "nested" / "root";
        // The umask belongs to the whole process. It is put back before the first assertion,
        // because a failing ASSERT leaves the function at once and later tests would inherit the
        // changed value.
        const mode_t previous = ::umask(c.umask);
        const auto made = create_data_root(root, c.access);
        ::umask(previous);
        ASSERT_TRUE(made) << made.error().to_string();
        // The root and the parents it had to make.
        EXPECT_EQ(paths_mode(root), c.mode);
        EXPECT_EQ(paths_mode(root.parent_path()), c.mode);
        EXPECT_EQ(paths_mode(parent), c.mode);
    }

    // An existing folder is left as it is; a file in the way is refused.
    const auto existing = temp.path() / "existing";
    ASSERT_TRUE(std::filesystem::create_directory(existing));
    ASSERT_EQ(::chmod(existing.c_str(), 0750), 0);
    EXPECT_TRUE(create_data_root(existing, DataRootAccess::Private));
    EXPECT_EQ(paths_mode(existing), 0750u);
    const auto file = temp.path() / "file";
    std::ofstream(file) << "x";
    // mkdir reports EEXIST for the file, and create_data_root turns that into ENOTDIR; logs_path
    // keeps "File exists" in the same situation.
    const auto refused = create_data_root(file, DataRootAccess::Private);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Not a directory");
}

}  // namespace
}  // namespace bc::plugins::browser::paths

namespace bc::plugins::browser::paths {
namespace {

TEST(BrowserPathsRootPath, DataRootChoices) {
    struct Case {
        const char* name;
        PathsVars vars;
        bool is_root;
        const char* expected;
    };
    // The first case runs as root, so it also shows the override beating root's default, and its
    // path is used without the identifier appended. The root default ignores the HOME that is set.
    const Case cases[] = {
        {"override wins", {{"APP_DATA_DIR", "/data/x"}, {"HOME", "/home/u"}}, true, "/data/x"},
        {"empty override ignored", {{"APP_DATA_DIR", ""}, {"HOME", "/home/u"}}, false,
         "/home/u/.local/share/com.brindlecourt.desktop.core"},
        {"root default", {{"HOME", "/root"}}, true, "/var/lib/com.brindlecourt.desktop.core"},
        {"xdg data home", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, false,
         "/xdg/com.brindlecourt.desktop.core"},
        {"relative xdg ignored", {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}}, false,
         "/home/u/.local/share/com.brindlecourt.desktop.core"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = root_path(paths_env(c.vars), c.is_root);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->string(), c.expected);
    }
    // With neither HOME nor an account home there is nothing to build on. The expected text shows
    // the order of the parts: root_path's own context comes first, then the reason from data_root.
    auto no_home = root_path(paths_env({}), false);
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().to_string(), "root_path: failed to read HOME: HOME is not set");
}

}  // namespace
}  // namespace bc::plugins::browser::paths
