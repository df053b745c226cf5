/*
 * Checks where the browser plugin puts its folders, which permissions it creates them with and
 * which error text each failure gives. Most tests hand the path functions a made-up environment,
 * so the process's own variables don't matter; the one for the global application handle sets real
 * variables for its scope. Table-driven cases carry their inputs and expected strings, and run
 * against a fresh TempFolder wherever something gets created. The umask is process-wide, so tests
 * that change it put it back, and these tests must not run beside other threads that create files.
 */
#include "plugins/data_root/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/paths/app_folders.hpp"
#include "platform/shell/paths/testing_paths_folder.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::paths {
namespace {

using PathsVars = std::map<std::string, std::string>;

// Stands in for the process environment. Without account_home the account has no home folder to
// fall back on, which is how the tests reach the "no home" failures.
Environment paths_env(PathsVars vars, std::optional<std::string> account_home = std::nullopt) {
    return platform::shell::paths::testing::paths_environment(std::move(vars), std::move(account_home));
}

// Gives the permission bits, or 0 when stat fails, so a folder that was not made fails any
// comparison with a real mode. The mask drops the file type: a folder with st_mode 040700 yields
// 0700. stat follows symbolic links.
unsigned paths_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// logs_path takes just an environment and no identifier, so the expected paths below also pin this
// exact folder name.
const std::string paths_id = "com.brindlecourt.desktop.core";

// Covers the order of choice: an absolute XDG_STATE_HOME, then an absolute HOME, then the
// account's home. Empty and relative values count as unset.
TEST(BrowserPathsLogsPath, ResolvesAndCreatesPrivateFolders) {
    testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string t = temp.path().string();
    struct Case {
        std::string name;
        PathsVars vars;
        std::optional<std::string> account;
        std::string expected;
        std::string first_created;  // the outermost folder that did not exist before
    };
    // Each case works under its own letter, so its outermost folder is missing when the case
    // starts. The first one has to make four levels: a, state, the identifier and logs.
    const std::vector<Case> cases = {
        {"XDG_STATE_HOME decides",
         {{"XDG_STATE_HOME", t + "/a/state"}, {"HOME", t + "/a/home"}},
         std::nullopt,
         t + "/a/state/" + paths_id + "/logs",
         t + "/a"},
        {"empty XDG_STATE_HOME falls back to HOME",
         {{"XDG_STATE_HOME", ""}, {"HOME", t + "/b"}},
         std::nullopt,
         t + "/b/.local/state/" + paths_id + "/logs",
         t + "/b"},
        {"relative XDG_STATE_HOME is ignored",
         {{"XDG_STATE_HOME", "rel/state"}, {"HOME", t + "/c"}},
         std::nullopt,
         t + "/c/.local/state/" + paths_id + "/logs",
         t + "/c"},
        {"unset HOME uses the account's home", {}, t + "/d", t + "/d/.local/state/" + paths_id + "/logs", t + "/d"},
        {"relative HOME uses the account's home",
         {{"HOME", "home"}},
         t + "/e",
         t + "/e/.local/state/" + paths_id + "/logs",
         t + "/e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = logs_path(paths_env(c.vars, c.account));
        // The ASSERT leaves the test on failure, which keeps the dereferences below from touching
        // a result that holds an error.
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->string(), c.expected);
        EXPECT_EQ(paths_mode(*result), 0700u);
        // The parents made on the way must be private too. A plain create_directories under umask
        // 022 would leave them at 0755.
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
    // Makes everything down to the identifier a real folder, so that the last component, a regular
    // file named logs, is what fails. That gives "File exists", while a file higher up in the path
    // gives "Not a directory".
    std::filesystem::create_directories(t + "/taken/" + paths_id);
    { std::ofstream(t + "/taken/" + paths_id + "/logs") << "x"; }

    struct Case {
        std::string name;
        PathsVars vars;
        std::optional<std::string> account;
        std::string expected;
    };
    // An empty account home counts as none, just as an empty HOME does. The texts are compared
    // whole, including the quoted path and the system's wording.
    const std::vector<Case> cases = {
        {"no home at all", {}, std::nullopt, "logs_path: failed to resolve home directory"},
        {"empty HOME and no account home",
         {{"HOME", ""}},
         std::string(),
         "logs_path: failed to resolve home directory"},
        {"a file where a parent should be",
         {{"XDG_STATE_HOME", t + "/file"}},
         std::nullopt,
         "logs_path: failed to create \"" + t + "/file/" + paths_id + "/logs\": Not a directory"},
        {"a file where the folder should be",
         {{"XDG_STATE_HOME", t + "/taken"}},
         std::nullopt,
         "logs_path: failed to create \"" + t + "/taken/" + paths_id + "/logs\": File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = logs_path(paths_env(c.vars, c.account));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.expected);
    }
}

// 0750 differs from the 0700 used for new folders, so a logs_path that reset the mode of a folder
// it found would be caught here.
TEST(BrowserPathsLogsPath, ExistingFolderIsKeptAsItIs) {
    testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto folder = temp.path() / "s" / paths_id / "logs";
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
    // Sized before the threads start and not resized after, so each thread writes its own element
    // without a lock.
    std::vector<const std::string*> seen(8, nullptr);
    {
        // The inner scope ends the jthreads, which join when destroyed. All eight pointers are
        // therefore written before they are read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = &session_log_timestamp(); });
        }
    }
    const std::string& timestamp = session_log_timestamp();
    // Comparing addresses, not text, shows that every caller gets the same string object, even
    // when the first calls race.
    for (const auto* s : seen) EXPECT_EQ(s, &timestamp);

    ASSERT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})"))) << timestamp;
    std::tm parsed{};
    ASSERT_NE(::strptime(timestamp.c_str(), "%Y-%m-%d_%H-%M-%S", &parsed), nullptr);
    // -1 lets mktime work out whether daylight saving applies. Left at 0, a summer timestamp would
    // come out an hour off.
    parsed.tm_isdst = -1;
    const std::time_t then = std::mktime(&parsed);
    const std::time_t now = std::time(nullptr);
    EXPECT_LE(then, now);
    // The stamp is fixed at the first call in the process, which may have been in an earlier test,
    // hence an hour of slack instead of an exact match.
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

// 0711 lets other accounts pass through the folder to a path they know but not list it. A mkdir
// with 0711 under umask 077 would give 0711 & ~077 = 0700, so the strict cases fail unless the
// mode is set regardless of the umask.
TEST(BrowserPathsDataRoot, IsCreatedPrivateOrPassableWhateverTheUmask) {
    testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    struct Case {
        const char* name;
        DataRootAccess access;
        mode_t umask;
        unsigned mode;
    };
    const Case cases[] = {
        {"private", DataRootAccess::Private, 022, 0700},
        {"private, strict umask", DataRootAccess::Private, 077, 0700},
        {"pass-through for the postgres account", DataRootAccess::PassThrough, 022, 0711},
        {"pass-through, strict umask", DataRootAccess::PassThrough, 077, 0711},
    };
    // Numbers a separate parent for each case, so no case finds folders that an earlier one made
    // with another mode.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parent = temp.path() / std::to_string(index++);
        const auto root = parent / "nested" / "root";
        // The old umask goes back right after the call and before any ASSERT, so a failing case
        // can't leave the changed one to later tests.
        const mode_t previous = ::umask(c.umask);
        const auto made = create_data_root(root, c.access);
        ::umask(previous);
        ASSERT_TRUE(made) << made.error().to_string();
        // The root and the parents it had to make.
        EXPECT_EQ(paths_mode(root), c.mode);
        // All three levels, the numbered parent, nested and root, are new and must share the mode.
        // A private parent above a pass-through root would still block the other account.
        EXPECT_EQ(paths_mode(root.parent_path()), c.mode);
        EXPECT_EQ(paths_mode(parent), c.mode);
    }

