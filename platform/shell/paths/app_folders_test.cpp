/*
 * Checks the folder rules against made-up environments, so results do not depend on who runs the
 * tests. The first test resolves all five variables for each row through variable_folder, which
 * also exercises the single folder functions and home_folder behind it. The others check that
 * resolving leaves the disk alone and that variable names match exactly and convert both ways.
 */
#include "platform/shell/paths/app_folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/paths/testing_paths_folder.hpp"

namespace bc::platform::shell::paths {
namespace {

using testing::PathsVars;

constexpr std::string_view folders_id = "org.example.app";

// Every variable's folder for one environment; "!" and the failure text when
// it does not resolve.
TEST(ShellAppFolders, FiveVariablesByEnvironment) {
    // vars stands for the whole environment, and account for the home in the user database, with
    // nullopt for none. A name absent from vars is a variable that is not set.
    struct Case {
        std::string name;
        PathsVars vars;
        std::optional<std::string> account;
        RunsAs runs_as;
        // $APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG
        std::vector<std::string> expected;
    };
    const std::string id(folders_id);
    // In the second row APP_DATA_DIR beats both RunsAs::Root and XDG_DATA_HOME, so $APPDATA is
    // /data/x, while $APPLOCALDATA still follows XDG_DATA_HOME to /xdg/data/<id>. In the last row
    // there is no home, so only $APPLOCALDATA fails: it alone has no variable of its own set.
    const std::vector<Case> cases = {
        {"home only",
         {{"HOME", "/home/u"}},
         std::nullopt,
         RunsAs::User,
         {"/home/u/.config/" + id, "/home/u/.local/share/" + id, "/home/u/.local/share/" + id, "/home/u/.cache/" + id,
          "/home/u/.local/state/" + id + "/logs"}},
        {"APP_DATA_DIR and root move the data root only, not the local data",
         {{"HOME", "/home/u"}, {"APP_DATA_DIR", "/data/x"}, {"XDG_DATA_HOME", "/xdg/data"}},
         std::nullopt,
         RunsAs::Root,
         {"/home/u/.config/" + id, "/data/x", "/xdg/data/" + id, "/home/u/.cache/" + id,
          "/home/u/.local/state/" + id + "/logs"}},
        {"empty APP_DATA_DIR is unset",
         {{"HOME", "/home/u"}, {"APP_DATA_DIR", ""}},
         std::nullopt,
         RunsAs::User,
         {"/home/u/.config/" + id, "/home/u/.local/share/" + id, "/home/u/.local/share/" + id, "/home/u/.cache/" + id,
          "/home/u/.local/state/" + id + "/logs"}},
        {"root keeps data in /var/lib",
         {{"HOME", "/root"}, {"XDG_DATA_HOME", "/xdg/data"}},
         std::nullopt,
         RunsAs::Root,
         {"/root/.config/" + id, "/var/lib/" + id, "/xdg/data/" + id, "/root/.cache/" + id,
          "/root/.local/state/" + id + "/logs"}},
        {"XDG variables set",
         {{"HOME", "/home/u"},
          {"XDG_CONFIG_HOME", "/c"},
          {"XDG_DATA_HOME", "/d"},
          {"XDG_CACHE_HOME", "/k"},
          {"XDG_STATE_HOME", "/s"}},
         std::nullopt,
         RunsAs::User,
         {"/c/" + id, "/d/" + id, "/d/" + id, "/k/" + id, "/s/" + id + "/logs"}},
        {"relative and empty XDG variables are ignored",
         {{"HOME", "/home/u"},
          {"XDG_CONFIG_HOME", "c"},
          {"XDG_DATA_HOME", ""},
          {"XDG_CACHE_HOME", "./k"},
          {"XDG_STATE_HOME", "s"}},
         std::nullopt,
         RunsAs::User,
         {"/home/u/.config/" + id, "/home/u/.local/share/" + id, "/home/u/.local/share/" + id, "/home/u/.cache/" + id,
          "/home/u/.local/state/" + id + "/logs"}},
        {"no HOME: the account's home",
         {{"HOME", "relative"}},
         "/acct",
         RunsAs::User,
         {"/acct/.config/" + id, "/acct/.local/share/" + id, "/acct/.local/share/" + id, "/acct/.cache/" + id,
          "/acct/.local/state/" + id + "/logs"}},
        {"no home at all",
         {},
         std::nullopt,
         RunsAs::User,
         {"!failed to resolve home directory", "!failed to read HOME: HOME is not set",
          "!failed to read HOME: HOME is not set", "!failed to resolve home directory",
          "!failed to resolve home directory"}},
        {"no home, but every variable",
         {{"XDG_CONFIG_HOME", "/c"}, {"APP_DATA_DIR", "/a"}, {"XDG_CACHE_HOME", "/k"}, {"XDG_STATE_HOME", "/s"}},
         std::nullopt,
         RunsAs::User,
         {"/c/" + id, "/a", "!failed to read HOME: HOME is not set", "/k/" + id, "/s/" + id + "/logs"}},
    };
    // The order must match the order of expected in every row, because the loop below pairs the
    // two by index.
    const PathVariable variables[] = {PathVariable::AppConfig, PathVariable::AppData, PathVariable::AppLocalData,
                                      PathVariable::AppCache, PathVariable::AppLog};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FolderQuery query{id, testing::paths_environment(c.vars, c.account), c.runs_as};
        // Each row needs exactly five expected texts; expected[i] is not bounds-checked, so a
        // shorter row would read past its end.
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(path_variable_name(variables[i])));
            const auto folder = variable_folder(variables[i], query);
            // Folders that resolve here begin with "/", so the "!" keeps a failure text from being
            // taken for a path.
            const std::string got = folder ? folder->string() : "!" + folder.error().to_string();
            EXPECT_EQ(got, c.expected[i]);
        }
    }
}

