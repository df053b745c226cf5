/*
 * Checks the start-up settings handed to the browser engine: log severities, command-line
 * switches, and the root cache folder with its private fallback. The switch and cache tests pass
 * in a hand-built environment where they can, and set real process variables where the code reads
 * them itself. The fallback folder is remembered in a static for the whole process, so the
 * fallback tests share it and depend on whether an earlier one still stands. That is why the case
 * where no folder can be made runs in a spawned copy of this program. Warnings and errors are
 * compared as whole log lines.
 */
#include "plugins/browser/initialization.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/paths/testing_paths_folder.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::browser::initialization {
namespace {

using types::locale::AppLocale;
using Switches = std::vector<Switch>;

const std::string init_id = "com.brindlecourt.desktop.core";

// Holds just the variables named by the test, so an empty list stands for a process without even a
// home directory.
paths::Environment init_env(platform::shell::paths::testing::PathsVars vars) {
    return platform::shell::paths::testing::paths_environment(std::move(vars));
}

// The nine switches before the log file, for one pair of languages.
Switches init_fixed_switches(const std::string& lang, const std::string& accept) {
    // The order is part of the check, since the tests compare whole vectors. The caller appends
    // log-file itself, because its value depends on the environment.
    return {
        {"force-light-mode", std::nullopt},
        {"disable-component-update", std::nullopt},
        {"lang", lang},
        {"accept-lang", accept},
        {"disable-background-timer-throttling", std::nullopt},
        {"disable-renderer-backgrounding", std::nullopt},
        {"disable-backgrounding-occluded-windows", std::nullopt},
        {"animation-duration-scale", "0"},
        {"wm-window-animations-disabled", std::nullopt},
    };
}

// Installs a capturing logger for one test.
class InitLogs {
public:
    // Trace is the lowest level, so nothing is filtered out before the test sees it, and an empty
    // take() really means that nothing was logged.
    InitLogs() : m_logger(std::make_shared<log::testing::CaptureLogger>()) {
        log::testing::replace_logger(m_logger, log::Level::Trace);
    }
    // Takes the capturing logger out again, so later tests do not write into a logger whose owner
    // has gone.
    ~InitLogs() { log::testing::replace_logger(nullptr, log::Level::Off); }
    std::vector<std::string> take() { return m_logger->take(); }

private:
    // Shared with the log module, which writes to the same object that take() reads.
    std::shared_ptr<log::testing::CaptureLogger> m_logger;
};

TEST(BrowserInitialization, EngineLogSeverityPerLevel) {
    using bc::log::Level;
    const std::pair<Level, int> cases[] = {{Level::Off, 99}, {Level::Error, 4}, {Level::Warn, 3},
                                           {Level::Info, 2}, {Level::Debug, 1}, {Level::Trace, 1}};
    for (auto [level, severity] : cases) {
        SCOPED_TRACE(std::string(bc::log::level_name(level)));
        EXPECT_EQ(cef_log_severity(level), severity);
    }
}

TEST(BrowserInitialization, SwitchesPerLocale) {
    const paths::testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    // The logs folder is resolved below XDG_STATE_HOME, so the expected path can be written out in
    // full and nothing lands in the user's own state folder.
    const auto env = init_env({{"XDG_STATE_HOME", temp.path().string()}});
    // The timestamp is asked for here and again inside the tested code; the two match only because
    // it stays the same for the run.
    const std::string log_file =
        temp.path().string() + "/" + init_id + "/logs/cef_logs_" + paths::session_log_timestamp() + ".log";
    struct Case {
        const char* name;
        const char* system_tag;  // null: none
        AppLocale app_locale;
        const char* lang;
        const char* accept;
    };
    // lang follows the application locale alone, while accept-lang prefers the system tag. With
    // "fr" and Ru, lang is "ru-RU" but accept-lang is "fr-FR,fr,en-US,en". A tag without a row,
    // such as "xx-YY", falls through to the application locale's list, just as a missing tag does.
    const Case cases[] = {
        {"known system tag, English", "de-DE", AppLocale::En, "en-US", "de-DE,de,en-US,en"},
        {"known system tag, Russian", "ru_RU", AppLocale::Ru, "ru-RU", "ru-RU,ru,en-US,en"},
        {"known system tag beats the application's", "fr", AppLocale::Ru, "ru-RU", "fr-FR,fr,en-US,en"},
        {"unknown system tag, Russian", "xx-YY", AppLocale::Ru, "ru-RU", "ru-RU,ru,en-US,en"},
        {"unknown system tag, English", "eo", AppLocale::En, "en-US", "en-US,en"},
        {"no system tag, Russian", nullptr, AppLocale::Ru, "ru-RU", "ru-RU,ru,en-US,en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineLocale locale;
        // The tag stays unset for the null case, which takes the branch without a system tag;
        // building a string from a null pointer would be undefined.
        if (c.system_tag != nullptr) locale.system_tag = c.system_tag;
        locale.app_locale = c.app_locale;
        Switches expected = init_fixed_switches(c.lang, c.accept);
        expected.emplace_back("log-file", log_file);
        EXPECT_EQ(cef_command_line_args(locale, env), expected);
    }
    // The last resort "en-US,en" is out of reach while both application
    // locales have a row of their own.
    for (const auto locale : {AppLocale::En, AppLocale::Ru}) {
        EXPECT_TRUE(types::locale::chromium_accept_lang(types::locale::chromium_locale(locale)).has_value());
    }
}

TEST(BrowserInitialization, WithoutALogsFolderTheLogFileIsLeftOut) {
    InitLogs logs;
    // With no variables there is no home directory, so logs_path fails. The nine fixed switches
    // must still come back, with one warning in place of the tenth.
    const auto switches = cef_command_line_args({"en-GB", AppLocale::En}, init_env({}));
    EXPECT_EQ(switches, init_fixed_switches("en-US", "en-GB,en-US,en"));
    EXPECT_EQ(logs.take(), (std::vector<std::string>{"WARN " + std::string(log_target) +
                                                     " cef_command_line_args: CEF log file disabled: logs_path: "
                                                     "failed to resolve home directory"}));
}

TEST(BrowserInitialization, TheLogFileNameStaysForTheRun) {
    // The process overload.
    const paths::testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    // The overload without arguments reads the real process environment, so the variable has to be
    // set there and not in a hand-built one.
    const paths::testing::ScopedVariable state("XDG_STATE_HOME", temp.path().string());
    const auto first = cef_command_line_args();
    const auto second = cef_command_line_args();
    // Nine fixed switches and the log file make ten; the size is asserted first because index 9 is
    // read below.
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(first[9].first, "log-file");
    EXPECT_EQ(first[9], second[9]);
    ASSERT_TRUE(first[9].second);
    EXPECT_EQ(*first[9].second,
              temp.path().string() + "/" + init_id + "/logs/cef_logs_" + paths::session_log_timestamp() + ".log");
}

paths::PathsQuery init_query(platform::shell::paths::testing::PathsVars vars) {
    return paths::PathsQuery{init_env(std::move(vars)), init_id, false, true};
}

TEST(BrowserInitialization, RootCacheIsUserData) {
    InitLogs logs;
    const paths::testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    // Folder "F" does not exist yet, so the directory check below also shows that the call creates
    // the path it returns.
    const auto cache = cef_root_cache_path(init_query({{"APP_DATA_DIR", (temp.path() / "F").string()}}));
    EXPECT_EQ(cache, temp.path() / "F" / "User Data");
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    EXPECT_TRUE(logs.take().empty());
}

TEST(BrowserInitialization, RootCacheFallsBackToOnePrivateFolderOfTheRun) {
    InitLogs logs;
    const paths::testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    { std::ofstream(temp.path() / "file") << "x"; }
    // A path below a regular file cannot be created by anyone, root included, so resolving User
    // Data fails with "Not a directory" whatever account runs the test.
    const std::string data_dir = (temp.path() / "file" / "sub").string();
    const auto query = init_query({{"APP_DATA_DIR", data_dir}});

    // The fallback goes into the system's temporary folder, here the test's.
    std::filesystem::path first;
    std::filesystem::path second;
    {
        // temp_directory_path reads TMPDIR, but only when a folder has to be made. The parent
        // check below therefore needs that no fallback from an earlier test still stands.
        const paths::testing::ScopedVariable tmpdir("TMPDIR", temp.path().string());
        first = cef_root_cache_path(query);
        second = cef_root_cache_path(query);
    }

    ASSERT_FALSE(first.empty());
    EXPECT_EQ(second, first);
    EXPECT_EQ(first.parent_path(), temp.path());
    EXPECT_TRUE(first.filename().string().starts_with("brindlecourt-cef-"));
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::string line = "ERROR " + std::string(log_target) +
                             " cef_root_cache_path: failed to resolve User Data (user_data_path: failed to create \"" +
                             data_dir + "/User Data\": Not a directory); falling back to \"" + first.string() +
                             "\" — profiles/sessions will not persist this run";
    // The folder is made once, but the failure to resolve User Data is logged on each call, hence
    // the same line twice.
    EXPECT_EQ(logs.take(), (std::vector<std::string>{line, line}));
}

TEST(BrowserInitialization, AFallbackFolderThatNoLongerStandsIsMadeAnew) {
    struct Case {
        std::string name;
        // What happens to the run's folder between two calls.
        std::function<void(const std::filesystem::path&)> change;
    };
    const Case cases[] = {
        {"removed", [](const std::filesystem::path& folder) { std::filesystem::remove_all(folder); }},
        {"replaced by a link",
         [](const std::filesystem::path& folder) {
             // The link points at an existing directory, so a check that followed it would find a
             // folder there; is_private_folder has to refuse the link itself.
             std::filesystem::remove_all(folder);
             std::filesystem::create_directory_symlink(folder.parent_path(), folder);
         }},
        {"opened to others", [](const std::filesystem::path& folder) { ::chmod(folder.c_str(), 0777); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InitLogs logs;
        const paths::testing::TempFolder temp;
        ASSERT_FALSE(temp.path().empty());
        { std::ofstream(temp.path() / "file") << "x"; }
        const auto query = init_query({{"APP_DATA_DIR", (temp.path() / "file" / "sub").string()}});
        const paths::testing::ScopedVariable tmpdir("TMPDIR", temp.path().string());
        const auto first = cef_root_cache_path(query);
        ASSERT_FALSE(first.empty());
        c.change(first);
        const auto second = cef_root_cache_path(query);
        // In the link and mode cases the old name is still taken; in the removed case the random
        // suffix gives a new one.
        EXPECT_NE(second, first);
        EXPECT_EQ(second.parent_path(), temp.path());
        EXPECT_TRUE(paths::is_private_folder(second));
        // The replacement is remembered in turn, so a third call returns it and makes no further
        // folder.
        EXPECT_EQ(cef_root_cache_path(query), second);
        EXPECT_EQ(logs.take().size(), 3u);
    }
}

// Run by the test below in a process of its own, where the run's fallback is
// not made yet; skipped when run any other way.
TEST(BrowserInitializationChild, DISABLED_WithoutAnyPrivateFolderThereIsNoRootCache) {
    // Both variables come from the parent test. Without them the test skips, because in a shared
    // process an earlier fallback could still stand and be returned.
    const char* file = std::getenv("BC_INIT_CHILD_FILE");
    const char* tmpdir = std::getenv("TMPDIR");
    if (file == nullptr || tmpdir == nullptr) GTEST_SKIP() << "only as the child of the test below";
    InitLogs logs;
    const std::string data_dir = std::string(file) + "/sub";
    // Both steps fail here: User Data lies below a regular file, and the folder name no longer
    // fits below TMPDIR. The empty path is the agreed sign for no root cache.
    EXPECT_EQ(cef_root_cache_path(init_query({{"APP_DATA_DIR", data_dir}})), std::filesystem::path());
    EXPECT_EQ(logs.take(),
              (std::vector<std::string>{
                  "ERROR " + std::string(log_target) +
                  " cef_root_cache_path: failed to resolve User Data (user_data_path: failed to create \"" + data_dir +
                  "/User Data\": Not a directory); no private temporary folder either (failed to create \"" +
                  std::string(tmpdir) +
                  "/brindlecourt-cef-XXXXXX\": File name too long) — the engine runs without "
                  "a root cache"}));
}

TEST(BrowserInitialization, WithoutAnyPrivateFolderThereIsNoRootCache) {
    const paths::testing::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    { std::ofstream(temp.path() / "file") << "x"; }
    // A temporary folder so deep that no name fits below it (root may write
    // anywhere, so permissions would not stop mkdtemp).
    constexpr std::size_t deep_size = PATH_MAX - 16;
    // The loop adds 201 characters a turn, a slash and 200 letters, while that still fits
    // deep_size. With PATH_MAX 4096 and a start of 8 characters, 20 turns give 4028.
    std::filesystem::path deep = temp.path();
    while (deep.native().size() + 201 <= deep_size) deep /= std::string(200, 'd');
    // Fills up to exactly deep_size: from 4028, a slash and 51 letters give 4080. The folder name
    // and its slash need 24 more, which passes 4096.
    deep /= std::string(deep_size - deep.native().size() - 1, 'e');
    std::error_code ec;
    std::filesystem::create_directories(deep, ec);
    ASSERT_FALSE(ec) << ec.message();

    // The child's environment: ours, with the two variables set.
    std::vector<std::string> variables = {"TMPDIR=" + deep.string(),
                                          "BC_INIT_CHILD_FILE=" + (temp.path() / "file").string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Our own copies of the two variables are dropped, since with duplicate entries it would
        // be unclear which one getenv finds.
        if (!text.starts_with("TMPDIR=") && !text.starts_with("BC_INIT_CHILD_FILE=")) variables.emplace_back(text);
    }
    std::vector<char*> envp;
    // The pointers are taken after the last emplace_back; a growing vector would move the strings
    // and leave them dangling.
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // Names the running test binary itself, whatever path it was started by.
    std::string program = "/proc/self/exe";
    // gtest leaves out tests with the DISABLED_ prefix unless this flag is given; the filter then
    // narrows the run to the child test.
    std::string all = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=BrowserInitializationChild.*";
    char* argv[] = {program.data(), all.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child ended by a signal fails
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bc::plugins::browser::initialization