    // An existing folder is left as it is; a file in the way is refused.
    const auto existing = temp.path() / "existing";
    ASSERT_TRUE(std::filesystem::create_directory(existing));
    ASSERT_EQ(::chmod(existing.c_str(), 0750), 0);
    // Private is asked for, yet the folder keeps its 0750: access applies to folders the call
    // creates, not to one it finds.
    EXPECT_TRUE(create_data_root(existing, DataRootAccess::Private));
    EXPECT_EQ(paths_mode(existing), 0750u);
    const auto file = temp.path() / "file";
    std::ofstream(file) << "x";
    const auto refused = create_data_root(file, DataRootAccess::Private);
    ASSERT_FALSE(refused);
    // This error is the bare system text with no function name or path, unlike those of logs_path
    // and user_data_path, which add both.
    EXPECT_EQ(refused.error().to_string(), "Not a directory");
}

}  // namespace
}  // namespace bc::plugins::browser::paths

namespace bc::plugins::browser::paths {
namespace {

// Checks the choice by comparing strings. APP_DATA_DIR is taken as it stands, without the
// identifier, and beats even the root default; the other choices append the identifier.
TEST(BrowserPathsRootPath, DataRootChoices) {
    struct Case {
        const char* name;
        PathsVars vars;
        bool is_root;
        const char* expected;
    };
    // The root case sets HOME to /root and still expects /var/lib, so for root the system-wide
    // folder comes before the home folder.
    const Case cases[] = {
        {"override wins", {{"APP_DATA_DIR", "/data/x"}, {"HOME", "/home/u"}}, true, "/data/x"},
        {"empty override ignored",
         {{"APP_DATA_DIR", ""}, {"HOME", "/home/u"}},
         false,
         "/home/u/.local/share/com.brindlecourt.desktop.core"},
        {"root default", {{"HOME", "/root"}}, true, "/var/lib/com.brindlecourt.desktop.core"},
        {"xdg data home",
         {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
         false,
         "/xdg/com.brindlecourt.desktop.core"},
        {"relative xdg ignored",
         {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}},
         false,
         "/home/u/.local/share/com.brindlecourt.desktop.core"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = root_path(paths_env(c.vars), c.is_root);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->string(), c.expected);
    }
    auto no_home = root_path(paths_env({}), false);
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().to_string(), "root_path: failed to read HOME: HOME is not set");
}

}  // namespace
}  // namespace bc::plugins::browser::paths