TEST(ShellAppFolders, ResolvingCreatesNothing) {
    testing::PathsFolder temp;
    // With an empty temp path HOME would become "/home" and the final check would look at the
    // wrong place, so the test stops here.
    ASSERT_FALSE(temp.path().empty());
    const std::string t = temp.path().string();
    // HOME names a folder that does not exist yet. With no other variable given and RunsAs::User,
    // all five results lie below it.
    const FolderQuery query{std::string(folders_id), testing::paths_environment({{"HOME", t + "/home"}}), RunsAs::User};
    for (const auto variable : {PathVariable::AppConfig, PathVariable::AppData, PathVariable::AppLocalData,
                                PathVariable::AppCache, PathVariable::AppLog}) {
        // Success is required as well, since a rule that failed early would also create nothing
        // and prove little.
        ASSERT_TRUE(variable_folder(variable, query));
    }
    // Had any rule made its folder, "home" would now be an entry in the temp folder.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(ShellAppFolders, VariableNamesAreWholeAndExact) {
    EXPECT_EQ(path_variable("$APPLOCALDATA"), PathVariable::AppLocalData);
    EXPECT_EQ(path_variable("$APPLOG"), PathVariable::AppLog);
    // Near misses: no "$", wrong case, a trailing "/", one letter too many, the "$" alone and
    // nothing at all. A prefix or case-blind comparison would let some of them through.
    for (const char* name : {"APPDATA", "$appdata", "$APPDATA/", "$APPLOGS", "$", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(path_variable(name), std::nullopt);
    }
    for (const auto variable : {PathVariable::AppConfig, PathVariable::AppData, PathVariable::AppLocalData,
                                PathVariable::AppCache, PathVariable::AppLog}) {
        // The round trip fails if a variable is missing from the name table, as its name would be
        // empty and map to nullopt.
        EXPECT_EQ(path_variable(path_variable_name(variable)), variable);
    }
}

}  // namespace
}  // namespace bc::platform::shell::paths