namespace bc::plugins::browser::paths {
namespace {

// The defaults describe an ordinary user after the application has started. Mind the order:
// app_handle_set is the second parameter here but the last field of PathsQuery, and swapping the
// two bools would still compile.
PathsQuery paths_query(PathsVars vars, bool app_handle_set = true, bool runs_as_root = false) {
    return PathsQuery{paths_env(std::move(vars)), paths_id, runs_as_root, app_handle_set};
}

// lstat doesn't follow links, so even a dangling symbolic link counts as something that exists.
bool paths_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Counts direct children only. On an error the iterator equals the end iterator, so a folder that
// can't be read counts as 0.
std::size_t paths_entries(const std::filesystem::path& folder) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder, ec), {}));
}

// Folder tests run under the usual umask, which must not loosen a mode.
class BrowserFolders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_temp.path().empty());
        // umask returns the value it replaces, which TearDown needs to restore the process's
        // setting.
        m_previous = ::umask(022);
    }
    void TearDown() override { ::umask(m_previous); }
    std::string t() const { return m_temp.path().string(); }

    testing::TempFolder m_temp;
    mode_t m_previous = 0;
};

// Takes one query through all the folder functions and checks that APP_DATA_DIR moves User Data
// alone, while local data, contexts, favicons and logs keep following XDG or HOME.
TEST_F(BrowserFolders, DataOverrideMovesOnlyUserData) {
    struct Case {
        std::string name;
        PathsVars vars;
        std::string user_data;
        std::string local_data;
        std::string logs;
    };
    const std::string id = paths_id;
    // Each case has its own home, so every folder is new. In the second case User Data sits
    // directly in F with no identifier in between, while local data remains under h2 with the
    // identifier.
    const std::vector<Case> cases = {
        {"empty APP_DATA_DIR is ignored",
         {{"APP_DATA_DIR", ""}, {"HOME", t() + "/h1"}},
         t() + "/h1/.local/share/" + id + "/User Data",
         t() + "/h1/.local/share/" + id,
         t() + "/h1/.local/state/" + id + "/logs"},
        {"APP_DATA_DIR holds User Data alone",
         {{"APP_DATA_DIR", t() + "/F"}, {"HOME", t() + "/h2"}},
         t() + "/F/User Data",
         t() + "/h2/.local/share/" + id,
         t() + "/h2/.local/state/" + id + "/logs"},
        {"XDG folders",
         {{"XDG_DATA_HOME", t() + "/xd"}, {"XDG_STATE_HOME", t() + "/xs"}, {"HOME", t() + "/h3"}},
         t() + "/xd/" + id + "/User Data",
         t() + "/xd/" + id,
         t() + "/xs/" + id + "/logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PathsQuery query = paths_query(c.vars);
        const auto user_data = user_data_path(query);
        ASSERT_TRUE(user_data) << user_data.error().detail();
        EXPECT_EQ(user_data->string(), c.user_data);
        EXPECT_EQ(paths_mode(*user_data), 0700u);
        // The parent is the data root, which user_data_path had to make as well. For a user who
        // isn't root it is private.
        EXPECT_EQ(paths_mode(user_data->parent_path()), 0700u);

        const auto profile = profile_path(query, "ok_-1");
        ASSERT_TRUE(profile) << profile.error().detail();
        EXPECT_EQ(profile->string(), c.user_data + "/ok_-1");
        EXPECT_EQ(paths_mode(*profile), 0700u);

        const auto local = app_local_data_path(query);
        ASSERT_TRUE(local) << local.error().detail();
        EXPECT_EQ(local->string(), c.local_data);
        // The shell's $APPLOCALDATA (the asset scope's favicons and screenshots) is the same folder.
        const auto shell_local = platform::shell::paths::variable_folder(
            platform::shell::paths::PathVariable::AppLocalData,
            platform::shell::paths::FolderQuery{query.identifier, query.environment,
                                                query.runs_as_root ? platform::shell::paths::RunsAs::Root
                                                                   : platform::shell::paths::RunsAs::User});
        ASSERT_TRUE(shell_local);
        EXPECT_EQ(*shell_local, *local);

        const auto context = context_path(query, "ctx-1");
        ASSERT_TRUE(context) << context.error().detail();
        EXPECT_EQ(context->string(), c.local_data + "/ctx-1");
        // context_path just works out the name. This check has to come before
        // context_downloads_path, which creates the context folder as the parent of Downloads.
        EXPECT_FALSE(paths_exists(*context));

        const auto downloads = context_downloads_path(query, "ctx-1");
        ASSERT_TRUE(downloads) << downloads.error().detail();
        EXPECT_EQ(downloads->string(), c.local_data + "/ctx-1/Downloads");
        EXPECT_EQ(paths_mode(*downloads), 0700u);
        EXPECT_EQ(paths_mode(*context), 0700u);

        const auto favicons = favicons_path(query);
        ASSERT_TRUE(favicons) << favicons.error().detail();
        EXPECT_EQ(favicons->string(), c.local_data + "/favicons");
        EXPECT_EQ(paths_mode(*favicons), 0700u);

        const auto logs = logs_path(query.environment);
        ASSERT_TRUE(logs) << logs.error().to_string();
        EXPECT_EQ(logs->string(), c.logs);

        // Asked again, everything is found as it is.
        EXPECT_EQ(user_data_path(query), user_data);
        EXPECT_EQ(context_downloads_path(query, "ctx-1"), downloads);
    }
}

// F has 0755 and User Data 0750, neither being a mode the code gives new folders here, so any
// chmod on the way to the profile would show.
TEST_F(BrowserFolders, ExistingFoldersAreKeptAsTheyAre) {
    const auto user_data = m_temp.path() / "F" / "User Data";
    std::filesystem::create_directories(user_data / "p1");
    ASSERT_EQ(::chmod((m_temp.path() / "F").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(user_data.c_str(), 0750), 0);
    const PathsQuery query = paths_query({{"APP_DATA_DIR", t() + "/F"}, {"HOME", t() + "/h"}});
    ASSERT_EQ(profile_path(query, "p1"), PathResult(user_data / "p1"));
    EXPECT_EQ(paths_mode(m_temp.path() / "F"), 0755u);
    EXPECT_EQ(paths_mode(user_data), 0750u);
}

TEST_F(BrowserFolders, AsRootTheDatabaseAccountCanStillPassTheDataRoot) {
    // The last argument sets runs_as_root in the query, so the test process itself need not be
    // root.
    const PathsQuery query = paths_query({{"APP_DATA_DIR", t() + "/r/root"}, {"HOME", t() + "/h"}}, true, true);
    const auto user_data = user_data_path(query);
    ASSERT_TRUE(user_data) << user_data.error().detail();
    // Only the data root is opened for passing through, at 0711. User Data inside it stays 0700,
    // so the other account gets no further into the browser's data.
    EXPECT_EQ(paths_mode(m_temp.path() / "r" / "root"), 0711u);
    EXPECT_EQ(paths_mode(*user_data), 0700u);
}

TEST_F(BrowserFolders, IdsOutsideTheRuleAreRefusedBeforeAnythingIsMade) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // Accepted ids consist of ASCII letters, digits, underscore and hyphen. That rules out
    // separators and "..", which could lead out of the parent folder. The length 3 keeps the NUL
    // in the middle, which must be refused, not cut to "a".
    const std::vector<Case> cases = {
        {"", false},
        {"a.b", false},
        {"a/b", false},
        {"é", false},
        {"a b", false},
        {"..", false},
        {std::string("a\0b", 3), false},
        {"ok_-1", true},
        {"AZaz09", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::text::debug_quoted(c.id));
        // A new folder for each case makes the count of entries below meaningful; anything found
        // in it was made by this id.
        const testing::TempFolder temp;
        const std::string root = temp.path().string();
        // Both roots lie inside the counted folder but don't exist yet, so creating either one
        // would show as an entry.
        const PathsQuery query = paths_query({{"APP_DATA_DIR", root + "/data"}, {"XDG_DATA_HOME", root + "/local"}});
        const auto profile = profile_path(query, c.id);
        const auto context = context_path(query, c.id);
        const auto downloads = context_downloads_path(query, c.id);
        EXPECT_EQ(is_valid_id(c.id), c.accepted);
        if (!c.accepted) {
            const std::string quoted = util::text::debug_quoted(c.id);
            ASSERT_FALSE(profile);
            EXPECT_EQ(profile.error().detail(), "invalid profile id: " + quoted);
            // The detail names the offending id, while to_error gives a general 500 without it.
            EXPECT_EQ(profile.error().to_error(), (types::error::Error{500, "Unexpected internal error"}));
            ASSERT_FALSE(context);
            EXPECT_EQ(context.error().detail(), "invalid context id: " + quoted);
            ASSERT_FALSE(downloads);
            EXPECT_EQ(downloads.error().detail(), "invalid context id: " + quoted);
            // Counted after all three calls, so this shows that the id is checked before even the
            // parent folders are made.
            EXPECT_EQ(paths_entries(temp.path()), 0u);
            continue;
        }
        ASSERT_TRUE(profile) << profile.error().detail();
        EXPECT_EQ(*profile, std::filesystem::path(root + "/data/User Data") / c.id);
        EXPECT_EQ(paths_mode(*profile), 0700u);
        ASSERT_TRUE(context) << context.error().detail();
        EXPECT_EQ(*context, std::filesystem::path(root + "/local/" + paths_id) / c.id);
        ASSERT_TRUE(downloads) << downloads.error().detail();
        EXPECT_EQ(paths_mode(*downloads), 0700u);
    }
}

// Each failure must name the function that met it and the full path it wanted, while the converted
// error stays the same general 500.
TEST_F(BrowserFolders, FailureDetails) {
    { std::ofstream(t() + "/file") << "x"; }
    std::filesystem::create_directories(t() + "/ud/User Data");
    { std::ofstream(t() + "/ud/User Data/taken") << "x"; }
    // Nothing can be created below a regular file, even as root, so this fails with "Not a
    // directory" whichever account runs the test.
    const std::string under_file = t() + "/file/sub";
    using Op = std::function<PathResult(const PathsQuery&)>;
    struct Case {
        std::string name;
        Op op;
        PathsQuery query;
        std::string detail;
    };
    // The lambdas give the functions one common signature, since some are also called without a
    // query and others need an id.
    const Op user_data = [](const PathsQuery& q) { return user_data_path(q); };
    const Op local = [](const PathsQuery& q) { return app_local_data_path(q); };
    const Op favicons = [](const PathsQuery& q) { return favicons_path(q); };
    const Op downloads = [](const PathsQuery& q) { return context_downloads_path(q, "c1"); };
    const std::string id = paths_id;
    // Two cases show how errors travel: context_downloads_path passes on the app_local_data_path
    // text unchanged, and that missing-handle error comes even though HOME is set. APP_DATA_DIR
    // doesn't help local data, which still fails for want of HOME.
    const std::vector<Case> cases = {
        {"no home for the data root", user_data, paths_query({}), "root_path: failed to read HOME: HOME is not set"},
        {"data root under a file", user_data, paths_query({{"APP_DATA_DIR", under_file}}),
         "user_data_path: failed to create \"" + under_file + "/User Data\": Not a directory"},
        {"data root is a file", user_data, paths_query({{"APP_DATA_DIR", t() + "/file"}}),
         "user_data_path: failed to create \"" + t() + "/file/User Data\": Not a directory"},
        {"profile folder is a file", [](const PathsQuery& q) { return profile_path(q, "taken"); },
         paths_query({{"APP_DATA_DIR", t() + "/ud"}}),
         "profile_path: failed to create \"" + t() + "/ud/User Data/taken\": File exists"},
        {"before the application handle", local, paths_query({{"HOME", t()}}, false),
         "app_local_data_path: APP_HANDLE is not set"},
        {"context before the application handle", downloads, paths_query({{"HOME", t()}}, false),
         "app_local_data_path: APP_HANDLE is not set"},
        {"no home for the local data", local, paths_query({{"APP_DATA_DIR", t()}}),
         "app_local_data_path: app_local_data_dir failed: failed to read HOME: HOME is not set"},
        {"favicons under a file", favicons, paths_query({{"XDG_DATA_HOME", under_file}}),
         "favicons_path: failed to create \"" + under_file + "/" + id + "/favicons\": Not a directory"},
        {"downloads under a file", downloads, paths_query({{"XDG_DATA_HOME", under_file}}),
         "context_downloads_path: failed to create \"" + under_file + "/" + id + "/c1/Downloads\": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.op(c.query);
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error().detail(), c.detail);
        EXPECT_EQ(result.error().to_error(), (types::error::Error{500, "Unexpected internal error"}));
    }
}

// Calls the forms without a query, which use the process's own variables and the global
// application handle. Both are shared by the whole process, so the test sets them up and clears
// them itself.
TEST(BrowserFoldersProcess, LocalDataWaitsForTheApplicationHandle) {
    namespace shell = platform::shell;
    testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const testing::ScopedVariable xdg("XDG_DATA_HOME", temp.path().string());
    const testing::ScopedVariable data("APP_DATA_DIR", (temp.path() / "elsewhere").string());
    // An earlier test may have left a handle, and then the "not set" check below would fail.
    shell::testing::clear_global_app_handle();

    const auto before = favicons_path();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().detail(), "app_local_data_path: APP_HANDLE is not set");

    shell::Builder builder;
    auto app = builder.build(shell::AppContext{});
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_TRUE(shell::set_global_app_handle(app->handle()));
    EXPECT_EQ(app_local_data_path(), PathResult(temp.path() / paths_id));
    EXPECT_EQ(favicons_path(), PathResult(temp.path() / paths_id / "favicons"));
    // The override holds User Data with no identifier, whereas the two local paths above carry it.
    EXPECT_EQ(user_data_path(), PathResult(temp.path() / "elsewhere" / "User Data"));
    shell::testing::clear_global_app_handle();
}

TEST_F(BrowserFolders, PrivateTemporaryFolders) {
    // Umask 0777 would strip every bit from a new folder, 0700 & ~0777 = 0, so that round passes
    // only if the function sees to the mode itself.
    for (const mode_t mask : {mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        const auto first = create_private_temp_folder(m_temp.path(), "brindlecourt-cef-");
        const auto second = create_private_temp_folder(m_temp.path(), "brindlecourt-cef-");
        ::umask(022);
        ASSERT_TRUE(first) << first.error().to_string();
        ASSERT_TRUE(second) << second.error().to_string();
        // The same prefix twice must give two folders; the six random characters checked below
        // keep them apart.
        EXPECT_NE(*first, *second);
        EXPECT_EQ(first->parent_path(), m_temp.path());
        EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex("brindlecourt-cef-[0-9A-Za-z]{6}")));
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link to a folder would not pass as one.
        ASSERT_EQ(::lstat(first->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    { std::ofstream(t() + "/file") << "x"; }
    const auto refused = create_private_temp_folder(m_temp.path() / "file", "brindlecourt-cef-");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "failed to create \"" + t() + "/file/brindlecourt-cef-XXXXXX\": Not a directory");
}

}  // namespace
}  // namespace bc::plugins::browser::paths

// user folders
namespace bc::plugins::browser::paths {
namespace {

// The answers are names and need not exist: neither /srv/docs nor Dokumente is created here. A key
// that is missing or unusable falls back to the default under HOME on its own, without affecting
// the other key.
TEST(BrowserUserFolders, DocumentsAndDownloadsFromUserDirsElseTheHomeDefaults) {
    testing::TempFolder home;
    const auto h = home.path();
    std::filesystem::create_directories(h / ".config");
    std::filesystem::create_directories(h / "xdg");
    struct Case {
        std::string name;
        std::optional<std::string> file;      // ~/.config/user-dirs.dirs
        std::optional<std::string> xdg_file;  // $XDG_CONFIG_HOME/user-dirs.dirs, set when present
        std::optional<std::filesystem::path> documents;
        std::optional<std::filesystem::path> downloads;
    };
    // A value counts if it is absolute or starts with $HOME; "docs" and "$XDG_DATA_HOME/dl" are
    // neither. Spaces around the entry and a carriage return at its end are dropped. The key must
    // match in full, so XDG_DOCUMENTS_DIRX says nothing about documents.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt, h / "Documents", h / "Downloads"},
        {"home relative", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads/web\"\n",
         std::nullopt, h / "Dokumente", h / "Downloads/web"},
        {"absolute, comments and blanks",
         "# written by xdg-user-dirs-update\n\n  XDG_DOCUMENTS_DIR=\"/srv/docs\"  \r\n", std::nullopt, "/srv/docs",
         h / "Downloads"},
        {"other forms ignored", "XDG_DOCUMENTS_DIR=\"docs\"\nXDG_DOWNLOAD_DIR=\"$XDG_DATA_HOME/dl\"\n", std::nullopt,
         h / "Documents", h / "Downloads"},
        {"XDG_CONFIG_HOME wins", "XDG_DOCUMENTS_DIR=\"/from/home/config\"\n", "XDG_DOCUMENTS_DIR=\"/from/xdg\"\n",
         "/from/xdg", h / "Downloads"},
        {"a prefix of the key is another key", "XDG_DOCUMENTS_DIRX=\"/no\"\n", std::nullopt, h / "Documents",
         h / "Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so files from the previous case must go first. remove is no
        // error when there is nothing to remove.
        std::filesystem::remove(h / ".config/user-dirs.dirs");
        std::filesystem::remove(h / "xdg/user-dirs.dirs");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the folders are looked up.
        if (c.file) std::ofstream(h / ".config/user-dirs.dirs") << *c.file;
        PathsVars vars = {{"HOME", h.string()}};
        if (c.xdg_file) {
            std::ofstream(h / "xdg/user-dirs.dirs") << *c.xdg_file;
            vars["XDG_CONFIG_HOME"] = (h / "xdg").string();
        }
        EXPECT_EQ(documents_folder(paths_env(vars)), c.documents);
        EXPECT_EQ(downloads_folder(paths_env(vars)), c.downloads);
    }
}

TEST(BrowserUserFolders, NoneWithoutHomeAndOnlyTheFirst64KiBRead) {
    // Unlike logs_path, these functions don't fall back on the account's home; without an absolute
    // HOME they give nothing.
    EXPECT_EQ(documents_folder(paths_env({}, "/home/account")), std::nullopt);
    EXPECT_EQ(downloads_folder(paths_env({{"HOME", "relative/home"}})), std::nullopt);

    testing::TempFolder home;
    const auto h = home.path();
    std::filesystem::create_directories(h / ".config");
    // The entry after 64 KiB of padding is never read.
    std::ofstream(h / ".config/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"/early\"\n# " << std::string(64 * 1024, 'x') << "\nXDG_DOCUMENTS_DIR=\"/late\"\n";
    // The first line and "# " take 28 bytes, so the padding ends at 28 + 65536 = 65564, past the
    // limit of 65536. The documents entry is out of reach and the default applies, while the
    // download entry at the start still counts.
    EXPECT_EQ(documents_folder(paths_env({{"HOME", h.string()}})), h / "Documents");
    EXPECT_EQ(downloads_folder(paths_env({{"HOME", h.string()}})), std::filesystem::path("/early"));
}

}  // namespace
}  // namespace bc::plugins::browser::paths
